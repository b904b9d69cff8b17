// Costs of the card cryptography on the paths every authentication and MACed command takes.
// Run: build/release/bench/bench_crypto (medians of repeated runs are reported).
#include <benchmark/benchmark.h>

#include "bench/ServiceLogLevel.h"

#include "NFC/Common/Crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void aesCmac(benchmark::State& state) {
  const Bytes key = pattern(16), data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::CMAC(data, key));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void tripleDesCbc(benchmark::State& state) {
  const Bytes data = pattern(static_cast<size_t>(state.range(0)));
  NFC::Crypto cipher(NFC::Crypto::Mode::TDES_CBC, pattern(16));
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void randomBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NFC::Crypto::random(static_cast<unsigned>(state.range(0))));
}

constexpr int kRepetitions = 9;

}  // namespace

BENCHMARK(aesCmac)->Arg(16)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(tripleDesCbc)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(randomBytes)->Arg(16)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

TESSAN_BENCHMARK_MAIN();
