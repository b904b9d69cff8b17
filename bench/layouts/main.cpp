// The layout benchmarks share one program, at the service's usual log level.
// Run: build/release/bench/bench_layouts
#include "bench/ServiceLogLevel.h"

TESSAN_BENCHMARK_MAIN();
