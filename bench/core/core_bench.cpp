// Costs of the helpers on hot paths: hex of a card frame and of a 4 KiB file, log-line
// formatting, a topic filter with many stars, and a semaphore hand-over between threads.
#include <benchmark/benchmark.h>

#include "bench/ServiceLogLevel.h"

#include <string>
#include <vector>

#include "core/Semaphore.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/Utils.h"

using LinuxLib::Semaphore;
using LinuxLib::String;
using LinuxLib::Thread;
using LinuxLib::Utils;

namespace {

std::vector<unsigned char> bytes(std::size_t count) {
  std::vector<unsigned char> result(count);
  for (std::size_t i = 0; i < count; ++i) result[i] = static_cast<unsigned char>(i * 37);
  return result;
}

void toHex(benchmark::State& state) {
  const auto data = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(String::toHex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(toHex)->Arg(64)->Arg(4096);

void fromHex(benchmark::State& state) {
  const std::string text = String::toHex(bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(String::fromHex(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(fromHex)->Arg(64)->Arg(4096);

void formatLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(String::format("[%s] %s %d bytes in %.3f ms", "ISO14443", "exchange", 42, 1.25));
  }
}
BENCHMARK(formatLine);

void matchManyStars(benchmark::State& state) {
  const std::string text(200, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  for (auto _ : state) benchmark::DoNotOptimize(Utils::match(text, pattern));
}
BENCHMARK(matchManyStars);

void matchTopic(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Utils::match("tessan/device/01/card/read/17", "tessan/*/card/*"));
}
BENCHMARK(matchTopic);

// One post and one timed wait per direction between two threads.
void semaphorePingPong(benchmark::State& state) {
  Semaphore ping("ping", 0, 1);
  Semaphore pong("pong", 0, 1);
  struct Pair {
    Semaphore* ping;
    Semaphore* pong;
  } pair{&ping, &pong};
  Thread echo(
      [](void* arg) {
        auto* p = static_cast<Pair*>(arg);
        while (p->ping->Wait(1000)) p->pong->Post();
      },
      &pair);
  echo.run();
  for (auto _ : state) {
    ping.Post();
    pong.Wait(1000);
  }
  echo.join();
}
BENCHMARK(semaphorePingPong)->UseRealTime();

}  // namespace

TESSAN_BENCHMARK_MAIN();
