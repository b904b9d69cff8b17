// Costs of the helpers on hot paths: hex of a card frame and of a 4 KiB file, log-line
// formatting, a topic filter with many stars, and a semaphore hand-over between threads. Each
// is measured against a floor beside it: the same work done by the C library or OpenSSL
// (hex by OpenSSL, formatting by snprintf, a topic filter by fnmatch, a hand-over by POSIX
// semaphores), and the many stars against one star over the same text (a matcher that stays
// linear keeps them close).
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Handover.h"
#include "bench/ServiceLogLevel.h"
#include "core/Semaphore.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/Utils.h"

using LinuxLib::Semaphore;
using LinuxLib::String;
using LinuxLib::Thread;
using LinuxLib::Utils;

namespace {

// The bytes depend only on the index, so a helper and its floor get the same input in every run.
// The product wraps at 256 (byte 7 is 259, stored as 3), and as 37 is odd, 256 bytes in a row are
// all different.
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

void opensslToHex(benchmark::State& state) {
  const auto data = bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Made inside the loop so that the cost of allocating the result counts. OpenSSL also writes a
    // closing NUL, hence the extra character: 64 bytes need 129, and the resize below cuts the
    // text back to 128. The '\0' separator means none between the bytes.
    std::string text(2 * data.size() + 1, '\0');
    std::size_t length = 0;
    OPENSSL_buf2hexstr_ex(text.data(), text.size(), &length, data.data(), data.size(), '\0');
    text.resize(2 * data.size());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(opensslToHex)->Arg(64)->Arg(4096);

void fromHex(benchmark::State& state) {
  // The text is made before the timed loop, so only parsing is measured. The argument counts
  // decoded bytes: 4096 means a text of 8192 characters, and the throughput is that of the 4096.
  const std::string text = String::toHex(bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(String::fromHex(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(fromHex)->Arg(64)->Arg(4096);

void opensslFromHex(benchmark::State& state) {
  const std::string text = String::toHex(bytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::vector<unsigned char> data(text.size() / 2);
    std::size_t length = 0;
    OPENSSL_hexstr2buf_ex(data.data(), data.size(), &length, text.c_str(), '\0');
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(opensslFromHex)->Arg(64)->Arg(4096);

void formatLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(String::format("[%s] %s %d bytes in %.3f ms", "ISO14443", "exchange", 42, 1.25));
  }
}
BENCHMARK(formatLine);

void snprintfLine(benchmark::State& state) {
  for (auto _ : state) {
    // The finished line has 40 characters, well within the buffer. The copy into a std::string
    // below is part of the measured work.
    char line[128];
    std::snprintf(line, sizeof line, "[%s] %s %d bytes in %.3f ms", "ISO14443", "exchange", 42, 1.25);
    benchmark::DoNotOptimize(std::string(line));
  }
}
BENCHMARK(snprintfLine);

void matchManyStars(benchmark::State& state) {
  const std::string text(200, 'a');
  std::string pattern;
  // Gives "*a" forty times and then a "b" that the text lacks, so the match must fail. A matcher
  // that backtracks into every star would try a huge number of ways to share 200 letters among 40
  // stars before giving up.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  for (auto _ : state) benchmark::DoNotOptimize(Utils::match(text, pattern));
}
BENCHMARK(matchManyStars);

void matchOneStar(benchmark::State& state) {
  const std::string text(200, 'a');
  // Fails for the same reason as the many stars, a missing "b", so the two runs differ in the
  // number of stars and not in the outcome.
  for (auto _ : state) benchmark::DoNotOptimize(Utils::match(text, "*b"));
}
BENCHMARK(matchOneStar);

void matchTopic(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Utils::match("tessan/device/01/card/read/17", "tessan/*/card/*"));
}
BENCHMARK(matchTopic);

void fnmatchTopic(benchmark::State& state) {
  // fnmatch takes the pattern first, Utils::match the text. With flags 0 a star also crosses
  // slashes, so the first one covers "device/01" and the last "read/17".
  for (auto _ : state)
    benchmark::DoNotOptimize(::fnmatch("tessan/*/card/*", "tessan/device/01/card/read/17", 0));
}
BENCHMARK(fnmatchTopic);

// One post and one timed wait per direction between two threads.
void semaphorePingPong(benchmark::State& state) {
  Semaphore ping("ping", 0, 1);
  Semaphore pong("pong", 0, 1);
  // The thread's function has no captures and gets one pointer, so both semaphores travel in this
  // struct. It lives on this stack frame, as they do, so the thread must be joined before the
  // function returns.
  struct Pair {
    Semaphore* ping;
    Semaphore* pong;
  } pair{&ping, &pong};
  Thread echo(
      [](void* arg) {
        // There is no stop flag: the echo thread ends when a wait for ping runs out.
        auto* p = static_cast<Pair*>(arg);
        while (p->ping->Wait(1000)) p->pong->Post();
      },
      &pair);
  echo.run();
  for (auto _ : state) {
    ping.Post();
    pong.Wait(1000);
  }
  // No more pings come after the loop, so this lasts until the echo thread's last wait times out.
  // It lies outside the timed loop and adds nothing to the result.
  echo.join();
}
// Wall time, because this thread sleeps while the other one answers, and its CPU time would leave
// that out.
BENCHMARK(semaphorePingPong)->UseRealTime();

BENCHMARK(BenchHandover::posixRoundTrips)->UseRealTime();

// The rules find benchmarks by name, in strings the compiler can't check, so a renamed benchmark
// needs its rule changed too. $1 carries the size over: toHex/4096 is compared with
// opensslToHex/4096, so both need the same Arg values. The last rule lists the runs that serve
// only as references.
const BenchReference::Rules references{
    {.runs = "toHex/([0-9]+)", .benchmark = "opensslToHex/$1", .what = "OpenSSL's hex of the same bytes"},
    {.runs = "fromHex/([0-9]+)",
     .benchmark = "opensslFromHex/$1",
     .what = "OpenSSL's parse of the same text"},
    {.runs = "formatLine", .benchmark = "snprintfLine", .what = "snprintf of the same line into a string"},
    {.runs = "matchManyStars", .benchmark = "matchOneStar", .what = "one star over the same text"},
    {.runs = "matchTopic", .benchmark = "fnmatchTopic", .what = "fnmatch of the same filter and topic"},
    {.runs = "semaphorePingPong",
     .benchmark = "BenchHandover::posixRoundTrips",
     .what = "the same hand-over with POSIX semaphores"},
    {.runs = "opensslToHex/[0-9]+|opensslFromHex/"
             "[0-9]+|snprintfLine|matchOneStar|fnmatchTopic|BenchHandover::posixRoundTrips",
     .isFloor = true,
     .what = "the helpers measured against it"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
