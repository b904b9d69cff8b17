// What an authentication through the SAM plus a 1 KiB read and a 1 KiB write cost on the host's
// side, with the card and SAM models answering in process and no link delay (the models' own
// work is included). The counters give the card and SAM exchanges of one round, and the time the
// card's bytes take on the air, the reference of each round (bench/LinkTime.h). Figures are at
// the service's usual log level (Info); the AtDebug run adds the trace, measured against the
// same round at Info.
// Run: build/release/bench/bench_desfire
#include <benchmark/benchmark.h>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"
#include "bench/LinkTime.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using NFC::Bytes;
using NFC::DESFire;

constexpr uint32_t kAid = 0x00A1B2;
constexpr uint8_t kSamEntry = 20;
constexpr uint8_t kCardKey = 1;
constexpr uint8_t kFile = 1;
constexpr size_t kSize = 1024;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// A card with one application and a 1 KiB data file that key 1 reads and writes, a SAM whose
// entry 20 holds that key, and the product's tag object with the SAM attached.
template <typename Tag>
struct Bench {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card;
  std::shared_ptr<Sim::MifareSam> samModel;
  std::shared_ptr<NFC::MifareSAM> sam;
  std::shared_ptr<Tag> tag;

  Bench(Sim::DesfireCard::Generation generation, Sim::SamKeyType keyType, Sim::SamKeyClass keyClass) {
    const bool ev2 = generation == Sim::DesfireCard::Generation::Ev2;
    const Bytes samKey = pattern(16, 5);
    card = std::make_shared<Sim::DesfireCard>(generation);
    driver->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = std::make_shared<Tag>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
    tag->createApplication(kAid, {1, 1, 1, 1, 0}, {3});
    tag->selectApplication(kAid);
    // EV1 reads and writes a plain file; EV2 a MACed one, in the session's MAC mode.
    tag->createDataFile(kFile, ev2 ? DESFire::MACed : DESFire::Plain, 0x1111, kSize);

    // The card key: the SAM key, diversified with the UID for the EV2 offline key.
    Sim::Json state = card->saveState();
    for (auto& [aid, app] : state["applications"].items()) {
      app["keySettings2"] = static_cast<uint8_t>(ev2 ? 0x83 : 0x03);
      app["keys"][kCardKey]["value"] = Sim::toHex(
          ev2 ? Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, samKey, uid) : samKey);
    }
    card->loadState(state);

    const auto entry = Sim::SamKeyEntry::withKeys(keyType, keyClass, samKey);
    samModel = std::make_shared<Sim::MifareSam>(ev2 ? Sim::MifareSam::Generation::AV3
                                                    : Sim::MifareSam::Generation::AV2);
    samModel->personalise({{kSamEntry, entry}}, "BENCH", false);
    driver->insertSam(0, samModel);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
    tag->assignMifareSAM(sam);
    tag->selectApplication(kAid);
  }

  template <typename Authenticate>
  void run(benchmark::State& state, bool maced, Authenticate authenticate) {
    const Bytes data = pattern(kSize, 9);
    for (auto _ : state) {
      card->journal().clear();
      samModel->journal().clear();
      Bytes back;
      if (authenticate() != 0 || tag->readData(kFile, 0, kSize, back, false) != 0 ||
          tag->writeData(kFile, 0, data, false, maced, {}) != 0)
        state.SkipWithError("card operation failed");
    }
    state.counters["card_exchanges"] = static_cast<double>(card->journal().size());
    state.counters["sam_exchanges"] = static_cast<double>(samModel->journal().size());
    BenchLink::reportAir(state, card->journal());
  }
};

// Native authentication through an AV2 SAM, plain file.
void ev1NativeThroughSam(benchmark::State& state) {
  Bench<DESFire> bench(Sim::DesfireCard::Generation::Ev1, Sim::SamKeyType::DesfireNative,
                       Sim::SamKeyClass::Picc);
  bench.run(state, false, [&] { return bench.tag->authenticate(kCardKey, kSamEntry, 0x00, false, 0); });
}

// EV2 first authentication with the AV3's offline key, then a MACed file in EV2 MAC mode.
void ev2FirstThroughSam(benchmark::State& state) {
  Bench<NFC::DESFireEV2> bench(Sim::DesfireCard::Generation::Ev2, Sim::SamKeyType::Aes128,
                               Sim::SamKeyClass::OfflineCrypto);
  bench.run(state, true, [&] { return bench.tag->authenticateEV2First(kCardKey, kSamEntry, bench.sam); });
}

// The first round again with the protocol trace on (the service's -v): what the Debug log
// costs on top.
void ev1NativeThroughSamAtDebug(benchmark::State& state) {
  BenchLog::Scope debug(LinuxLib::Log::Debug);
  ev1NativeThroughSam(state);
}

constexpr int kRepetitions = 9;

}  // namespace

BENCHMARK(ev1NativeThroughSam)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(ev1NativeThroughSamAtDebug)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(ev2FirstThroughSam)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
const BenchReference::Rules references{
    {.runs = "ev1NativeThroughSam|ev2FirstThroughSam",
     .counter = "air_s",
     .what = "the round's card bytes on the air at 106 kbit/s"},
    {.runs = "ev1NativeThroughSamAtDebug",
     .benchmark = "ev1NativeThroughSam",
     .what = "the same round at the usual log level, Info"},
};

TESSAN_BENCHMARK_MAIN();
