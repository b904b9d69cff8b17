// What one Ultralight EV1 ticket session of a layout costs on the host's side through the EV1
// base reader: the reader made for the found card, the password verified and the whole user
// memory read (pages 4 to 35), then read once more as a layout would, from the page cache;
// the card model answers in process with no link delay. The protocol minimum, which the
// counter shows, is 2 exchanges: PWD_AUTH and one FAST_READ; the time their bytes take on the air
// is the session's reference (bench/LinkTime.h).
// Run: build/release/bench/bench_cardreaders
#include <benchmark/benchmark.h>

#include "Korvel/Readers/UltralightEV1CardReader.h"
#include "bench/LinkTime.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPassword = 0x1A2B3C4D;
constexpr uint16_t kPack = 0x5E6F;
constexpr int kFirstUserPage = 4;
constexpr int kUserPages = 32;

class TicketLayout : public RFID::UltralightEV1CardReader {
 public:
  using UltralightEV1CardReader::UltralightEV1CardReader;
  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
    Bytes data, again;
    if (!verifyPassword(kPassword, kPack) || !fastReadPages(kFirstUserPage, kUserPages, data) ||
        !cacheReadPages(kFirstUserPage, kUserPages, again) || again != data)
      return nullptr;
    m_activeCard = RFID::Card::make(m_tag, name());
    return m_activeCard;
  }

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

void UltralightEv1PasswordAndFullRead(benchmark::State& state) {
  auto driver = std::make_shared<Sim::Driver>(1);
  auto card = std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul21);
  driver->placeCard(card);
  int type = 0;
  Bytes uid, ats;
  driver->searchTag(type, uid, ats, 0);
  auto channel = std::make_shared<NFC::ISO14443>(driver);
  // Password and PACK, then reading and writing protected from page 4.
  NFC::Ultralight setup(channel, uid, ats);
  setup.write(39, {0x1A, 0x2B, 0x3C, 0x4D});
  setup.write(40, {0x5E, 0x6F, 0x00, 0x00});
  setup.write(38, {0x80, 0x05, 0x00, 0x00});
  setup.write(37, {0x00, 0x00, 0x00, 0x04});
  auto tag = NFC::Tag::make(channel, type, uid, ats);

  for (auto _ : state) {
    driver->searchTag(type, uid, ats, 0);  // a new activation: the password is needed again
    card->journal().clear();
    TicketLayout layout("OrvoLUCv2", tag, nullptr);
    if (!layout.read(0, 0)) state.SkipWithError("session failed");
  }
  state.counters["card_exchanges"] = static_cast<double>(card->journal().size());
  BenchLink::reportAir(state, card->journal());
}
BENCHMARK(UltralightEv1PasswordAndFullRead)->Unit(benchmark::kMicrosecond);

const BenchReference::Rules references{
    {.runs = "UltralightEv1PasswordAndFullRead",
     .counter = "air_s",
     .what = "the session's card bytes on the air at 106 kbit/s"},
};

}  // namespace
