// What one DESFire card session of a layout costs on the host's side through the EV1 base
// reader: the reader made for the found card (its version read), the application selected,
// card key 1 authenticated through the SAM and a 256-byte file read, with the card and SAM
// models answering in process and no link delay. The counters give the exchanges of one
// session: GetVersion 3, select 1, authentication 2 (and 2 SAM), ReadData 5 (59 bytes a frame);
// the time its card bytes take on the air is the session's reference (bench/LinkTime.h).
// Run: build/release/bench/bench_cardreaders
#include <benchmark/benchmark.h>

#include "Korvel/Readers/DESFireCardReader.h"
#include "NFC/Common/ISO7816.h"
#include "bench/LinkTime.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAid = 0x00A1B2;
constexpr uint8_t kSamEntry = 20;
constexpr uint8_t kFile = 1;
constexpr unsigned kSize = 256;

class Layout : public RFID::DESFireCardReader {
 public:
  using DESFireCardReader::DESFireCardReader;
  // Select, authenticate and read the file.
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
    Bytes data;
    if (!selectApplication(kAid) || !authenticate(1, kSamEntry, false, 0x00, false, 0) ||
        !readDataFile(kFile, kSize, data, 0, false))
      return nullptr;
    m_activeCard = RFID::Card::make(m_tag, name());
    return m_activeCard;
  }

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

void DesfireSelectAuthenticateRead(benchmark::State& state) {
  auto driver = std::make_shared<Sim::Driver>(1);
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  driver->placeCard(card);
  int type = 0;
  Bytes uid, ats;
  driver->searchTag(type, uid, ats, 0);
  auto channel = std::make_shared<NFC::ISO14443>(driver);
  NFC::DESFire setup(channel, uid, ats);
  setup.createApplication(kAid, {1, 1, 1, 1, 0}, {3});
  setup.selectApplication(kAid);
  setup.createDataFile(kFile, NFC::DESFire::Plain, 0x1111, kSize);

  // The application's zero DES key, as a PICC key entry.
  const auto entry =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc, Bytes(16, 0x00));
  auto samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  samModel->personalise({{kSamEntry, entry}}, "BENCH", false);
  driver->insertSam(0, samModel);
  auto samChannel = std::make_shared<NFC::ISO7816>(driver, 0);
  Bytes atr;
  samChannel->powerOn(&atr);
  auto sam = std::make_shared<NFC::MifareSAM>(samChannel, atr);
  auto tag = NFC::Tag::make(channel, type, uid, ats);

  for (auto _ : state) {
    card->journal().clear();
    samModel->journal().clear();
    Layout layout("OrvoDESv2", tag, sam);
    if (!layout.read(0, 0)) state.SkipWithError("session failed");
  }
  state.counters["card_exchanges"] = static_cast<double>(card->journal().size());
  state.counters["sam_exchanges"] = static_cast<double>(samModel->journal().size());
  BenchLink::reportAir(state, card->journal());
}
BENCHMARK(DesfireSelectAuthenticateRead)->Unit(benchmark::kMicrosecond);

const BenchReference::Rules references{
    {.runs = "DesfireSelectAuthenticateRead",
     .counter = "air_s",
     .what = "the session's card bytes on the air at 106 kbit/s"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
