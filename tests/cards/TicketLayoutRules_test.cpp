// The card-write rules (CardRules.h) for the Ultralight tickets: OrvoLUC and OrvoLUCv2 with the
// maker's MIFARE SAM, IrvaLUCv1 and ZelLUC with the QJ SAM, and the two Duneva tickets with the
// TVM and Accreditation SAMs. Each ticket is made by the layout's own create on a blank chip,
// then written once with a sample of its fields, as it is in use.
// ctest-labels: rules ultralight

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "CardRules.h"
#include "Korvel/Cards/DunevaLUC/Register.h"
#include "Korvel/Cards/DunevaLUCv2/Register.h"
#include "Korvel/Cards/IrvaLUCv1/Register.h"
#include "Korvel/Cards/OrvoLUC/Register.h"
#include "Korvel/Cards/OrvoLUCv2/Register.h"
#include "Korvel/Cards/ZelLUC/CardReader.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "Korvel/Cards/ZelLUC/Register.h"
#include "NumberFormRules.h"
#include "core/Base64.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/cards/DunevaTicketRig.h"
#include "tests/cards/TicketRig.h"
#include "tests/cards/TicketSamples.h"
#include "tests/cards/ZelSigning.h"

namespace {
namespace TicketLayoutRules_test {

using namespace CardRules;
using Ultralight = Sim::UltralightCard::Variant;

// A blank chip in the field, made by the layout's create and written once with `sample`.
void issue(Rig& rig, const std::string& name, const VariantMap& sample) {
  auto reader = rig.reader(name);
  const auto created = reader->create(false);
  if (!created) throw std::runtime_error("create fails: " + reader->error().what());
  if (!sample.empty() && !reader->write(sample))
    throw std::runtime_error("write fails: " + reader->error().what());
}

std::shared_ptr<Sim::MifareSam> mifareSam(std::map<uint8_t, Sim::SamKeyEntry> entries) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  sam->personalise(entries, "", false);
  return sam;
}

// Keeps only the keys under the prefixes, as the one part a tear must leave old or new: the
// rest of the record is a part the format leaves unprotected, and is not compared.
Parts protectedOnly(std::vector<std::string> prefixes) {
  return [prefixes](const VariantMap& record) {
    std::map<std::string, VariantMap> parts;
    for (const auto& [key, value] : record)
      for (const std::string& prefix : prefixes)
        if (key.rfind(prefix, 0) == 0) parts[prefix].set(key, value);
    return parts;
  };
}

// ---- The maker's tickets ----

std::shared_ptr<Sim::MifareSam> makerTicketSam() {
  const auto offline = [](const Bytes& key) {
    return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, key);
  };
  return mifareSam({{0x15, offline(TicketTest::kPasswordKey)},
                    {0x16, offline(TicketTest::kMacKey)},
                    {0x17, offline(TicketTest::kCipherKey)}});
}

// A new chip of the maker's tickets in the field.
void makerTicketChip(Rig& rig) {
  rig.place(std::make_shared<Sim::UltralightCard>(Ultralight::Ev1Mf0ul21, TicketTest::kUid));
}

std::function<void(Rig&)> makerTicket(std::string name, VariantMap sample) {
  return [name, sample](Rig& rig) {
    makerTicketChip(rig);
    rig.addSam(SamKind::Mifare, makerTicketSam());
    issue(rig, name, sample);
  };
}

using Fields = std::vector<std::pair<std::string, Variant>>;

// A path that sets the fields.
WritePath setting(std::string name, Fields fields) {
  return path(std::move(name), [fields](VariantMap& d) {
    for (const auto& [key, value] : fields) d.set(key, value);
  });
}

// A maker's ticket issued from `sample`, written by the paths setting each group of fields
// in turn, created, and a new chip created: a create of the ticket in use must leave what
// that one leaves.
Layout makerTicketLayout(std::string name, void (*registerLayout)(), VariantMap sample,
                         std::vector<std::pair<std::string, Fields>> edits) {
  Layout l;
  l.name = std::move(name);
  l.registerLayout = registerLayout;
  l.family = Family::Ultralight;
  l.issue = makerTicket(l.name, std::move(sample));
  l.blank = makerTicketChip;
  for (auto& [pathName, fields] : edits) l.writes.push_back(setting(pathName, fields));
  l.writes.push_back(create());
  l.writes.push_back(createOnNewChip("create of a new ticket"));
  return l;
}

Layout orvoLUC() {
  Layout l = makerTicketLayout("OrvoLUC", OrvoLUC::registerLayout, TicketTest::orvoLucSample(),
                               {{"journey",
                                 {{"storedJourneys/journeys", 9},
                                  {"usageLog/journeysBefore", 10},
                                  {"usageLog/journeysAfter", 9},
                                  {"usageLog/timestamp", "2024-03-16T07:45:10Z"},
                                  {"usageLog/deviceId", 0x2346},
                                  {"usageLog/vehicleId", 0x0606}}},
                                {"top-up",
                                 {{"storedJourneys/journeys", 20},
                                  {"topupLog/journeysBefore", 10},
                                  {"topupLog/journeysAfter", 20},
                                  {"topupLog/timestamp", "2024-03-17T12:00:00Z"},
                                  {"topupLog/deviceId", 0x3457}}},
                                {"state and pass",
                                 {{"state/status", 2},
                                  {"state/statusTimestamp", "2024-03-18T09:00:00Z"},
                                  {"periodPass/days", 7},
                                  {"info/expiryDate", "2026-12-31"}}}});
  l.note =
      "one record sealed by one MAC, no copy: a write broken off (or refused by the card) leaves pages "
      "of two writes whose MAC fails, never a mix that passes; the ticket is refused until the next "
      "write, which rewrites it whole. The holder's tap in between is refused.";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {2, 4}},
      {"journey", {7, 1}},
      {"top-up", {6, 1}},
      {"state and pass", {7, 1}},
      {"create", {14, 5}},
      {"create of a new ticket", {30, 8}},
      {"journey by a reader that has not read the card", {9, 5}}};
  return l;
}

Layout orvoLUCv2() {
  Layout l = makerTicketLayout(
      "OrvoLUCv2",
      [] {
        OrvoLUC::registerLayout();
        OrvoLUCv2::registerLayout();
      },
      TicketTest::orvoLucV2Sample(),
      {{"journey",
        {{"product0/remainingValue", 8},
         {"usageLog/transactionTimestamp", "2024-03-16T07:00:00Z"},
         {"usageLog/deviceId", 0x0A0B},
         {"usageLog/vehicleId", 0x0C0D}}},
       {"top-up",
        {{"product1/remainingValue", 20},
         {"topupLog/transactionAmount", 30},
         {"topupLog/transactionTimestamp", "2024-03-17T12:00:00Z"},
         {"topupLog/deviceId", 0x0102}}},
       {"state",
        {{"state/status", 2}, {"state/statusTimestamp", "2024-03-18T09:00:00Z"}, {"info/carrierId", 9}}}});
  l.parts = protectedOnly({"product0/", "product1/", "usageLog/"});
  l.note =
      "only the layouts (products and last use) are protected: they read old or new. The common block "
      "(state, issue data, last top-up) is rewritten in place first, so a tear can leave it new, or "
      "mixing both writes, beside the old layout: a top-up record or a state the products do not show "
      "yet. The device that tore the write reported it failed; the next write rewrites the block.";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {3, 4}},
      {"journey", {14, 1}},
      {"top-up", {17, 1}},
      {"state", {17, 1}},
      {"create", {27, 7}},
      {"create of a new ticket", {42, 9}},
      {"journey by a reader that has not read the card", {17, 5}}};
  return l;
}

// ---- The QJ tickets ----

std::shared_ptr<Sim::QjSam> qjTicketSam() {
  auto sam = std::make_shared<Sim::QjSam>();
  sam->keys().ticket = {
      {0x20, QjTicketTest::kCertKey}, {0x21, QjTicketTest::kTicketKey}, {0x23, QjTicketTest::kCryptKey}};
  // The longer answer of the SAM application: IrvaLUCv1 reads its first 8 bytes.
  sam->setDerivationAnswerLength(16);
  return sam;
}

// A blank EV1 chip whose one-way counters stand at `counter1` and `counter2`.
std::shared_ptr<Sim::UltralightCard> qjTicketChip(uint32_t counter1, uint32_t counter2) {
  auto chip = std::make_shared<Sim::UltralightCard>(Ultralight::Ev1Mf0ul21, QjTicketTest::kUid);
  Json state = chip->saveState();
  state["counters"] = Json::array({0u, counter1, counter2});
  chip->loadState(state);
  return chip;
}

Layout irvaLUCv1() {
  Layout l;
  l.name = "IrvaLUCv1";
  l.registerLayout = IrvaLUCv1::registerLayout;
  l.family = Family::Ultralight;
  l.issue = [](Rig& rig) {
    rig.place(qjTicketChip(5, 9));
    rig.addSam(SamKind::QJ, qjTicketSam());
    auto reader = rig.reader("IrvaLUCv1");
    const auto created = reader->create(false);
    if (!created) throw std::runtime_error("create fails: " + reader->error().what());
    VariantMap sample = QjTicketTest::irvaSample(6);
    sample.set("issueData/issueDate", created->data()["issueData/issueDate"]);
    if (!reader->write(sample)) throw std::runtime_error("write fails: " + reader->error().what());
  };
  const auto nextCounter = [](VariantMap& d) {
    d.set("value/counter", Variant(d["value/counter"].toUInt() + 1));
  };
  l.writes = {path("trip",
                   [nextCounter](VariantMap& d) {
                     nextCounter(d);
                     d.set("value/cardBalance", Variant(d["value/cardBalance"].toUInt() - 150));
                     d.set("value/usedAmount", Variant(d["value/usedAmount"].toInt() + 150));
                     d.set("passData/permittedCount", Variant(39));
                     d.set("transOD/tripStartDate", Variant("2026-12-15T07:10:00Z"));
                     d.set("transOD/startStationId", Variant(1300));
                     d.set("transOD/endStationId", Variant(1400));
                   }),
              path("reload",
                   [nextCounter](VariantMap& d) {
                     nextCounter(d);
                     d.set("value/cardBalance", Variant(d["value/cardBalance"].toUInt() + 5000));
                     d.set("value/accTopUpCnt", Variant(18));
                     d.set("topupLog/reloadIndex", Variant(7));
                     d.set("topupLog/reloadOrPassAmt", Variant(5000u));
                     d.set("topupLog/reloadDateTime", Variant("2026-12-16T10:00:00Z"));
                     d.set("issueData/cardStatus", Variant(2));
                   }),
              create()};
  // TPASS and TVALUE are each bound to a counter and backed up, and a read recovers each on its
  // own; the trip block, the issue word and the reload record are written in place.
  l.parts = protectedOnly({"passData/", "value/"});
  // The write's own output, not a field of the ticket.
  l.readsBack = [](const VariantMap& given, const VariantMap& read) {
    std::string differing;
    for (const auto& [key, value] : given)
      if (key != "topUpSign" && !(read.get(key) == value))
        differing += " " + key + "=" + read.get(key).toString();
    return differing;
  };
  l.samLedger = [](const Json& state) { return state.at("balances"); };
  // The SAM metadata a write returns: its five balance queries come after the card is written.
  l.samReportExchanges = 5;
  l.note =
      "TPASS and TVALUE each read old or new, and not always together: a tear between their writes "
      "leaves the new pass with the old value (or the old pass with the new value once the backup is "
      "restored). The trip block, the issue word and the reload record have no copy: a tear there "
      "leaves a trip block whose check fails, or the new issue word or reload record beside old blocks. "
      "The holder's trip may be charged by the pass and not by the value, or the other way round; a "
      "top-up can show in the reload record before its value.";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {3, 12}},
      {"trip", {25, 13}},
      {"reload", {24, 13}},
      {"create", {35, 29}},
      {"trip by a reader that has not read the card", {28, 25}}};
  return l;
}

QjTicketTest::SigningKey& zelSigner() {
  static QjTicketTest::SigningKey key;
  return key;
}

// 58 bytes of fields by hand for `version`: two adults, "A" first in the TCN, the version's
// train number digit.
Bytes zelFields(uint8_t version) {
  Bytes fields(58, 0x00);
  fields[4] = 0x80;
  fields[6] = 0x84;
  fields[40] = static_cast<uint8_t>(0x50 + version);
  return fields;
}

// Signed once per version: an ECDSA signature differs at every signing.
std::string zelRaw(uint8_t version) {
  static std::map<uint8_t, std::string> signedTickets;
  auto& raw = signedTickets[version];
  if (raw.empty()) raw = LinuxLib::Base64::encodeV(zelSigner().signedTicket(zelFields(version)));
  return raw;
}

// The verification key in a directory of its own, made once for the program.
void installZelKey() {
  static const bool installed = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ticket-rules-keys-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    std::ofstream(dir / ZelLUC::CardReader::PublicKeyFile)
        << LinuxLib::Base64::encodeV(zelSigner().publicKey()) << "\n";
    std::filesystem::permissions(dir / ZelLUC::CardReader::PublicKeyFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    ZelLUC::KeyFile::setDirectories({dir.string()});
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("ticket-rules-keys-" + std::to_string(::getpid())),
          ignored);
    });
    return true;
  }();
  (void)installed;
}

Layout zelLUC() {
  Layout l;
  l.name = "ZelLUC";
  l.registerLayout = [] {
    installZelKey();
    ZelLUC::registerLayout();
  };
  l.family = Family::Ultralight;
  l.issue = [](Rig& rig) {
    rig.place(qjTicketChip(0, 0));
    rig.addSam(SamKind::QJ, qjTicketSam());
    VariantMap sample;
    sample.set("raw", Variant(zelRaw(1)));
    issue(rig, "ZelLUC", sample);
  };
  // The reader never signs: a write stores a ticket signed by its issuer, given whole.
  const auto ticket = [](uint8_t version) {
    return path("ticket " + std::to_string(version), [version](VariantMap& data) {
      data = VariantMap{};
      data.set("raw", Variant(zelRaw(version)));
    });
  };
  l.writes = {ticket(2), create()};
  l.note =
      "one signed record, no copy: a write broken off (or refused by the card) leaves pages of two "
      "tickets whose signature fails, never a mix that passes; the ticket is refused until the next "
      "write stores a signed one whole.";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {
      {"read", {3, 2}},
      {"ticket 2", {18, 2}},
      {"create", {22, 4}},
      {"ticket 2 by a reader that has not read the card", {21, 4}}};
  return l;
}

// ---- The Duneva tickets ----

// A blank chip of the Duneva tickets in the field.
void dunevaChip(Rig& rig) {
  rig.place(std::make_shared<Sim::UltralightCard>(Ultralight::UltralightC, DunevaTicketTest::kUid));
}

std::function<void(Rig&)> dunevaTicket(std::string name, bool second) {
  using namespace DunevaTicketTest;
  return [name, second](Rig& rig) {
    dunevaChip(rig);
    rig.addSam(SamKind::Mifare,
               mifareSam({{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso, Sim::SamKeyClass::Picc,
                                                            kMasterKey, {0x11, 0, 0})},
                          {0x61, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128,
                                                            Sim::SamKeyClass::OfflineCrypto, kMacKey)}}));
    rig.addSam(SamKind::Mifare,
               mifareSam({{0x60, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::TdesIso,
                                                            Sim::SamKeyClass::OfflineCrypto, kMasterKey)}}));
    issue(rig, name, ticketData(second, 1));
  };
}

Layout duneva(bool second) {
  Layout l;
  l.name = second ? "DunevaLUCv2" : "DunevaLUC";
  l.registerLayout = [] {
    DunevaLUC::registerLayout();
    DunevaLUCv2::registerLayout();
  };
  l.family = Family::Ultralight;
  l.issue = dunevaTicket(l.name, second);
  const std::string contract =
      second ? "contract/contractExpirationOrStoredValue" : "contract/contractExpirationDateTime";
  l.writes = {path("journey",
                   [](VariantMap& d) {
                     d.set("counters/transactionCounterShort",
                           Variant(d["counters/transactionCounterShort"].toUInt() + 1));
                     d.set("counters/contractValue", Variant(4u));
                     d.set("usageLog/transactionDate", Variant(0x62000100u));
                     d.set("usageLog/boardingStopMachineId", Variant(0x00ABCDF0u));
                     d.set("usageLog/transactionIdShort", Variant(77u));
                   }),
              path("contract and header", [contract](VariantMap& d) {
                d.set("blockStatusShortNumber", Variant(2u));
                d.set("info/cardExpirationTimestamp", Variant(0x63000000u));
                d.set("info/contractId", Variant(0x01020305u));
                d.set(contract, Variant(0x71000000u));
              })};
  // Create personalises a blank chip only: it never wipes a personalised ticket.
  l.blank = dunevaChip;
  l.writes.push_back(createOnNewChip("create"));
  // The chip's key is the last four changes of a create, one page each (pages 44-47). A create
  // broken off between two key pages is completed by the next create, which tries the keys it
  // leaves; a tear inside a key page leaves the page half written, a key nobody holds.
  const int firstKey = second ? 32 : 31;
  l.knownFaults = {
      {Rule::TornWrite,
       "create, torn in memory write (" + std::to_string(firstKey) + "|" + std::to_string(firstKey + 1) +
           "|" + std::to_string(firstKey + 2) + "|" + std::to_string(firstKey + 3) + ")",
       "card unreadable, SAM unspent; the next create refused, card unreadable, SAM unspent",
       "a key page torn inside is left half written: its key is one nobody holds, and the blank is lost "
       "(a limit of the chip)"},
  };
  l.notApplicable = {{Rule::SamByKind,
                      "both SAMs are MIFARE SAMs with fixed roles by reader slot (TVM in slot 0, "
                      "Accreditation in slot 1), as "
                      "the device installs them: their kind cannot tell them apart"}};
  l.note =
      "the header is rewritten in place; before a write changes it, the journal (pages 32-39) holds the "
      "header the live copy is sealed with, and a read puts it back. Create writes the chip key last, a page "
      "at a time: a create torn inside a key page leaves a key nobody holds, and the blank is lost.";
  // What each operation costs on the air: card and SAM exchanges (Rule::Exchanges).
  l.exchanges = {{"read", {7, 6}},
                 {"journey", {10, 4}},
                 {"contract and header", {second ? 24u : 25u, 4}},
                 {"create", {second ? 42u : 41u, 12}},
                 {"journey by a reader that has not read the card", {17, 10}}};
  return l;
}

std::vector<Layout> ticketLayouts() {
  std::vector<Layout> layouts{orvoLUC(), orvoLUCv2(), irvaLUCv1(), zelLUC(), duneva(false), duneva(true)};
  for (Layout& l : layouts) createsGiveData(l.writes);
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(Tickets, CardWriteRules, ::testing::ValuesIn(ticketLayouts()),
                         CardRules::layoutName);

}  // namespace TicketLayoutRules_test
}  // namespace
