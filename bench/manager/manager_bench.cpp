// The card manager on the in-process driver: the round trip of a request in Idle, how soon a
// card taken off the reader is reported, and the CPU the loop costs while it searches a field
// with no card on a reader that answers at once. Percentiles are reported as counters. The
// request is measured against the same request to a bare message service, the removal against
// the presence check's period, the CPU against one core.
// Run: build/release/bench/bench_manager
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Korvel/Manager/Manager.h"
#include "bench/BareService.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "core/Request.h"
#include "sim/models/cards/DesfireCard.h"
#include "tests/support/LockedDriver.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A manager on the in-process driver in a scratch directory, no SAMs wanted.
struct Bench {
  Bench() {
    config.setDevice("sim");
    config.setSamEnabled(false);
    config.setSamServer({});
    config.setFirmwarePath(dir.path().string());
    options.driver = driver;
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    manager->onStateChanged.connect([this](RFID::Manager::State state) {
      std::lock_guard lock(m_lock);
      m_state = state;
      m_changed.notify_all();
    });
    manager->runAsync();
    waitFor(RFID::Manager::Idle);
  }
  ~Bench() { manager.reset(); }

  void waitFor(RFID::Manager::State state) {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_state == state; });
  }

  TestSupport::TempDir dir;
  std::shared_ptr<TestSupport::LockedDriver> driver = std::make_shared<TestSupport::LockedDriver>();
  RFID::Config config;
  RFID::ManagerOptions options;
  std::unique_ptr<RFID::Manager> manager;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  RFID::Manager::State m_state = RFID::Manager::Initializing;
};

// Median, 99th percentile and maximum of the samples, in the unit given, as counters.
void reportPercentiles(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, size_t(q * double(samples.size())))]; };
  state.counters["median_" + unit] = at(0.5);
  state.counters["p99_" + unit] = at(0.99);
  state.counters["max_" + unit] = samples.back();
}

// Each call of `request` timed, in microseconds, and their percentiles reported.
template <class Request>
void roundTrips(benchmark::State& state, Request request) {
  std::vector<double> micros;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!request()) state.SkipWithError("request failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros, "us");
}

void requestRoundTripInIdle(benchmark::State& state) {
  Bench bench;
  roundTrips(state, [&] { return bench.manager->setLed(0); });
}
BENCHMARK(requestRoundTripInIdle)
    ->Iterations(BenchRuns::count(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The floor: a synchronous request to a message service that only answers it.
void bareServiceRoundTrip(benchmark::State& state) {
  BenchServices::BareService service;
  service.run(false);
  int answer = 0;
  roundTrips(state, [&] {
    return LinuxLib::request(service, BenchServices::Ping{std::make_shared<LinuxLib::Signal<int>>(), answer},
                             [&](int value) { answer = value; }) == LinuxLib::RequestResult::Answered;
  });
}
BENCHMARK(bareServiceRoundTrip)
    ->Iterations(BenchRuns::count(2000))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void removalOfAPresenceCheckedCard(benchmark::State& state) {
  Bench bench;
  bench.manager->enableRF(false, 1, 0);
  bench.waitFor(RFID::Manager::Searching);
  std::vector<double> millis;
  for (auto _ : state) {
    bench.driver->with([](Sim::Driver& d) { d.placeCard(std::make_shared<Sim::DesfireCard>()); });
    bench.waitFor(RFID::Manager::CardFound);
    const Clock::time_point removed = Clock::now();
    bench.driver->with([](Sim::Driver& d) { d.removeCard(); });
    bench.waitFor(RFID::Manager::Searching);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - removed).count());
  }
  reportPercentiles(state, millis, "ms");
}
BENCHMARK(removalOfAPresenceCheckedCard)
    ->Iterations(BenchRuns::count(30))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The share of one core the process uses during a second of searching an empty field.
void cpuWhileSearchingAnEmptyField(benchmark::State& state) {
  Bench bench;
  bench.manager->enableRF(false, 1, 0);
  bench.waitFor(RFID::Manager::Searching);
  double share = 0;
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    share = (processCpuSeconds() - cpu) / wall * 100.0;
  }
  state.counters["cpu_percent"] = share;
  state.counters["searches"] = double(bench.driver->with([](Sim::Driver& d) { return d.callCount(Sim::Driver::Op::SearchTag); }));
}
BENCHMARK(cpuWhileSearchingAnEmptyField)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const BenchReference::Rules references{
    {.runs = "requestRoundTripInIdle",
     .figure = "median_us",
     .benchmark = "bareServiceRoundTrip",
     .what = "the same request to a bare message service"},
    {.runs = "bareServiceRoundTrip",
     .figure = "median_us",
     .isFloor = true,
     .what = "the manager's requests"},
    {.runs = "removalOfAPresenceCheckedCard",
     .figure = "median_ms",
     .aim = double(RFID::ManagerOptions{}.idlePeriods[RFID::Manager::CardFound]),
     .what = "the presence check's period"},
    {.runs = "cpuWhileSearchingAnEmptyField", .figure = "cpu_percent", .aim = 100, .what = "one core"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
