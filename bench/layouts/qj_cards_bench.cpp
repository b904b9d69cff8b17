// What the transit operators' DESFire cards cost on the host's side, with the DESFire card and
// QJ SAM models answering in process and no link delay: an Irva read of no logs and of nine of
// each, an Irva purse top-up (read, SAM-authorised credit, counter, top-up record), an Irva
// write of one profile field, a Zel read and write (AES authentication through the SAM,
// counter, SIND), and for both the write-back of the record just read. Each iteration makes
// the reader for the found card (its version read); a write includes its own read. The
// counters give the card and SAM exchanges of one iteration, and the card's data commands and
// commits (a write-back sends none but at most a commit).
// Run: build/release/bench/bench_layouts --benchmark_filter='Irva|Zel'
#include <benchmark/benchmark.h>

#include "Korvel/Cards/IrvaDESv1/CardReader.h"
#include "Korvel/Cards/ZelDES/CardReader.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/QJsam.h"
#include "bench/CardChanges.h"
#include "bench/LinkTime.h"
#include "bench/Reference.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/QjSam.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
namespace Desfire = Sim::Desfire;

const Bytes CardId{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr uint8_t IdCenter = 1, KeyVersion = 1;
const std::map<uint8_t, Bytes> Masters{
    {0x33, Bytes(16, 0x33)}, {0x34, Bytes(16, 0x34)}, {0x35, Bytes(16, 0x35)}};

Desfire::File dataFile(Desfire::FileType type, uint16_t access, uint8_t commSet, Bytes data) {
  Desfire::File file;
  file.type = type;
  file.access.word = access;
  file.commSet = commSet;
  file.data = std::move(data);
  return file;
}

// A MACed value file anyone may read and key `k` alone changes.
Desfire::File valueFile(uint16_t k, int32_t value) {
  Desfire::File file;
  file.type = Desfire::FileType::Value;
  file.access.word = uint16_t(k << 12 | k << 8 | k << 4);
  file.commSet = 1;
  file.upper = 0x7FFFFFFF;
  file.value.value = value;
  file.freeGetValue = true;
  return file;
}

Desfire::File cyclicFile(uint16_t access, uint8_t commSet, uint32_t size, std::vector<Bytes> records) {
  Desfire::File file;
  file.type = Desfire::FileType::CyclicRecord;
  file.access.word = access;
  file.commSet = commSet;
  file.recordSize = size;
  file.maxRecords = 11;
  file.records = std::move(records);
  return file;
}

// CARD_INFO with the key version, the issuer centre and the card id; the rest zero.
Bytes cardInfo() {
  Bytes info(48, 0);
  info[6] = KeyVersion;
  info[7] = IdCenter;
  std::copy(CardId.begin(), CardId.end(), info.begin() + 9);
  return info;
}

// A profile and products whose dates are the empty ones, as a blank card holds them.
Bytes profile() {
  Bytes bytes(50, 0);
  bytes[0] = 0xB2;
  bytes[1] = 0x30;
  return bytes;
}

struct Bench {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card =
      std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  std::shared_ptr<Sim::QjSam> samModel = std::make_shared<Sim::QjSam>();
  std::shared_ptr<NFC::Tag> tag;
  std::shared_ptr<NFC::QJsam> sam;

  explicit Bench(bool zel) {
    install(zel);
    driver->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
    for (const auto& [entry, value] : Masters) samModel->keys().cardMaster[entry] = value;
    if (zel) samModel->keys().aesCards = {0x33, 0x34};
    samModel->balances().valueBal = 1000000000;
    driver->insertSam(0, samModel);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::QJsam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    sam->selectFile(info);
  }

  void install(bool zel) {
    Desfire::Application app;
    const auto keyType = zel ? Desfire::KeyType::Aes : Desfire::KeyType::Tdes;
    app.keySettings2 = uint8_t(uint8_t(keyType) | (zel ? 4 : 5));
    app.keys.assign(zel ? 4 : 5, Desfire::Key::zero(keyType));
    for (uint8_t k = 2; k < app.keys.size(); ++k)
      app.keys[k].value = Sim::QjSam::cardKey(Masters.at(uint8_t(0x31 + k)), IdCenter, KeyVersion, CardId);
    app.files[0x02] = dataFile(Desfire::FileType::Standard, 0xE000, 0, cardInfo());
    app.files[0x04] = dataFile(Desfire::FileType::Backup, 0xE220, 1, profile());
    app.files[0x1A] = valueFile(3, 2000000000);
    app.files[0x1B] = dataFile(Desfire::FileType::Standard, 0xE000, 0, Bytes(32, 0));
    std::vector<Bytes> usages(10, Bytes(52, 0));
    app.files[0x06] = cyclicFile(0xE000, 0, 52, usages);
    if (!zel) {
      app.files[0x10] = dataFile(Desfire::FileType::Backup, 0xE440, 1, Bytes(64, 0));
      for (uint8_t file : {0x05, 0x0C, 0x0D, 0x0E, 0x0F}) app.files[file] = valueFile(4, 0);
      Bytes topup(38, 0);
      topup[0] = 0x08;
      topup[1] = 0x24;
      app.files[0x14] = cyclicFile(0xE330, 1, 38, {topup, topup, topup});
    }
    Sim::Json state = card->saveState();
    state["applications"][zel ? "314C5A" : "415431"] = app.toJson();
    card->loadState(state);
  }

  void clear() {
    card->journal().clear();
    samModel->journal().clear();
  }
  void count(benchmark::State& state) {
    state.counters["card_exchanges"] = static_cast<double>(card->journal().size());
    state.counters["sam_exchanges"] = static_cast<double>(samModel->journal().size());
    BenchCounters::countCardChanges(state, card->journal());
    BenchLink::reportAir(state, card->journal());
  }
};

// Each iteration: a new reader reads the card (three records of each log) and writes what
// `change` makes of the record.
template <class Make>
void readAndWrite(benchmark::State& state, bool zel, Make make,
                  const std::function<void(VariantMap&)>& change) {
  Bench bench(zel);
  for (auto _ : state) {
    bench.clear();
    auto reader = make(bench);
    auto card = reader->read(3, 3);
    if (!card) return state.SkipWithError("read failed");
    VariantMap data = card->data();
    change(data);
    if (!reader->write(data)) return state.SkipWithError(("write failed: " + reader->error().what()).c_str());
  }
  bench.count(state);
}
std::shared_ptr<RFID::CardReader> irva(Bench& bench) {
  return IrvaDESv1::CardReader::make(bench.tag, bench.sam);
}
std::shared_ptr<RFID::CardReader> zel(Bench& bench) {
  return ZelDES::CardReader::make(bench.tag, {bench.sam});
}

void irvaRead(benchmark::State& state, unsigned logs) {
  Bench bench(false);
  for (auto _ : state) {
    bench.clear();
    if (!IrvaDESv1::CardReader::make(bench.tag, bench.sam)->read(logs, logs))
      state.SkipWithError("read failed");
  }
  bench.count(state);
}

void IrvaDESv1Read(benchmark::State& state) {
  irvaRead(state, 0);
}
void IrvaDESv1ReadNineLogs(benchmark::State& state) {
  irvaRead(state, 9);
}

// A purse top-up of one unit, after the write's own read.
void IrvaDESv1PurseTopup(benchmark::State& state) {
  Bench bench(false);
  unsigned balance = 0;
  for (auto _ : state) {
    bench.clear();
    auto reader = IrvaDESv1::CardReader::make(bench.tag, bench.sam);
    auto card = reader->read(0, 0);
    if (!card) return state.SkipWithError("read failed");
    VariantMap data = card->data();
    data.set("balance", Variant(++balance));
    data.set("topupLog/_size", Variant(1u));
    data.set("topupLog/0/transType", Variant(2u));
    data.set("topupLog/0/balance", Variant(balance));
    data.set("topupLog/0/transSN", Variant(balance));
    data.set("topupLog/0/amount", Variant(1u));
    if (!reader->write(data)) state.SkipWithError("write failed");
  }
  bench.count(state);
}

// A Zel write of an amount, after the write's own read.
void ZelDESWrite(benchmark::State& state) {
  Bench bench(true);
  for (auto _ : state) {
    bench.clear();
    auto reader = ZelDES::CardReader::make(bench.tag, {bench.sam});
    VariantMap data;
    data.set("amount", Variant(150));
    if (!reader->write(data)) state.SkipWithError("write failed");
  }
  bench.count(state);
}

void IrvaDESv1WriteBack(benchmark::State& state) {
  readAndWrite(state, false, irva, [](VariantMap&) {});
}

// The profile's agency, one byte of the backup profile file, moved between two values.
void IrvaDESv1WriteOneField(benchmark::State& state) {
  unsigned agency = 0;
  readAndWrite(state, false, irva,
               [&](VariantMap& data) { data.set("profileInfo/agencyId", Variant(++agency % 2 + 1)); });
}

void ZelDESRead(benchmark::State& state) {
  Bench bench(true);
  for (auto _ : state) {
    bench.clear();
    if (!zel(bench)->read(0, 0)) state.SkipWithError("read failed");
  }
  bench.count(state);
}

void ZelDESWriteBack(benchmark::State& state) {
  readAndWrite(state, true, zel, [](VariantMap&) {});
}

BENCHMARK(IrvaDESv1Read)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(IrvaDESv1ReadNineLogs)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(IrvaDESv1PurseTopup)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ZelDESWrite)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
BENCHMARK(IrvaDESv1WriteBack)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(IrvaDESv1WriteOneField)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ZelDESRead)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ZelDESWriteBack)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// A write-back sends at most a commit: it is measured against its layout's read.
const BenchReference::Rules qjCardReferences{
    {.runs = "IrvaDESv1(Read|ReadNineLogs|PurseTopup|WriteOneField)|ZelDES(Read|Write)",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "(IrvaDESv1|ZelDES)WriteBack", .benchmark = "$1Read", .what = "the layout's read"},
};
