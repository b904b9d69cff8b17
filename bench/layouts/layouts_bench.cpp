// What the maker's DESFire layouts cost on the host's side, with the DESFire card and MIFARE
// SAM models answering in process and no link delay. Each card is personalised once by the
// layout's own create; each iteration makes the reader for the found card (its version read)
// and reads, or writes a sale after the write's own read: a value moved, the transaction
// counted and one new usage record (OrvoDESv1: the purse and a new newest log entry, with the
// note a write leaves while both change). A sale giving back the log is made through the tap's
// reader that read the card (untimed) with its usage log: the host's record read, the sale made
// on it, the entries read given back behind the new one, on a card holding three entries or the
// log full (read five or all). Create turns a new card into the product; the card is made new
// again before each, untimed. The counters give the card and SAM exchanges of one iteration and
// the card's data commands and commits.
// Run: build/release/bench/bench_layouts --benchmark_filter='Orvo'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <tuple>

#include "Korvel/Cards/OrvoABT/CardReader.h"
#include "Korvel/Cards/OrvoDESv1/CardReader.h"
#include "Korvel/Cards/OrvoDESv2/CardReader.h"
#include "Korvel/Cards/OrvoDESv3/CardReader.h"
#include "Korvel/Cards/OrvoDESv4/CardReader.h"
#include "NFC/Common/ISO7816.h"
#include "bench/CardChanges.h"
#include "bench/LinkTime.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Maker =
    std::function<std::shared_ptr<RFID::CardReader>(std::shared_ptr<NFC::Tag>, std::shared_ptr<NFC::SAM>)>;

// The maker's SAM entries: transport key (zero), card master key, application keys 0-2.
const std::map<uint8_t, Bytes> SamKeys{{0x0E, Bytes(16, 0)},
                                       {0x10, Bytes(16, 0x10)},
                                       {0x11, Bytes(16, 0x11)},
                                       {0x12, Bytes(16, 0x12)},
                                       {0x13, Bytes(16, 0x13)}};

struct Layout {
  Maker make;
  const char* value;  // the value a sale moves down (the purse) or up (ABT: the counter)
  bool up;
  // The transaction counter a sale counts down, beside the value; none: the value is the counter
  // (ABT), or the layout keeps none (OrvoDESv1).
  const char* counter;
  // Usage record `n` of the layout, under `group` (an entry of "usageLog").
  std::function<void(VariantMap&, const std::string& group, unsigned n)> usage;
  // Whether the layout keeps a usage log ("usageLog") whose read(n, 0) reads n records;
  // OrvoDESv1 keeps its newest entry alone ("lastLog"), and refuses a "usageLog" key.
  bool readsLogs = true;
};

void v2Usage(VariantMap& data, const std::string& g, unsigned n) {
  for (const char* field : {"deviceType", "deviceId", "productType", "productId", "balanceBefore",
                            "balanceAfter", "journeysBefore", "journeysAfter", "routeId", "routeExecutionId",
                            "fromStopId", "toStopId"})
    data.set(g + field, Variant(1u));
  data.set(g + "transactionCounter", Variant(n % 0x10000));
  data.set(g + "timestamp", Variant("2026-01-03T09:30:00Z"));
}

void v3Usage(VariantMap& data, const std::string& g, unsigned n) {
  for (const char* field : {"transType", "transAmount", "deviceId", "deviceType", "productId",
                            "routeExecutionId", "routeId", "vehicleId", "boardingStopId", "alightingStopId"})
    data.set(g + field, Variant(1u));
  data.set(g + "transCounter", Variant(n % 0x10000));
  data.set(g + "transTimestamp", Variant("2026-01-03T09:30:00Z"));
  data.set(g + "initialTimestamp", Variant("2026-01-03T09:00:00Z"));
}

// OrvoDESv1 keeps one entry, the newest, under "lastLog": a debit of one unit at second `n`
// of the day, so that each sale's entry is a new one.
void v1Usage(VariantMap& data, const std::string&, unsigned n) {
  char timestamp[16];
  std::snprintf(timestamp, sizeof timestamp, "20260103%02u%02u%02u", n / 3600 % 24, n / 60 % 60, n % 60);
  data.set("lastLog/amount", Variant(-1));
  data.set("lastLog/terminalID", Variant("T1"));
  data.set("lastLog/timestamp", Variant(timestamp));
}

template <class Reader>
Maker productMaker() {
  return [](std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
    return std::make_shared<Reader>(std::move(tag), std::move(sam), 0);
  };
}

const std::map<std::string, Layout>& layouts() {
  static const std::map<std::string, Layout> table{
      {"OrvoDESv1",
       {[](std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
          return OrvoDESv1::CardReader::make(std::move(tag), std::move(sam));
        },
        "balance", false, nullptr, v1Usage, false}},
      {"OrvoDESv2", {productMaker<OrvoDESv2::CardReader>(), "balance", false, "transactionCounter", v2Usage}},
      {"OrvoDESv3", {productMaker<OrvoDESv3::CardReader>(), "balance", false, "transactionCounter", v3Usage}},
      {"OrvoDESv4", {productMaker<OrvoDESv4::CardReader>(), "balance", false, "transactionCounter", v3Usage}},
      {"OrvoABT",
       {[](std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam) {
          return std::make_shared<OrvoABT::CardReader>(std::move(tag), RFID::CardReaderFactory::Sams{sam});
        },
        "transactionCounter", true, nullptr, v3Usage}},
  };
  return table;
}

struct Bench {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card =
      std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  const Sim::Json newCard = card->saveState();
  Sim::Json personalised;
  std::shared_ptr<Sim::MifareSam> samModel =
      std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  std::shared_ptr<NFC::Tag> tag;
  std::shared_ptr<NFC::SAM> sam;
  const Layout& layout;
  uint32_t value = 100000;
  unsigned sales = 0;
  // The record the next sale starts from: the card's as last written, without its log.
  VariantMap record;
  // The tap's reader, and the record it read, log included, for a sale through it.
  std::shared_ptr<RFID::CardReader> tapsReader;
  VariantMap tapsRead;

  explicit Bench(const std::string& name) : layout(layouts().at(name)) {
    tap();
    std::map<uint8_t, Sim::SamKeyEntry> entries;
    for (const auto& [number, key] : SamKeys) {
      entries[number] =
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, key);
    }
    samModel->personalise(entries, "BENCH", false);
    driver->insertSam(0, samModel);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  // The card placed in the field and found by a search.
  void tap() {
    driver->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
  }
  // The card as it left the factory, found again.
  void renew() {
    card->loadState(newCard);
    tap();
  }

  // Personalised, with the purse flag set and a value to move, and `records` usage records
  // (ten: the log full), each a transaction counted; the reader's error when that fails.
  std::string personalise(unsigned records = 10) {
    auto reader = layout.make(tag, sam);
    auto created = reader->create(false);
    if (!created) return "create: " + reader->error().what();
    VariantMap data = created->data();
    for (const char* flag : {"state/cardType/hasEPurse", "state/flags/hasEPurse"})
      if (data.exists(flag)) data.set(flag, Variant(true));
    if (layout.up) value = records;
    data.set(layout.value, Variant(value));
    if (layout.counter) data.set(layout.counter, Variant(data.get(layout.counter).toUInt() - records));
    for (unsigned i = 0; i < records; ++i) layout.usage(data, "usageLog/" + std::to_string(i) + "/", sales++);
    if (layout.readsLogs) data.set("usageLog/_size", Variant(records));
    if (!keep(reader->write(data))) return reader->error().what();
    personalised = card->saveState();
    return "";
  }
  // The card as personalised, found again.
  void backToPersonalised() {
    card->loadState(personalised);
    tap();
  }

  std::shared_ptr<RFID::CardReader> reader() { return layout.make(tag, sam); }
  // A sale sends the whole record back and only what changed reaches the card.
  bool writeSale() {
    VariantMap data = record;
    sell(data);
    layout.usage(data, "usageLog/0/", sales++);
    if (layout.readsLogs) data.set("usageLog/_size", Variant(1u));
    return keep(reader()->write(data));
  }
  // The tap's reader reads the card with `logs` usage entries.
  bool readAtTheTap(unsigned logs) {
    tapsReader = reader();
    const auto card = tapsReader->read(logs, 0);
    if (card) tapsRead = card->data();
    return card != nullptr;
  }
  // A sale on the record the tap's reader read: the new entry first, the entries read behind it.
  bool writeSaleGivingBack() {
    VariantMap data = tapsRead;
    value = tapsRead.get(layout.value).toUInt();
    sell(data);
    const unsigned entries = tapsRead.get("usageLog/_size").toUInt();
    data.erase("usageLog");
    layout.usage(data, "usageLog/0/", sales++);
    for (unsigned i = 0; i < entries; ++i)
      data.set("usageLog/" + std::to_string(i + 1), tapsRead.get("usageLog/" + std::to_string(i)));
    data.set("usageLog/_size", Variant(entries + 1));
    return keep(tapsReader->write(data));
  }

 private:
  // The value moved and the transaction counted.
  void sell(VariantMap& data) {
    value = layout.up ? value + 1 : value - 1;
    data.set(layout.value, Variant(value));
    if (layout.counter) data.set(layout.counter, Variant(data.get(layout.counter).toUInt() - 1));
  }
  bool keep(const std::shared_ptr<RFID::Card>& written) {
    if (!written) return false;
    record = written->data();
    record.erase("usageLog");
    return true;
  }
};

// `untimed` runs before each iteration, out of the measured time; the card holds `records` usage
// records.
void run(benchmark::State& state, const std::string& name, const std::function<bool(Bench&)>& body,
         const std::function<void(Bench&)>& untimed = {}, unsigned records = 10) {
  Bench bench(name);
  if (const std::string error = bench.personalise(records); !error.empty())
    return state.SkipWithError(("personalisation failed: " + error).c_str());
  size_t cardExchanges = 0, samExchanges = 0;
  for (auto _ : state) {
    if (untimed) {
      state.PauseTiming();
      untimed(bench);
      state.ResumeTiming();
    }
    bench.card->journal().clear();
    bench.samModel->journal().clear();
    if (!body(bench)) state.SkipWithError("operation failed");
    cardExchanges = bench.card->journal().size();
    samExchanges = bench.samModel->journal().size();
  }
  state.counters["card_exchanges"] = static_cast<double>(cardExchanges);
  state.counters["sam_exchanges"] = static_cast<double>(samExchanges);
  BenchCounters::countCardChanges(state, bench.card->journal());
  BenchLink::reportAir(state, bench.card->journal());
}

void Read(benchmark::State& state, const std::string& name) {
  run(state, name, [](Bench& b) { return b.reader()->read(0, 0) != nullptr; });
}
void ReadTenLogs(benchmark::State& state, const std::string& name) {
  run(state, name, [](Bench& b) { return b.reader()->read(10, 0) != nullptr; });
}
void WriteSale(benchmark::State& state, const std::string& name) {
  run(state, name, [](Bench& b) { return b.writeSale(); });
}
// The card holding `records` usage records, the tap's reader having read `logs` of them.
void SaleGivingBack(benchmark::State& state, const std::string& name, unsigned records, unsigned logs) {
  run(
      state, name, [](Bench& b) { return b.writeSaleGivingBack(); },
      [logs](Bench& b) {
        b.backToPersonalised();
        if (!b.readAtTheTap(logs)) std::fprintf(stderr, "the tap's read failed\n");
      },
      records);
}
void Create(benchmark::State& state, const std::string& name) {
  run(
      state, name, [](Bench& b) { return b.reader()->create(false) != nullptr; },
      [](Bench& b) { b.renew(); });
}

void registerAll() {
  using Row = void (*)(benchmark::State&, const std::string&);
  for (const auto& [name, layout] : layouts()) {
    for (const auto& [kind, function] : {std::pair<const char*, Row>{"Read", Read},
                                         {"ReadTenLogs", ReadTenLogs},
                                         {"WriteSale", WriteSale},
                                         {"Create", Create}}) {
      if (function == ReadTenLogs && !layout.readsLogs) continue;
      const std::string layoutName = name;
      benchmark::RegisterBenchmark((name + "/" + kind).c_str(),
                                   [function, layoutName](benchmark::State& s) { function(s, layoutName); })
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(9)
          ->ReportAggregatesOnly(true);
    }
    if (!layout.readsLogs) continue;
    // A cyclic file of ten keeps nine: ten records fill it.
    for (const auto& [shape, records, logs] : {std::tuple<const char*, unsigned, unsigned>{"ThreeEntries", 3, 5},
                                              {"FullLogFiveRead", 10, 5},
                                              {"FullLogAllRead", 10, 10}}) {
      const std::string layoutName = name;
      benchmark::RegisterBenchmark((name + "/SaleGivingBack/" + shape).c_str(),
                                   [layoutName, records = records, logs = logs](benchmark::State& s) {
                                     SaleGivingBack(s, layoutName, records, logs);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(9)
          ->ReportAggregatesOnly(true);
    }
  }
}

const BenchReference::Rules makerReferences{
    {.runs = "[A-Za-z0-9]+/(Read|ReadTenLogs|WriteSale|Create|SaleGivingBack/[A-Za-z]+)",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
};

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  return BenchReference::runBenchmarks(argc, argv);
}
