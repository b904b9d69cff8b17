// What a PinexDESv1 read costs on the host's side, with the card and SAM models answering in
// process and no link delay (the models' own work included): select, 17 data-file reads, one
// counter authentication through the SAM and 4 value reads. The counters give the exchanges
// of one read (ReadData answers of 29 bytes fit one frame; the authentication takes 2 card
// and 2 SAM exchanges). The decoding alone runs the 17 files' bit streams through the tables.
// The write-back of the record just read (the only write this side makes) sends nothing.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "Korvel/Cards/PinexDESv1/CardReader.h"
#include "Korvel/Cards/PinexDESv1/FileLayout.h"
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

constexpr uint8_t kCounterEntry = 0x22;

// Fields as (width, value) in card order, zero-filled to 29 bytes.
Bytes bitStream(const std::vector<std::pair<unsigned, uint32_t>>& fields) {
  Bytes bytes(29, 0);
  size_t at = 0;
  for (const auto& [width, value] : fields)
    for (unsigned i = width; i-- > 0; ++at)
      if ((value >> i) & 1) bytes[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
  return bytes;
}

// Environment bitmap 0x41 with two profiles; event logs and special events with a few fields;
// contracts with provider, validity dates and three data fields.
std::map<unsigned, Bytes> files() {
  std::map<unsigned, Bytes> contents;
  contents[0] = bitStream({{6, 5},
                           {7, 0x41},
                           {24, 0x301},
                           {2, 3},
                           {1, 1},
                           {10, 0x2AB},
                           {8, 0x40},
                           {4, 2},
                           {3, 3},
                           {24, 0xA0B},
                           {8, 7},
                           {3, 4},
                           {14, 365}});
  contents[2] = bitStream({{4, 2}, {3, 6}, {4, 5}, {8, 0x21}, {4, 1}, {5, 9}, {3, 0}, {4, 2}, {5, 31}});
  const Bytes event = bitStream({{14, 365},
                                 {11, 90},
                                 {28, (1u << 27) | 0xA},
                                 {24, 0x123456},
                                 {8, 42},
                                 {5, 0x13},
                                 {14, 0},
                                 {11, 1439},
                                 {2, 2},
                                 {4, 3},
                                 {4, 0xA},
                                 {8, 0x55},
                                 {5, 17}});
  for (unsigned file : {3u, 4u, 5u, 6u, 9u, 10u, 11u}) contents[file] = event;
  const Bytes contract = bitStream({{7, 0x51},
                                    {8, 0x11},
                                    {2, 3},
                                    {14, 8000},
                                    {14, 9000},
                                    {17, (1u << 16) | (1u << 10) | (1u << 2)},
                                    {8, 3},
                                    {8, 4},
                                    {11, 480},
                                    {16, 9}});
  for (unsigned file = 16; file <= 23; ++file) contents[file] = contract;
  return contents;
}

Json dataFile(uint8_t type, uint16_t access, const Bytes& data) {
  return {{"type", type}, {"commSet", 1u}, {"access", access}, {"data", Sim::bytesToJson(data)}};
}

struct Rig {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::DesfireCard> card =
      std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  std::shared_ptr<Sim::MifareSam> samModel =
      std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  std::shared_ptr<NFC::MifareSAM> sam;
  std::shared_ptr<NFC::Tag> tag;

  Rig() {
    driver->placeCard(card);
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);

    const Bytes samKey = Sim::fromHex("00112233445566778899AABBCCDDEEFF");
    const auto entry = Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc,
                                                  samKey, {0xFF, 0, 0});
    samModel->personalise({{kCounterEntry, entry}}, "BENCH", false);
    driver->insertSam(0, samModel);
    auto samChannel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    samChannel->powerOn(&atr);
    sam = std::make_shared<NFC::MifareSAM>(samChannel, atr);

    // Card key 3: the SAM key diversified with 0x88 and the UID (mode 0x01, two rounds). Sized
    // once and filled: g++ 12 takes the growth of a one-byte vector by an insert for a copy
    // past its end (-Warray-bounds), which it is not.
    Bytes input(1 + uid.size(), 0x88);
    std::copy(uid.begin(), uid.end(), input.begin() + 1);
    const Bytes key3 = Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, samKey, input, false);
    Json fileMap = Json::object();
    for (const auto& [number, content] : files())
      fileMap[std::to_string(number)] = dataFile(1, 0xE32F, content);
    for (unsigned f = 12; f <= 15; ++f)
      fileMap[std::to_string(f)] = {
          {"type", 2u},           {"commSet", 1u},   {"access", 0x332Fu},   {"lower", 0u},
          {"upper", 0x7FFFFFFFu}, {"value", f * 10}, {"limitedCredit", 0u}, {"limitedCreditEnabled", false},
          {"freeGetValue", false}};
    Json keys = Json::array();
    for (unsigned k = 0; k < 6; ++k)
      keys.push_back({{"value", Sim::bytesToJson(k == 3 ? key3 : Bytes(16, 0))}, {"version", 0u}});
    Json state = card->saveState();
    state["applications"]["F01010"] = {
        {"keySettings", 0x0Bu}, {"keySettings2", 0x06u}, {"keys", keys}, {"files", fileMap}};
    card->loadState(state);
  }
};

// A reader per operation, as the card manager makes one per card; its version read and what
// `prepare` does are not timed.
template <class Prepare, class Run>
void measure(benchmark::State& state, Rig& rig, Prepare prepare, Run run) {
  size_t cardExchanges = 0, samExchanges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PinexDESv1::CardReader reader(rig.tag, rig.sam, PinexDESv1::CardReader::DefaultAid);
    prepare(reader);
    rig.card->journal().clear();
    rig.samModel->journal().clear();
    state.ResumeTiming();
    if (!run(reader)) state.SkipWithError("operation failed");
    cardExchanges = rig.card->journal().size();
    samExchanges = rig.samModel->journal().size();
  }
  state.counters["card_exchanges"] = static_cast<double>(cardExchanges);
  state.counters["sam_exchanges"] = static_cast<double>(samExchanges);
  BenchCounters::countCardChanges(state, rig.card->journal());
  BenchLink::reportAir(state, rig.card->journal());
}

void PinexFullRead(benchmark::State& state) {
  Rig rig;
  measure(
      state, rig, [](auto&) {}, [](auto& reader) { return reader.read(0, 0) != nullptr; });
}
BENCHMARK(PinexFullRead)->Unit(benchmark::kMicrosecond);

void PinexWriteBack(benchmark::State& state) {
  Rig rig;
  LinuxLib::VariantMap data;
  measure(
      state, rig, [&](auto& reader) { data = reader.read(0, 0)->data(); },
      [&](auto& reader) { return reader.write(data) != nullptr; });
}
BENCHMARK(PinexWriteBack)->Unit(benchmark::kMicrosecond);

void PinexDecodeAllFiles(benchmark::State& state) {
  const std::map<unsigned, Bytes> contents = files();
  for (auto _ : state) {
    LinuxLib::VariantMap data;
    PinexDESv1::decodeFile(PinexDESv1::environmentLayout(), 0, contents.at(0), data);
    PinexDESv1::decodeFile(PinexDESv1::contractListLayout(), 0, contents.at(2), data);
    for (unsigned n = 1; n <= 4; ++n)
      PinexDESv1::decodeFile(PinexDESv1::eventLogLayout(), n, contents.at(2 + n), data);
    for (unsigned n = 1; n <= 3; ++n)
      PinexDESv1::decodeFile(PinexDESv1::specialEventLayout(), n, contents.at(8 + n), data);
    for (unsigned n = 1; n <= 8; ++n)
      PinexDESv1::decodeFile(PinexDESv1::contractLayout(), n, contents.at(15 + n), data);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(PinexDecodeAllFiles)->Unit(benchmark::kMicrosecond);

// The write-back sends nothing that changes the card, and the decoding is a part of the read:
// both are measured against the read.
const BenchReference::Rules pinexReferences{
    {.runs = "PinexFullRead",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "PinexWriteBack|PinexDecodeAllFiles", .benchmark = "PinexFullRead", .what = "the layout's read"},
};

}  // namespace
