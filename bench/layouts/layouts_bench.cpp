// What an OrvoDESv2 read and write cost on the host's side, with the DESFire card and MIFARE
// SAM models answering in process and no link delay. The card is personalised once by the
// layout's own create and given products; each iteration makes the reader for the found card
// (its version read) and reads, or reads and writes a changed purse with one usage record.
// The counters give the card and SAM exchanges of one iteration.
// Run: build/release/bench/bench_layouts
#include <benchmark/benchmark.h>

#include "Korvel/Cards/OrvoDESv2/CardReader.h"
#include "NFC/Common/ISO7816.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

// The maker's SAM entries: transport key (zero), card master key, application keys 0-2.
const std::map<uint8_t, Bytes> SamKeys{{0x0E, Bytes(16, 0)},    {0x10, Bytes(16, 0x10)}, {0x11, Bytes(16, 0x11)},
                                       {0x12, Bytes(16, 0x12)}, {0x13, Bytes(16, 0x13)}};

struct Bench {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  std::shared_ptr<Sim::MifareSam> samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  std::shared_ptr<NFC::Tag> tag;
  std::shared_ptr<NFC::SAM> sam;

  Bench() {
    driver->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
    std::map<uint8_t, Sim::SamKeyEntry> entries;
    for (const auto& [number, value] : SamKeys) {
      Sim::SamKeyEntry entry;
      std::copy(value.begin(), value.end(), entry.keys.begin());
      entry.set = static_cast<uint16_t>(static_cast<uint16_t>(Sim::SamKeyType::DesfireNative) << 3);
      entry.extSet = static_cast<uint8_t>(Sim::SamKeyClass::Picc);
      entries[number] = entry;
    }
    samModel->personalise(entries, "BENCH", false);
    driver->insertSam(0, samModel);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  // Personalised with a purse, a period pass and stored journeys, and ten usage records.
  bool personalise() {
    auto reader = OrvoDESv2::CardReader::make(tag, sam, 0);
    auto created = reader->create(false);
    if (!created) return false;
    VariantMap data = created->data();
    for (const char* flag : {"hasEPurse", "hasPeriodPass0", "hasStoredJourneys", "personalized"})
      data.set(std::string("state/cardType/") + flag, Variant(true));
    const char* const pass[] = {"periodPass/0/", "storedJourneys/"};
    for (const char* group : pass) {
      data.set(std::string(group) + "productId", Variant(7u));
      data.set(std::string(group) + "status", Variant(1u));
      data.set(std::string(group) + "issueTimestamp", Variant("2026-01-01T08:00:00Z"));
      data.set(std::string(group) + "activationTimestamp", Variant("2026-01-02T08:00:00Z"));
    }
    data.set("periodPass/0/days", Variant(30u));
    data.set("storedJourneys/journeys", Variant(10u));
    data.set("balance", Variant(100000u));
    data.set("remainingJourneys", Variant(10u));
    for (unsigned i = 0; i < 10; ++i) addUsage(data, i);
    data.set("usageLog/_size", Variant(10u));
    return reader->write(data) != nullptr;
  }

  static void addUsage(VariantMap& data, unsigned i) {
    const std::string g = "usageLog/" + std::to_string(i) + "/";
    for (const char* field : {"deviceType", "deviceId", "productType", "productId", "transactionCounter",
                              "balanceBefore", "balanceAfter", "journeysBefore", "journeysAfter", "routeId",
                              "routeExecutionId", "fromStopId", "toStopId"})
      data.set(g + field, Variant(i + 1));
    data.set(g + "timestamp", Variant("2026-01-03T09:30:00Z"));
  }

  void count(benchmark::State& state, size_t cardExchanges, size_t samExchanges) {
    state.counters["card_exchanges"] = static_cast<double>(cardExchanges);
    state.counters["sam_exchanges"] = static_cast<double>(samExchanges);
  }
};

void read(benchmark::State& state, unsigned logs) {
  Bench bench;
  if (!bench.personalise()) return state.SkipWithError("personalisation failed");
  size_t cardExchanges = 0, samExchanges = 0;
  for (auto _ : state) {
    bench.card->journal().clear();
    bench.samModel->journal().clear();
    auto reader = OrvoDESv2::CardReader::make(bench.tag, bench.sam, 0);
    if (!reader->read(logs, 0)) state.SkipWithError("read failed");
    cardExchanges = bench.card->journal().size();
    samExchanges = bench.samModel->journal().size();
  }
  bench.count(state, cardExchanges, samExchanges);
}

void OrvoDESv2Read(benchmark::State& state) { read(state, 0); }
void OrvoDESv2ReadTenLogs(benchmark::State& state) { read(state, 10); }

// A sale: the purse down by one and one usage record, after the write's own read.
void OrvoDESv2Write(benchmark::State& state) {
  Bench bench;
  if (!bench.personalise()) return state.SkipWithError("personalisation failed");
  size_t cardExchanges = 0, samExchanges = 0;
  unsigned balance = 100000;
  for (auto _ : state) {
    bench.card->journal().clear();
    bench.samModel->journal().clear();
    auto reader = OrvoDESv2::CardReader::make(bench.tag, bench.sam, 0);
    VariantMap data;
    data.set("balance", Variant(--balance));
    Bench::addUsage(data, 0);
    data.set("usageLog/_size", Variant(1u));
    if (!reader->write(data)) state.SkipWithError("write failed");
    cardExchanges = bench.card->journal().size();
    samExchanges = bench.samModel->journal().size();
  }
  bench.count(state, cardExchanges, samExchanges);
}

BENCHMARK(OrvoDESv2Read)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OrvoDESv2ReadTenLogs)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OrvoDESv2Write)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

TESSAN_BENCHMARK_MAIN();
