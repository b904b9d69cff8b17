// What one host authentication and one chained MAC command cost on the host's side, with the
// SAM model answering in process (the model's own work is included; a real SAM's transfer
// time is not), each against the model's own share of it (bench/TimedModel.h): the difference
// is the host's. Run: build/release/bench/bench_mifaresam
#include <benchmark/benchmark.h>

#include "NFC/Protocols/MifareSAM.h"
#include "bench/ServiceLogLevel.h"
#include "bench/TimedModel.h"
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
  std::shared_ptr<BenchModels::TimedModel> model;
  std::shared_ptr<NFC::MifareSAM> sam;

  Slot() {
    auto chip = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    chip->personalise(
        {{0, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, pattern(16, 1))},
         {1, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes192, Sim::SamKeyClass::Host, pattern(24, 2))},
         {2, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                        pattern(16, 3))}},
        "BENCH");
    model = std::make_shared<BenchModels::TimedModel>(chip);
    driver->insertSam(0, model, chip->atr());
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  }
};

// The model's seconds per iteration.
void reportModel(benchmark::State& state, const Slot& slot) {
  state.counters["sam_model_s"] = slot.model->seconds() / static_cast<double>(state.iterations());
}

void hostAuthentication(benchmark::State& state) {
  Slot slot;
  const bool aes192 = state.range(0) == 24;
  const Bytes key = pattern(aes192 ? 24 : 16, aes192 ? 2 : 1);
  slot.model->reset();
  for (auto _ : state) {
    if (slot.sam->authenticateHost(key, aes192 ? 1 : 0, 0) != 0) state.SkipWithError("authentication failed");
  }
  reportModel(state, slot);
}

void chainedMac(benchmark::State& state) {
  Slot slot;
  slot.sam->authenticateHost(pattern(16, 1), 0, 0);
  slot.sam->activateOfflineKey(2, 0, {});
  const Bytes data = pattern(static_cast<size_t>(state.range(0)), 9);
  Bytes mac;
  slot.model->reset();
  for (auto _ : state) {
    if (slot.sam->generateMAC(data, mac, 0) != 0) state.SkipWithError("MAC failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  reportModel(state, slot);
}

constexpr int kRepetitions = 9;

}  // namespace

const BenchReference::Rules references{
    {.runs = "hostAuthentication/(16|24)|chainedMac/(255|1024)",
     .counter = "sam_model_s",
     .what = "the SAM model's own share, which a real SAM takes instead"},
};

BENCHMARK(hostAuthentication)->Arg(16)->Arg(24)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(chainedMac)->Arg(255)->Arg(1024)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
TESSAN_BENCHMARK_MAIN();
