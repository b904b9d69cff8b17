#pragma once
// Benchmarks report at the service's usual log level, Info (the service runs at Debug only
// with -v): at Debug every protocol trace line is a syslog call, and the figures would
// measure the log. A benchmark that wants its Debug cost as well runs once more under
// BenchLog::Scope and says so in its name.

#include <benchmark/benchmark.h>

#include "bench/Reference.h"
#include "core/Log.h"

namespace BenchLog {

// A log level for one scope; the earlier settings come back at its end.
class Scope {
 public:
  explicit Scope(LinuxLib::Log::Level level) : m_saved(LinuxLib::Log::settings()) {
    LinuxLib::Log::setLevel(level);
  }
  ~Scope() { LinuxLib::Log::restore(m_saved); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  LinuxLib::Log::Settings m_saved;
};

}  // namespace BenchLog

// BENCHMARK_MAIN at the service's usual level, with each benchmark's reference after the table
// (bench/Reference.h).
#define TESSAN_BENCHMARK_MAIN()                       \
  int main(int argc, char** argv) {                   \
    return BenchReference::runBenchmarks(argc, argv); \
  }                                                   \
  int main(int, char**)
