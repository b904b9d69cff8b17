// Message-driven services: how long a message takes to reach its handler, how long a
// synchronous request takes to come back, and how many messages a service handles a second.

#include <benchmark/benchmark.h>

#include "bench/ServiceLogLevel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/MsgService.h"
#include "core/Request.h"
#include "core/Semaphore.h"
#include "core/Signal.h"

namespace {

using Clock = std::chrono::steady_clock;
using LinuxLib::Semaphore;

struct Stamp {
  Clock::time_point sent;
};
struct Ping {
  std::shared_ptr<LinuxLib::Signal<int>> reply = std::make_shared<LinuxLib::Signal<int>>();
  int value = 0;
};
struct Item {};

class Bench : public LinuxLib::MsgService<Bench> {
 public:
  Bench() : MsgService("bench", DefaultCapacity, -1) {}  // waits for messages, never idles
  ~Bench() override {
    stop();
    waitStop();
  }

  void onMessage(const Stamp& stamp) {
    m_latency = Clock::now() - stamp.sent;
    reached.Post(1);
  }
  void onMessage(const Ping& ping) { ping.reply->emit(ping.value + 1); }
  void onMessage(const Item&) {
    credits.Post(1);
    if (++m_items == m_expected) reached.Post(1);
  }

  double lastLatencySeconds() const { return std::chrono::duration<double>(m_latency).count(); }
  void expect(long items) {
    m_items = 0;
    m_expected = items;
  }

  Semaphore reached{"", 0, 1};
  // The producers take a credit per message and the handler gives it back, so they never
  // run into the full queue (which would log every refusal).
  Semaphore credits{"", DefaultCapacity, DefaultCapacity};

 private:
  Clock::duration m_latency{};  // written on the service thread, read after `reached`
  std::atomic<long> m_items{0};
  long m_expected = 0;
};

void produce(Bench& service, long count) {
  for (long i = 0; i < count; ++i) {
    service.credits.Wait(-1);
    service.sendMsg(Item{});
  }
}

void PostToHandlerLatency(benchmark::State& state) {
  Bench service;
  service.run(false);
  for (auto _ : state) {
    service.sendMsg(Stamp{Clock::now()});
    service.reached.Wait(-1);
    state.SetIterationTime(service.lastLatencySeconds());
  }
}
BENCHMARK(PostToHandlerLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

void SyncRequestRoundTrip(benchmark::State& state) {
  Bench service;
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
  Bench service;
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

}  // namespace

TESSAN_BENCHMARK_MAIN();
