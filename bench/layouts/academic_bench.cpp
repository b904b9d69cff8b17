// What the academic cards and the TVLMv1 card cost on the host's side, with the card and SAM
// models answering in process and no link delay (the models' own work included). The
// counters give the exchanges of one operation:
//   Veltro read: select, then per profile one authentication through the SAM (card key
//     diversified with the UID) and one enciphered ReadData (16, 16 and 283 bytes);
//   VeltroAcc read: select and one authentication with the clear application key;
//   TVLMv1 read(5): select, authentication, ReadData of 16 bytes, GetValue, 5 ReadRecords;
//   TVLMv1 write of one new record: authentication, a ReadRecords of the card's newest record
//     (the write's own read took none, and an entry the card holds is not appended again),
//     authentication again, WriteRecord, commit;
//   a write-back of the record just read (each card): no data command.
// A write's own read is made before the timed part and is not counted.
#include <benchmark/benchmark.h>

#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Cards/Veltro/CardReader.h"
#include "NFC/Common/ISO7816.h"
#include "bench/CardChanges.h"
#include "bench/LinkTime.h"
#include "bench/Reference.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sim::Json;

const std::string ClearKeyHex = "0123456789ABCDEF0123456789ABCDEF";

Json key(const Bytes& value) {
  return {{"value", Sim::bytesToJson(value)}, {"version", 0u}};
}
Json dataFile(unsigned commSet, uint16_t access, const Bytes& data) {
  return {{"type", 0u}, {"commSet", commSet}, {"access", access}, {"data", Sim::bytesToJson(data)}};
}

struct Rig {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card =
      std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  std::shared_ptr<Sim::MifareSam> samModel =
      std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  std::shared_ptr<NFC::MifareSAM> sam;
  std::shared_ptr<NFC::Tag> tag;
  Bytes uid;

  Rig() {
    driver->placeCard(card);
    int type = 0;
    Bytes ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
  }

  // SAM entries 0x11-0x15 hold keys whose UID-diversified forms are the student card's keys 0-4.
  void addStudentApplication() {
    Json keys = Json::array();
    std::map<uint8_t, Sim::SamKeyEntry> entries;
    for (uint8_t number = 0x11; number <= 0x15; ++number) {
      const Bytes samKey(16, number);
      entries[number] =
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, samKey);
      keys.push_back(key(Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, samKey, uid, true)));
    }
    samModel->personalise(entries, "BENCH", false);
    driver->insertSam(0, samModel);
    auto samChannel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    samChannel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(samChannel, atr);
    Bytes names(283, 0);
    std::string name = "Maria";
    std::copy(name.begin(), name.end(), names.begin() + 40);
    edit([&](Json& apps) {
      apps["F0EEF0"] = {{"keySettings", 0x0Bu},
                        {"keySettings2", 0x05u},
                        {"keys", keys},
                        {"files",
                         {{"0", dataFile(3, 0x1440, Bytes(16, 0x31))},
                          {"1", dataFile(3, 0x2440, Bytes(16, 0x02))},
                          {"2", dataFile(3, 0x3440, names)}}}};
    });
  }

  void addAccessApplication() {
    edit([&](Json& apps) {
      apps["F1EEF0"] = {{"keySettings", 0x0Bu},
                        {"keySettings2", 0x01u},
                        {"keys", {key(Sim::fromHex(ClearKeyHex))}},
                        {"files", Json::object()}};
    });
  }

  void addTvlmApplication() {
    Bytes record(32, 0);
    record[0] = 1;
    Json records = Json::array();
    for (int i = 0; i < 5; ++i) records.push_back(Sim::bytesToJson(record));
    edit([&](Json& apps) {
      apps["AADE01"] = {{"keySettings", 0x09u},
                        {"keySettings2", 0x01u},
                        {"keys", {key(Sim::fromHex(ClearKeyHex))}},
                        {"files",
                         {{"0", dataFile(0, 0x0000, Bytes(16, 1))},
                          {"1",
                           {{"type", 2u},
                            {"commSet", 0u},
                            {"access", 0xFF00u},
                            {"lower", 0u},
                            {"upper", 0xFFFFFFu},
                            {"value", 7u},
                            {"limitedCredit", 0u},
                            {"limitedCreditEnabled", false},
                            {"freeGetValue", false}}},
                          {"2",
                           {{"type", 4u},
                            {"commSet", 0u},
                            {"access", 0x0000u},
                            {"recordSize", 32u},
                            {"maxRecords", 32u},
                            {"records", records}}}}}};
    });
  }

  size_t cardExchanges() const { return card->journal().size(); }
  size_t samExchanges() const { return samModel->journal().size(); }
  void clearJournals() {
    card->journal().clear();
    samModel->journal().clear();
  }

 private:
  template <class Edit>
  void edit(Edit change) {
    Json state = card->saveState();
    change(state["applications"]);
    card->loadState(state);
  }
};

// One reader per operation, as the card manager makes one per card; `prepare` is not timed.
template <class Make, class Prepare, class Run>
void measure(benchmark::State& state, Rig& rig, Make make, Prepare prepare, Run run) {
  size_t cardExchanges = 0, samExchanges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = make();
    prepare(*reader);
    rig.clearJournals();
    state.ResumeTiming();
    if (!run(*reader)) state.SkipWithError("operation failed");
    cardExchanges = rig.cardExchanges();
    samExchanges = rig.samExchanges();
  }
  state.counters["card_exchanges"] = static_cast<double>(cardExchanges);
  state.counters["sam_exchanges"] = static_cast<double>(samExchanges);
  BenchCounters::countCardChanges(state, rig.card->journal());
  BenchLink::reportAir(state, rig.card->journal());
}

// The record a reader reads (`usageLogs` records), changed by `change`, written back by it.
template <class Make, class Change>
void readAndWrite(benchmark::State& state, Rig& rig, Make make, unsigned usageLogs, Change change) {
  LinuxLib::VariantMap data;
  measure(
      state, rig, make,
      [&](auto& reader) {
        data = reader.read(usageLogs, 0)->data();
        change(data);
      },
      [&](auto& reader) { return reader.write(data) != nullptr; });
}

void VeltroReadThreeProfiles(benchmark::State& state) {
  Rig rig;
  rig.addStudentApplication();
  measure(
      state, rig,
      [&] { return std::make_unique<Veltro::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{rig.sam}); },
      [](auto&) {}, [](auto& reader) { return reader.read(0, 0) != nullptr; });
}
BENCHMARK(VeltroReadThreeProfiles)->Unit(benchmark::kMicrosecond);

void VeltroWriteBack(benchmark::State& state) {
  Rig rig;
  rig.addStudentApplication();
  readAndWrite(
      state, rig,
      [&] { return std::make_unique<Veltro::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{rig.sam}); },
      0, [](LinuxLib::VariantMap&) {});
}
BENCHMARK(VeltroWriteBack)->Unit(benchmark::kMicrosecond);

// The first name, in the third profile (283 bytes), moved between two values.
void VeltroWriteOneField(benchmark::State& state) {
  Rig rig;
  rig.addStudentApplication();
  bool other = false;
  readAndWrite(
      state, rig,
      [&] { return std::make_unique<Veltro::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{rig.sam}); },
      0,
      [&](LinuxLib::VariantMap& data) {
        other = !other;
        data.set("profile3/firstName", LinuxLib::Variant(other ? "Mario" : "Maria"));
      });
}
BENCHMARK(VeltroWriteOneField)->Unit(benchmark::kMicrosecond);

void VeltroAccRead(benchmark::State& state) {
  Rig rig;
  rig.addAccessApplication();
  VeltroAcc::applicationKey().set(ClearKeyHex);
  measure(
      state, rig,
      [&] { return std::make_unique<VeltroAcc::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{}); },
      [](auto&) {}, [](auto& reader) { return reader.read(0, 0) != nullptr; });
}
BENCHMARK(VeltroAccRead)->Unit(benchmark::kMicrosecond);

void VeltroAccWriteBack(benchmark::State& state) {
  Rig rig;
  rig.addAccessApplication();
  VeltroAcc::applicationKey().set(ClearKeyHex);
  readAndWrite(
      state, rig,
      [&] { return std::make_unique<VeltroAcc::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{}); }, 0,
      [](LinuxLib::VariantMap&) {});
}
BENCHMARK(VeltroAccWriteBack)->Unit(benchmark::kMicrosecond);

void TVLMv1ReadFiveRecords(benchmark::State& state) {
  Rig rig;
  rig.addTvlmApplication();
  TVLMv1::applicationKey().set(ClearKeyHex);
  measure(
      state, rig,
      [&] { return std::make_unique<TVLMv1::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{}); },
      [](auto&) {}, [](auto& reader) { return reader.read(5, 0) != nullptr; });
}
BENCHMARK(TVLMv1ReadFiveRecords)->Unit(benchmark::kMicrosecond);

// Each write gives a new entry and counts it (the next usage counter): an entry the card holds
// already, as the one of the write before, is not appended again.
void TVLMv1WriteOneRecord(benchmark::State& state) {
  Rig rig;
  rig.addTvlmApplication();
  TVLMv1::applicationKey().set(ClearKeyHex);
  LinuxLib::VariantMap data;
  unsigned usages = 0;
  measure(
      state, rig,
      [&] { return std::make_unique<TVLMv1::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{}); },
      [&](auto& reader) {
        data = reader.read(0, 0)->data();
        ++usages;
        data.set("usageCounter", LinuxLib::Variant(data.get("usageCounter").toUInt() + 1));
        data.set("usageLog/_size", LinuxLib::Variant(1u));
        data.set("usageLog/0/type", LinuxLib::Variant("entry"));
        data.set("usageLog/0/timestamp", LinuxLib::Variant("2024-05-06T07:08:30"));
        data.set("usageLog/0/usageCounter", LinuxLib::Variant(usages));
        data.set("usageLog/0/deviceId", LinuxLib::Variant("DEV-1"));
        data.set("usageLog/0/locationId", LinuxLib::Variant("GATE-1"));
      },
      [&](auto& reader) { return reader.write(data) != nullptr; });
}
BENCHMARK(TVLMv1WriteOneRecord)->Unit(benchmark::kMicrosecond);

void TVLMv1WriteBack(benchmark::State& state) {
  Rig rig;
  rig.addTvlmApplication();
  TVLMv1::applicationKey().set(ClearKeyHex);
  readAndWrite(
      state, rig,
      [&] { return std::make_unique<TVLMv1::CardReader>(rig.tag, RFID::CardReaderFactory::Sams{}); }, 5,
      [](LinuxLib::VariantMap&) {});
}
BENCHMARK(TVLMv1WriteBack)->Unit(benchmark::kMicrosecond);

// A write-back sends nothing that changes the card: it is measured against its layout's read.
const BenchReference::Rules academicReferences{
    {.runs = "VeltroReadThreeProfiles|VeltroWriteOneField|VeltroAccRead|TVLMv1ReadFiveRecords|"
             "TVLMv1WriteOneRecord",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "VeltroWriteBack", .benchmark = "VeltroReadThreeProfiles", .what = "the layout's read"},
    {.runs = "VeltroAccWriteBack", .benchmark = "VeltroAccRead", .what = "the layout's read"},
    {.runs = "TVLMv1WriteBack", .benchmark = "TVLMv1ReadFiveRecords", .what = "the layout's read"},
};

}  // namespace
