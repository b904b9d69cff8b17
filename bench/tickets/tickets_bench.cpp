// The maker's Ultralight EV1 tickets (OrvoLUC, OrvoLUCv2) on the MF0UL21 card model with the
// MIFARE SAM model, in process: a first read by a new reader (password derived, MAC key
// activated), a repeat read by the same reader (the card read again: a read checks a write;
// password and key not derived again), a write that changes one field and the write-back of
// the record read. Counters: card and SAM exchanges per operation.
// Run: build/release/bench/bench_tickets
#include <benchmark/benchmark.h>

#include "Korvel/Cards/OrvoLUC/Register.h"
#include "Korvel/Cards/OrvoLUCv2/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "bench/LinkTime.h"
#include "bench/ServiceLogLevel.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/MifareSam.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ticket of the layout issued with the SAM, and a new reader for it on each call.
class IssuedTicket {
 public:
  explicit IssuedTicket(const std::string& layout) : m_layout(layout) {
    OrvoLUC::registerLayout();
    OrvoLUCv2::registerLayout();
    m_card = std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul21);
    m_driver->placeCard(m_card);
    const auto key =
        Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, Bytes(48, 0x3C));
    m_samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    m_samModel->personalise({{0x15, key}, {0x16, key}, {0x17, key}}, "BENCH", false);
    m_driver->insertSam(0, m_samModel);
    auto samChannel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    samChannel->powerOn(&atr);
    m_sam = std::make_shared<NFC::MifareSAM>(samChannel, atr);
    auto issuer = reader();
    if (!issuer || !issuer->create(false)) throw std::runtime_error("the ticket could not be issued");
  }

  std::shared_ptr<RFID::CardReader> reader() {
    int type = 0;
    Bytes uid, ats;
    m_driver->searchTag(type, uid, ats, 0);
    auto tag = NFC::Tag::make(m_channel, type, uid, ats);
    return RFID::CardReaderFactory::createFromTemplateName(m_layout, tag, {m_sam}, 0);
  }

  void clearJournals() {
    m_card->journal().clear();
    m_samModel->journal().clear();
  }
  // The exchanges of one run of `operation` (the journals keep only the recent ones, so
  // they are counted on a single run).
  template <class Operation>
  void count(benchmark::State& state, Operation operation) {
    clearJournals();
    operation();
    state.counters["card"] = static_cast<double>(m_card->journal().size());
    state.counters["sam"] = static_cast<double>(m_samModel->journal().size());
    BenchLink::reportAir(state, m_card->journal());
  }

 private:
  std::string m_layout;
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::UltralightCard> m_card;
  std::shared_ptr<Sim::MifareSam> m_samModel;
  std::shared_ptr<NFC::MifareSAM> m_sam;
};

const char* layoutOf(benchmark::State& state) {
  return state.range(0) == 1 ? "OrvoLUC" : "OrvoLUCv2";
}

void FirstRead(benchmark::State& state) {
  IssuedTicket ticket(layoutOf(state));
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = ticket.reader();
    state.ResumeTiming();
    if (!reader->read(0, 0)) state.SkipWithError("read failed");
  }
  auto reader = ticket.reader();
  ticket.count(state, [&] { reader->read(0, 0); });
  state.SetLabel(layoutOf(state));
}

void RepeatRead(benchmark::State& state) {
  IssuedTicket ticket(layoutOf(state));
  auto reader = ticket.reader();
  reader->read(0, 0);
  for (auto _ : state)
    if (!reader->read(0, 0)) state.SkipWithError("read failed");
  ticket.count(state, [&] { reader->read(0, 0); });
  state.SetLabel(layoutOf(state));
}

void OneFieldWrite(benchmark::State& state) {
  IssuedTicket ticket(layoutOf(state));
  auto reader = ticket.reader();
  LinuxLib::VariantMap data = reader->read(0, 0)->data();
  int vehicle = 0;
  const auto writeOneField = [&] {
    data["usageLog/vehicleId"] = ++vehicle & 0xFF;
    return reader->write(data) != nullptr;
  };
  for (auto _ : state)
    if (!writeOneField()) state.SkipWithError("write failed");
  ticket.count(state, writeOneField);
  state.SetLabel(layoutOf(state));
}

// The record just read, written back: nothing that changes the card is sent.
void WriteBack(benchmark::State& state) {
  IssuedTicket ticket(layoutOf(state));
  auto reader = ticket.reader();
  const LinuxLib::VariantMap data = reader->read(0, 0)->data();
  for (auto _ : state)
    if (!reader->write(data)) state.SkipWithError("write failed");
  ticket.count(state, [&] { reader->write(data); });
  state.SetLabel(layoutOf(state));
}

BENCHMARK(FirstRead)->Arg(1)->Arg(2);
BENCHMARK(RepeatRead)->Arg(1)->Arg(2);
BENCHMARK(OneFieldWrite)->Arg(1)->Arg(2);
BENCHMARK(WriteBack)->Arg(1)->Arg(2);

// A write-back sends nothing that changes the card: it is measured against the same reader's
// repeat read.
const BenchReference::Rules references{
    {.runs = "(FirstRead|RepeatRead|OneFieldWrite)/[12]",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "WriteBack/([12])", .benchmark = "RepeatRead/$1", .what = "the same reader's repeat read"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
