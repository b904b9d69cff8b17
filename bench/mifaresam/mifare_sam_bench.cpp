// What one host authentication and one chained MAC command cost on the host's side, with the
// SAM model answering in process (the model's own work is included; a real SAM's transfer
// time is not). Run: build/release/bench/bench_mifaresam
#include <benchmark/benchmark.h>

#include "bench/ServiceLogLevel.h"

#include "NFC/Protocols/MifareSAM.h"
#include "sim/driver/Driver.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using NFC::Bytes;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// A personalised AV3 in slot 0: host keys 0 (AES-128) and 1 (AES-192), offline key 2.
struct Slot {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<NFC::MifareSAM> sam;

  Slot() {
    auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    model->personalise(
        {{0, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, pattern(16, 1))},
         {1, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes192, Sim::SamKeyClass::Host, pattern(24, 2))},
         {2, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                        pattern(16, 3))}},
        "BENCH");
    driver->insertSam(0, model);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  }
};

void hostAuthentication(benchmark::State& state) {
  Slot slot;
  const bool aes192 = state.range(0) == 24;
  const Bytes key = pattern(aes192 ? 24 : 16, aes192 ? 2 : 1);
  for (auto _ : state) {
    if (slot.sam->authenticateHost(key, aes192 ? 1 : 0, 0) != 0) state.SkipWithError("authentication failed");
  }
}

void chainedMac(benchmark::State& state) {
  Slot slot;
  slot.sam->authenticateHost(pattern(16, 1), 0, 0);
  slot.sam->activateOfflineKey(2, 0, {});
  const Bytes data = pattern(static_cast<size_t>(state.range(0)), 9);
  Bytes mac;
  for (auto _ : state) {
    if (slot.sam->generateMAC(data, mac, 0) != 0) state.SkipWithError("MAC failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int kRepetitions = 9;

}  // namespace

BENCHMARK(hostAuthentication)->Arg(16)->Arg(24)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(chainedMac)->Arg(255)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
TESSAN_BENCHMARK_MAIN();
