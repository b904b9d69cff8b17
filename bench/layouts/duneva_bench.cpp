// What the Duneva layouts cost on the host's side, with the card and SAM models answering in
// process and no link delay (the models' own work included). DunevaDES: read(0, 0) (select,
// EV2 authentication through the SAM, four enciphered data-file reads) and a write that
// changes one counter. DunevaLUC and DunevaLUCv2 (argument 1 or 2): a read (two authentication
// exchanges through the TVM SAM and five READs), a one-field write (the changed layout pages,
// its MAC page and the flag page) and the write-back of the record read (nothing sent).
// The counters give the exchanges of one operation, and for DunevaDES the card's data
// commands and commits. DunevaDES has no create row: with a SAM its create is its read.
#include <benchmark/benchmark.h>

#include "Korvel/Cards/DunevaDES/CardReader.h"
#include "Korvel/Cards/DunevaLUC/CardReader.h"
#include "Korvel/Cards/DunevaLUCv2/CardReader.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "bench/CardChanges.h"
#include "bench/LinkTime.h"
#include "bench/Reference.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Sim::Json;

struct Rig {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(2);
  std::vector<std::shared_ptr<Sim::MifareSam>> samModels;
  std::vector<std::shared_ptr<NFC::SAM>> sams;
  std::shared_ptr<NFC::Tag> tag;
  Sim::CardModel* card = nullptr;

  void place(std::shared_ptr<Sim::CardModel> model) {
    card = model.get();
    driver->placeCard(std::move(model));
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
  }
  void insertSam(int slot, const std::map<uint8_t, Sim::SamKeyEntry>& entries) {
    auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    model->personalise(entries, "BENCH", false);
    driver->insertSam(slot, model);
    samModels.push_back(model);
    auto channel = std::make_shared<NFC::ISO7816>(driver, slot);
    Bytes atr;
    channel->powerOn(&atr);
    sams.push_back(std::make_shared<NFC::MifareSAM>(channel, atr));
  }
  void clearJournals() {
    card->journal().clear();
    for (auto& model : samModels) model->journal().clear();
  }
  size_t samExchanges() const {
    size_t n = 0;
    for (const auto& model : samModels) n += model->journal().size();
    return n;
  }
};

// A DunevaDES card whose read-write key 10 is the SAM entry's AES key diversified by the UID.
Rig desfireRig() {
  Rig rig;
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev2);
  const Bytes samKey = Sim::fromHex("3C3C3C3C00112233445566778899AABB");
  Json state = card->saveState();
  const Bytes uid = Sim::fromHex(state["uid"].get<std::string>());
  Json keys = Json::array();
  for (unsigned k = 0; k < 14; ++k) {
    const Bytes value =
        k == 10 ? Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, samKey, uid) : Bytes(16, 0);
    keys.push_back({{"value", Sim::bytesToJson(value)}, {"version", 0u}});
  }
  Json files = Json::object();
  for (const auto& [number, size] : {std::pair{1, 64}, {2, 32}, {3, 64}, {6, 448}})
    files[std::to_string(number)] = {
        {"type", 1u}, {"commSet", 3u}, {"access", 0xAAA0u}, {"data", Sim::bytesToJson(Bytes(size, 0))}};
  for (const char* number : {"7", "8"})
    files[number] = {{"type", 4u},        {"commSet", 3u},    {"access", 0xAAA0u},
                     {"recordSize", 64u}, {"maxRecords", 5u}, {"records", Json::array()}};
  state["applications"]["000005"] = {
      {"keySettings", 0x0Fu}, {"keySettings2", 0x80u | 14u}, {"keys", keys}, {"files", files}};
  card->loadState(state);
  rig.place(card);
  rig.insertSam(
      0,
      {{0x3C, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, samKey)}});
  return rig;
}

template <typename Operation>
void measure(benchmark::State& state, Rig& rig,
             const std::function<std::shared_ptr<RFID::CardReader>()>& make, Operation operation) {
  size_t cardExchanges = 0, samExchanges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A reader per operation, as the card manager makes one per card.
    auto reader = make();
    rig.clearJournals();
    state.ResumeTiming();
    if (!operation(*reader)) state.SkipWithError("operation failed");
    cardExchanges = rig.card->journal().size();
    samExchanges = rig.samExchanges();
  }
  state.counters["card_exchanges"] = static_cast<double>(cardExchanges);
  state.counters["sam_exchanges"] = static_cast<double>(samExchanges);
  BenchLink::reportAir(state, rig.card->journal());
}

void DunevaDESRead(benchmark::State& state) {
  Rig rig = desfireRig();
  measure(
      state, rig, [&] { return DunevaDES::CardReader::make(rig.tag, rig.sams.front()); },
      [](RFID::CardReader& reader) { return reader.read(0, 0) != nullptr; });
  BenchCounters::countCardChanges(state, rig.card->journal());
}
BENCHMARK(DunevaDESRead)->Unit(benchmark::kMicrosecond);

void DunevaDESWrite(benchmark::State& state) {
  Rig rig = desfireRig();
  LinuxLib::VariantMap data = DunevaDES::CardReader::make(rig.tag, rig.sams.front())->read(0, 0)->data();
  unsigned counter = 0;
  measure(
      state, rig,
      [&] {
        auto reader = DunevaDES::CardReader::make(rig.tag, rig.sams.front());
        reader->read(0, 0);  // the write's own read is not timed
        return reader;
      },
      [&](RFID::CardReader& reader) {
        data.set("counters/transactionCounter", LinuxLib::Variant(++counter));
        return reader.write(data) != nullptr;
      });
  BenchCounters::countCardChanges(state, rig.card->journal());
}
BENCHMARK(DunevaDESWrite)->Unit(benchmark::kMicrosecond);

// The reader of the ticket version the benchmark's argument names (1 or 2).
std::shared_ptr<RFID::CardReader> ticketReader(const benchmark::State& state, Rig& rig) {
  if (state.range(0) == 2) return DunevaLUCv2::CardReader::make(rig.tag, rig.sams);
  return DunevaLUC::CardReader::make(rig.tag, rig.sams);
}

Rig ticketRig(benchmark::State& state) {
  Rig rig;
  rig.place(std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::UltralightC));
  const Bytes master = Sim::fromHex("00112233445566778899AABBCCDDEEFF");
  rig.insertSam(0,
                {{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc, master,
                                                   {0x11, 0, 0})},
                 {0x61, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                                   Sim::fromHex("6161616102030405060708090A0B0C0D"))}});
  rig.insertSam(1, {{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso,
                                                      Sim::SamKeyClass::OfflineCrypto, master)}});
  ticketReader(state, rig)->create(false);
  state.SetLabel(state.range(0) == 2 ? "DunevaLUCv2" : "DunevaLUC");
  return rig;
}

// A new activation, as the next tap finds the ticket.
std::shared_ptr<RFID::CardReader> tapped(const benchmark::State& state, Rig& rig) {
  rig.card->place();
  int type = 0;
  Bytes uid, ats;
  rig.driver->searchTag(type, uid, ats, 0);
  rig.tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(rig.driver), type, uid, ats);
  return ticketReader(state, rig);
}

// A new activation whose read, the write's own, is not timed.
std::shared_ptr<RFID::CardReader> tappedAndRead(const benchmark::State& state, Rig& rig) {
  auto reader = tapped(state, rig);
  reader->read(0, 0);
  return reader;
}

void DunevaLUCRead(benchmark::State& state) {
  Rig rig = ticketRig(state);
  measure(
      state, rig, [&] { return tapped(state, rig); },
      [](RFID::CardReader& reader) { return reader.read(0, 0) != nullptr; });
}
BENCHMARK(DunevaLUCRead)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void DunevaLUCWrite(benchmark::State& state) {
  Rig rig = ticketRig(state);
  LinuxLib::VariantMap data = tapped(state, rig)->read(0, 0)->data();
  unsigned counter = 0;
  measure(
      state, rig, [&] { return tappedAndRead(state, rig); },
      [&](RFID::CardReader& reader) {
        data.set("counters/transactionCounterShort", LinuxLib::Variant(++counter & 0xFFFF));
        return reader.write(data) != nullptr;
      });
}
BENCHMARK(DunevaLUCWrite)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The record just read, written back: no card command beyond the write's own read.
void DunevaLUCWriteBack(benchmark::State& state) {
  Rig rig = ticketRig(state);
  const LinuxLib::VariantMap data = tapped(state, rig)->read(0, 0)->data();
  measure(
      state, rig, [&] { return tappedAndRead(state, rig); },
      [&](RFID::CardReader& reader) { return reader.write(data) != nullptr; });
}
BENCHMARK(DunevaLUCWriteBack)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A write-back sends nothing that changes the card: it is measured against its layout's read.
const BenchReference::Rules dunevaReferences{
    {.runs = "DunevaDES(Read|Write)|DunevaLUC(Read|Write)/[12]",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "DunevaLUCWriteBack/([12])", .benchmark = "DunevaLUCRead/$1", .what = "the layout's read"},
};

}  // namespace
