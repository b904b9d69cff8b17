// Message-driven services: how long a message takes to reach its handler, how long a
// synchronous request takes to come back, and how many messages a service handles a second.
// Each against its floor: the same hand-over or round trip between two threads with POSIX
// semaphores alone, and the same messages through a plain locked queue.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BareService.h"
#include "bench/Handover.h"
#include "bench/ServiceLogLevel.h"
#include "core/Request.h"
#include "core/Signal.h"

namespace {

using BenchServices::BareService;
using BenchServices::Clock;
using BenchServices::Item;
using BenchServices::Ping;
using BenchServices::Stamp;

void produce(BareService& service, long count) {
  for (long i = 0; i < count; ++i) {
    service.credits.Wait(-1);
    service.sendMsg(Item{});
  }
}

void PostToHandlerLatency(benchmark::State& state) {
  BareService service;
  service.run(false);
  for (auto _ : state) {
    service.sendMsg(Stamp{Clock::now()});
    service.reached.Wait(-1);
    state.SetIterationTime(service.lastLatencySeconds());
  }
}
BENCHMARK(PostToHandlerLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

void SyncRequestRoundTrip(benchmark::State& state) {
  BareService service;
  service.run(false);
  int answer = 0;
  for (auto _ : state) {
    LinuxLib::request(service, Ping{std::make_shared<LinuxLib::Signal<int>>(), answer},
                      [&](int value) { answer = value; });
  }
  benchmark::DoNotOptimize(answer);
}
BENCHMARK(SyncRequestRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Messages a second from state.range(0) producer threads, each sending its share.
void MessagesPerSecond(benchmark::State& state) {
  constexpr long batch = 40000;
  const int producers = static_cast<int>(state.range(0));
  BareService service;
  service.run(false);
  for (auto _ : state) {
    service.expect(batch);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) threads.emplace_back(produce, std::ref(service), batch / producers);
    for (auto& thread : threads) thread.join();
    service.reached.Wait(-1);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(MessagesPerSecond)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

// The floor of MessagesPerSecond: the same number of items from the same producers to one
// consumer thread through a deque under a mutex, the consumer woken by a condition variable.
class LockedQueue {
 public:
  void push() {
    {
      std::lock_guard lock(m_lock);
      m_items.push_back(Item{});
    }
    m_changed.notify_one();
  }
  // Takes `count` items, waiting for them.
  void take(long count) {
    std::unique_lock lock(m_lock);
    for (long taken = 0; taken < count; ++taken) {
      m_changed.wait(lock, [this] { return !m_items.empty(); });
      m_items.pop_front();
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Item> m_items;
};

void LockedQueuePerSecond(benchmark::State& state) {
  constexpr long batch = 40000;
  const int producers = static_cast<int>(state.range(0));
  LockedQueue queue;
  for (auto _ : state) {
    std::thread consumer([&] { queue.take(batch); });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        for (long i = 0; i < batch / producers; ++i) queue.push();
      });
    for (auto& thread : threads) thread.join();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// A floor is only a reference: the median of fewer repetitions does, and keeps the run short.
BENCHMARK(LockedQueuePerSecond)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

BENCHMARK(BenchHandover::posixOneWay)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BenchHandover::posixRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(3);

const BenchReference::Rules references{
    {.runs = "PostToHandlerLatency",
     .benchmark = "BenchHandover::posixOneWay",
     .what = "a POSIX semaphore's hand-over to another thread"},
    {.runs = "SyncRequestRoundTrip",
     .benchmark = "BenchHandover::posixRoundTrips",
     .what = "a round trip between two threads with POSIX semaphores"},
    {.runs = "MessagesPerSecond/([14])",
     .benchmark = "LockedQueuePerSecond/$1",
     .what = "the same items through a plain locked queue"},
    {.runs = "BenchHandover::posix(OneWay|RoundTrips)|LockedQueuePerSecond/[14]",
     .isFloor = true,
     .what = "the message service measured against it"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
