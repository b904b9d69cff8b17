// What the QJ SAM Ultralight tickets cost on the host's side, with the card and SAM models
// answering in process and no link delay (the models' own work included). IrvaLUCv1: a read
// without recovery (one FAST_READ, two READ_CNT and five QJ SAM operations) and a write that
// changes one block (the value block, its backup and the two counter increases) and the
// write-back of the record read (nothing sent). ZelLUC: a read, whose CPU time is mostly the
// signature check, the write of another signed ticket and a write-back. The counters give the
// exchanges of one operation.
#include <benchmark/benchmark.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Korvel/Cards/IrvaLUCv1/Register.h"
#include "Korvel/Cards/ZelLUC/CardReader.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "Korvel/Cards/ZelLUC/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/QJsam.h"
#include "bench/LinkTime.h"
#include "bench/Reference.h"
#include "core/Base64.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/IrvaLucSample.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LinuxLib::VariantMap;

struct Rig {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::UltralightCard> card = std::make_shared<Sim::UltralightCard>(
      Sim::UltralightCard::Variant::Ev1Mf0ul21, Sim::fromHex("04A27B1C3D4E80"));
  std::shared_ptr<Sim::QjSam> samModel = std::make_shared<Sim::QjSam>();
  std::shared_ptr<NFC::QJsam> sam;

  explicit Rig(size_t derivationLength) {
    IrvaLUCv1::registerLayout();
    ZelLUC::registerLayout();
    driver->placeCard(card);
    samModel->keys().ticket = {{0x20, Bytes(16, 0x20)}, {0x21, Bytes(16, 0x21)}, {0x23, Bytes(16, 0x23)}};
    samModel->setDerivationAnswerLength(derivationLength);
    driver->insertSam(0, samModel);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    channel->powerOn(&atr);
    sam = std::make_shared<NFC::QJsam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    sam->selectFile(info);
  }
  std::shared_ptr<RFID::CardReader> reader(const std::string& name) {
    if (!card->present()) card->place();
    int type = 0;
    Bytes uid, ats;
    driver->searchTag(type, uid, ats, 0);
    auto tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(driver), type, uid, ats);
    return RFID::CardReaderFactory::createFromTemplateName(name, tag, {sam}, 0);
  }
  void clearJournals() {
    card->journal().clear();
    samModel->journal().clear();
  }
  void count(benchmark::State& state) {
    state.counters["card exchanges"] = double(card->journal().commands().size());
    state.counters["SAM exchanges"] = double(samModel->journal().commands().size());
    BenchLink::reportAir(state, card->journal());
  }
};

// Made by create, then written with the sample (its issue date the one create gave).
void issueIrva(Rig& rig) {
  auto issuer = rig.reader("IrvaLUCv1");
  const auto created = issuer->create(false);
  VariantMap data = TestSupport::Samples::irvaSample(1);
  if (created) data["issueData/issueDate"] = created->data()["issueData/issueDate"];
  issuer->write(data);
}

// Each iteration a new reader, made before the timed part, reads the ticket.
void measureRead(benchmark::State& state, Rig& rig, const std::string& layout) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ticket = rig.reader(layout);
    rig.clearJournals();
    state.ResumeTiming();
    if (!ticket->read(0, 0)) state.SkipWithError(ticket->error().what().c_str());
  }
  rig.count(state);
}

// The record one reader reads, changed by `change` before each write (not timed) and written
// by the same reader.
template <class Change>
void measureWrites(benchmark::State& state, Rig& rig, const std::string& layout, Change change) {
  auto ticket = rig.reader(layout);
  const auto card = ticket->read(0, 0);
  if (!card) return state.SkipWithError(ticket->error().what().c_str());
  VariantMap data = card->data();
  for (auto _ : state) {
    state.PauseTiming();
    change(data);
    rig.clearJournals();
    state.ResumeTiming();
    if (!ticket->write(data)) state.SkipWithError(ticket->error().what().c_str());
  }
  rig.count(state);
}

void unchanged(VariantMap&) {}

void irvaRead(benchmark::State& state) {
  Rig rig(8);
  issueIrva(rig);
  measureRead(state, rig, "IrvaLUCv1");
}
BENCHMARK(irvaRead)->Unit(benchmark::kMillisecond);

void irvaOneBlockWrite(benchmark::State& state) {
  Rig rig(8);
  issueIrva(rig);
  measureWrites(state, rig, "IrvaLUCv1",
                [](VariantMap& data) { data["value/counter"] = data["value/counter"].toUInt() + 1; });
}
BENCHMARK(irvaOneBlockWrite)->Unit(benchmark::kMillisecond);

// The record just read, written back: no card or SAM command that changes anything.
void irvaWriteBack(benchmark::State& state) {
  Rig rig(8);
  issueIrva(rig);
  measureWrites(state, rig, "IrvaLUCv1", unchanged);
}
BENCHMARK(irvaWriteBack)->Unit(benchmark::kMillisecond);

Bytes signedTicket(EVP_PKEY* key, uint8_t fill) {
  Bytes fields(58, fill);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha224(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, fields.data(), fields.size());
  Bytes der(length);
  EVP_DigestSign(ctx, der.data(), &length, fields.data(), fields.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* cursor = der.data();
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, long(length));
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(signature, &r, &s);
  Bytes ticket = fields;
  ticket.resize(114);
  BN_bn2binpad(r, ticket.data() + 58, 28);
  BN_bn2binpad(s, ticket.data() + 86, 28);
  ECDSA_SIG_free(signature);
  return ticket;
}

// A rail ticket issued on the rig, signed with a key made for the run and installed in a
// directory of its own for as long as the object lives.
class ZelTicket {
 public:
  explicit ZelTicket(Rig& rig) : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224")) {
    char pattern[] = "/tmp/zelluc-benchXXXXXX";
    m_directory = mkdtemp(pattern);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(m_key, &der);
    const std::filesystem::path file = m_directory / ZelLUC::CardReader::PublicKeyFile;
    std::ofstream(file) << LinuxLib::Base64::encodeV(Bytes(der, der + length));
    ::chmod(file.c_str(), 0644);
    OPENSSL_free(der);
    ZelLUC::KeyFile::setDirectories({m_directory.string()});
    auto issuer = rig.reader("ZelLUC");
    issuer->create(false);
    m_issued = issuer->write(raw(0x11)) != nullptr;
  }
  ~ZelTicket() {
    EVP_PKEY_free(m_key);
    ZelLUC::KeyFile::setDirectories(ZelLUC::KeyFile::defaultDirectories());
    std::filesystem::remove_all(m_directory);
  }
  bool issued() const { return m_issued; }
  // A signed ticket whose field bytes are all `fill`, as the write takes it.
  VariantMap raw(uint8_t fill) const {
    VariantMap data;
    data["raw"] = LinuxLib::Base64::encodeV(signedTicket(m_key, fill));
    return data;
  }

 private:
  EVP_PKEY* m_key;
  std::filesystem::path m_directory;
  bool m_issued = false;
};

void zelRead(benchmark::State& state) {
  Rig rig(16);
  ZelTicket issued(rig);
  if (!issued.issued()) return state.SkipWithError("the ticket could not be issued");
  measureRead(state, rig, "ZelLUC");
}
BENCHMARK(zelRead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Another signed ticket, differing in its field bytes and signature, written after the read.
void zelWrite(benchmark::State& state) {
  Rig rig(16);
  ZelTicket issued(rig);
  const VariantMap tickets[] = {issued.raw(0x12), issued.raw(0x11)};
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ticket = rig.reader("ZelLUC");
    ticket->read(0, 0);
    rig.clearJournals();
    state.ResumeTiming();
    if (!ticket->write(tickets[next++ % 2])) state.SkipWithError(ticket->error().what().c_str());
  }
  rig.count(state);
}
BENCHMARK(zelWrite)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The record just read, written back: its pages are skipped.
void zelWriteBack(benchmark::State& state) {
  Rig rig(16);
  ZelTicket issued(rig);
  measureWrites(state, rig, "ZelLUC", unchanged);
}
BENCHMARK(zelWriteBack)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A write-back sends nothing: it is measured against its layout's read.
const BenchReference::Rules qjTicketReferences{
    {.runs = "(irva|zel)(Read|OneBlockWrite|Write)",
     .counter = "air_s",
     .what = "the card bytes of the operation on the air at 106 kbit/s"},
    {.runs = "(irva|zel)WriteBack", .benchmark = "$1Read", .what = "the layout's read"},
};

}  // namespace
