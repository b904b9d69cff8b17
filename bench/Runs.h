#pragma once
// How much a benchmark measures. With TESSAN_BENCH_ONCE=1 in the environment a program runs
// each of its benchmarks through its whole path once, the least work that still shows it runs
// (CI does so with --benchmark_min_time=0; the figures of such a run mean nothing): a count set
// here (iterations, samples, restarts) becomes 1.

#include <cstdlib>
#include <cstring>

namespace BenchRuns {

inline bool once() {
  static const bool set = [] {
    const char* value = std::getenv("TESSAN_BENCH_ONCE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return set;
}

// `full` when measuring, 1 in a run that only shows the benchmark runs.
inline int count(int full) {
  return once() ? 1 : full;
}

}  // namespace BenchRuns
