// IrvaLUCv1: the block codecs against images written by hand from the layout's tables, the
// counter-bound blocks with their recovery, the write order and the refusals that keep a
// ticket whole.
// ctest-labels: ultralight qjsam

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Korvel/Cards/IrvaLUCv1/TicketImage.h"
#include "Korvel/Values/Card.h"
#include "core/DateTime.h"
#include "tests/cards/IrvaLucRig.h"

namespace {
namespace IrvaLucV1Ticket_test {

using namespace QjTicketTest;
using IrvaLUCv1::Image;

// The sample's blocks, by hand: issue word (center 1, holder 1, 2026-12-14, key version 1,
// map version 2, status 1), plain TPASS, TVALUE without its counter, TTRANS_OD, reload record.
const Bytes kIssueWord = fromHex("10A18E61");
const Bytes kIssueDate = fromHex("218E");
const Bytes kPassPlain = fromHex("3B1E2800152712344302878F");
Bytes valuePlain(uint32_t counter) {
  return join({fromHex("29A2A50348D2ABCD"), cut(be32(counter), 1, 3), fromHex("46")});
}
const Bytes kTransPlain = fromHex("431B1B400000000A0102434505060708");
const Bytes kReload = fromHex("6985F00D4314A000DEADBEEF");

TEST(IrvaLucV1Codec, BlocksMatchHandWrittenImages) {
  const VariantMap data = irvaSample(7);
  Image image(128, 0x00);
  IrvaLUCv1::serializeIssueData(image, data);
  IrvaLUCv1::serializePassData(image, data);
  IrvaLUCv1::serializeValueData(image, data);
  IrvaLUCv1::serializeEncTransData(image, data);
  IrvaLUCv1::serializeReloadData(image, data);
  EXPECT_EQ(toHex(cut(image, 0, 4)), toHex(kIssueWord));
  EXPECT_EQ(toHex(cut(image, 12, 12)), toHex(kPassPlain));
  EXPECT_EQ(toHex(cut(image, 84, 12)), toHex(valuePlain(7)));
  EXPECT_EQ(toHex(cut(image, 68, 16)), toHex(kTransPlain));
  EXPECT_EQ(toHex(cut(image, 116, 12)), toHex(kReload));

  const VariantMap back = IrvaLUCv1::deserializeData(image);
  for (const auto& [key, value] : data) EXPECT_EQ(back[key].toString(), value.toString()) << key;
  EXPECT_TRUE(back["transOD/bccODresult"].toBool());
}

// The area is stored in tens; an area with units would come back as another area, so it is
// refused rather than cut.
TEST(IrvaLucV1Codec, PassAreaIsStoredInTens) {
  VariantMap data = irvaSample(7);
  data["passData/passArea"] = 20;
  Image image(128, 0x00);
  IrvaLUCv1::serializePassData(image, data);
  EXPECT_EQ(image[17], 0x27);
  VariantMap back;
  IrvaLUCv1::deserializePassData(image, back);
  EXPECT_EQ(back["passData/passArea"].toInt(), 20);
  data["passData/passArea"] = 25;
  EXPECT_THROW(IrvaLUCv1::serializePassData(image, data), std::out_of_range);
}

TEST(IrvaLucV1Codec, WidestValuesRoundTripAndWiderOnesAreRefused) {
  Image image(128, 0x00);
  VariantMap data = irvaSample(7);
  data["value/usedAmount"] = 0x3FFF;
  data["value/cardBalance"] = 0x3FFFF;
  IrvaLUCv1::serializeValueData(image, data);
  VariantMap back;
  IrvaLUCv1::deserializeValueData(image, back);
  EXPECT_EQ(back["value/usedAmount"].toInt(), 0x3FFF);
  EXPECT_EQ(back["value/cardBalance"].toUInt(), 0x3FFFFu);

  struct Case {
    const char* key;
    long long value;
    void (*serialize)(Image&, const VariantMap&);
  };
  const Case cases[] = {
      {"transOD/accumAmtDay", 4096, IrvaLUCv1::serializeEncTransData},
      {"transOD/accumCntDay", 16, IrvaLUCv1::serializeEncTransData},
      {"value/cardBalance", 1 << 18, IrvaLUCv1::serializeValueData},
      {"value/usedAmount", 1 << 14, IrvaLUCv1::serializeValueData},
      {"value/passRemainTrips", 1024, IrvaLUCv1::serializeValueData},
      {"value/counter", 1 << 24, IrvaLUCv1::serializeValueData},
      {"value/airportIn", 2, IrvaLUCv1::serializeValueData},
      {"passData/passArea", 160, IrvaLUCv1::serializePassData},
      {"passData/passIndex", 16, IrvaLUCv1::serializePassData},
      {"passData/permittedCount", 256, IrvaLUCv1::serializePassData},
      {"issueData/cardHolder", 32, IrvaLUCv1::serializeIssueData},
      {"issueData/keyVersion", 4, IrvaLUCv1::serializeIssueData},
      {"topupLog/reloadOrPassAmt", 1 << 18, IrvaLUCv1::serializeReloadData},
      {"topupLog/discountProfileCode", 64, IrvaLUCv1::serializeReloadData},
      {"topupLog/trt", -1, IrvaLUCv1::serializeReloadData},
  };
  for (const Case& c : cases) {
    VariantMap wide = irvaSample(7);
    wide[c.key] = LinuxLib::Variant(c.value);
    Image target(128, 0x00);
    EXPECT_THROW(c.serialize(target, wide), std::out_of_range) << c.key;
  }
  VariantMap missing = irvaSample(7);
  missing.erase("value/permittedZone");
  try {
    IrvaLUCv1::serializeValueData(image, missing);
    ADD_FAILURE() << "a missing key was accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "Key not found: value/permittedZone");
  }
}

TEST(IrvaLucV1Codec, UsageAndTripCheckBytes) {
  Image image(128, 0x00);
  for (size_t i = 28; i < 67; ++i) image[i] = uint8_t(i * 7);
  image[67] = IrvaLUCv1::makeBCC(cut(image, 28, 39));
  std::copy(kTransPlain.begin(), kTransPlain.end(), image.begin() + 68);
  EXPECT_TRUE(IrvaLUCv1::deserializeData(image)["usageLog/bccResult"].toBool());
  EXPECT_TRUE(IrvaLUCv1::deserializeData(image)["transOD/bccODresult"].toBool());
  for (const size_t at : {28, 50, 66, 67}) {
    Image changed = image;
    changed[at] ^= 0x10;
    EXPECT_FALSE(IrvaLUCv1::deserializeData(changed)["usageLog/bccResult"].toBool()) << at;
  }
  for (const size_t at : {68, 75, 83}) {
    Image changed = image;
    changed[at] ^= 0x01;
    EXPECT_FALSE(IrvaLUCv1::deserializeData(changed)["transOD/bccODresult"].toBool()) << at;
  }
  EXPECT_EQ(IrvaLUCv1::makeBCC({}), 0);
}

class IrvaLucV1 : public QjTicketRig {
 protected:
  // A ticket laid down by hand: TPASS enciphered for `passCounter`, TVALUE carrying
  // `valueCounter`, both backed up in TBACKUP by `backup` (or garbage).
  void layTicket(uint32_t passCounter, uint32_t valueCounter, const Bytes& tpass, const Bytes& tvalue,
                 const Bytes& backup) {
    (void)passCounter;
    (void)valueCounter;
    const Bytes head = join({kIssueWord, certificate(kIssueDate), Bytes(2, 0), Bytes(4, 0)});
    putPages(4, join({head, tpass, Bytes(40, 0), transBlock(kTransPlain), tvalue, backup, kReload}));
  }
  Bytes goodPass(uint32_t counter) const { return passBlock(kPassPlain, counter); }
  Bytes goodValue(uint32_t counter) const { return valueBlock(valuePlain(counter), 30); }
  // The card's password as the SAM derives it, with AUTH0 4.
  void protect(const Bytes& derived) {
    putPages(37, join({fromHex("00000004"), fromHex("00050000"), cut(derived, 0, 4), cut(derived, 6, 2),
                       Bytes(2, 0)}));
  }
  static void expectData(const VariantMap& data, const VariantMap& expected) {
    for (const auto& [key, value] : expected) EXPECT_EQ(data[key].toString(), value.toString()) << key;
  }
  static void expectSample(const VariantMap& data, uint32_t valueCounter) {
    expectData(data, irvaSample(valueCounter));
  }
};

TEST_F(IrvaLucV1, ReadsAHandLaidTicketWithoutRepair) {
  insertQjSam();
  setCounters(5, 9);
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  m_card->journal().clear();
  auto ticket = reader("IrvaLUCv1");
  const auto card = ticket->read(0, 0);
  ASSERT_NE(card, nullptr) << ticket->error().what();
  expectSample(card->data(), 5);
  EXPECT_EQ(card->data()["issueData/issueCert"].toString(), toHex(certificate(kIssueDate)));
  EXPECT_TRUE(card->data().exists("samMetadata/samTransSN"));
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdFastRead, kCmdReadCnt, kCmdReadCnt}));

  // A read checks what the card holds: the second one reads it again.
  m_card->journal().clear();
  ASSERT_NE(ticket->read(0, 0), nullptr);
  EXPECT_EQ(cardCommands(), (std::vector<uint8_t>{kCmdFastRead, kCmdReadCnt, kCmdReadCnt}));
}

struct RecoveryCase {
  const char* name;
  bool tpass;           // which block is damaged
  bool blockNeedsNext;  // the block deciphers with the counter + 1
  int backup;           // 0: backup for the counter, 1: for the counter + 1, -1: garbage
  bool raises;
  bool restores;
  bool fails;
};

TEST_F(IrvaLucV1, RecoversEachCounterBoundBlock) {
  const RecoveryCase cases[] = {
      {"TPASS for c3 + 1", true, true, -1, true, false, false},
      {"TPASS from TBACKUP for c3", true, false, 0, false, true, false},
      {"TPASS from TBACKUP for c3 + 1", true, false, 1, true, true, false},
      {"TPASS lost", true, false, -1, false, false, true},
      {"TVALUE for c2 + 1", false, true, -1, true, false, false},
      {"TVALUE from TBACKUP for c2", false, false, 0, false, true, false},
      {"TVALUE from TBACKUP for c2 + 1", false, false, 1, true, true, false},
      {"TVALUE lost", false, false, -1, false, false, true},
  };
  insertQjSam();
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t c2 = 5, c3 = 9;
    setCounters(c2, c3);
    protect(derivation());
    const Bytes garbage(16, 0x5A);
    Bytes tpass = goodPass(c3), tvalue = goodValue(c2), backup = garbage;
    const uint32_t base = c.tpass ? c3 : c2;
    const auto good = [&](uint32_t n) { return c.tpass ? goodPass(n) : goodValue(n); };
    Bytes& damaged = c.tpass ? tpass : tvalue;
    damaged = c.blockNeedsNext ? good(base + 1) : garbage;
    if (c.backup >= 0) backup = good(base + uint32_t(c.backup));
    layTicket(c3, c2, tpass, tvalue, backup);
    m_card->journal().clear();
    auto ticket = reader("IrvaLUCv1");
    const auto card = ticket->read(0, 0);
    if (c.fails) {
      EXPECT_EQ(card, nullptr);
      EXPECT_EQ(ticket->error().what(),
                "decryptData: (9101) " + std::string(NFC::QJsam::errorMeaning(0x9101)));
      EXPECT_TRUE(writtenPages().empty());
      continue;
    }
    ASSERT_NE(card, nullptr) << ticket->error().what();
    const int chip = c.tpass ? 2 : 1;
    const uint32_t now = c.raises ? base + 1 : base;
    EXPECT_EQ(m_card->counter(size_t(chip)), now);
    EXPECT_EQ(m_card->counter(size_t(3 - chip)), c.tpass ? c2 : c3) << "the other counter stays";
    EXPECT_EQ(count(kCmdIncrCnt), c.raises ? 1u : 0u);
    const std::vector<int> restored =
        c.tpass ? std::vector<int>{7, 8, 9, 10} : std::vector<int>{25, 26, 27, 28};
    EXPECT_EQ(writtenPages(), c.restores ? restored : std::vector<int>{});
    expectSample(card->data(), c.tpass ? c2 : now);

    activate();
    m_card->journal().clear();
    auto next = reader("IrvaLUCv1");
    ASSERT_NE(next->read(0, 0), nullptr) << next->error().what();
    EXPECT_EQ(count(kCmdIncrCnt) + count(kCmdWrite) + count(kCmdPwdAuth), 0u)
        << "a second read needs no repair";
  }
}

TEST_F(IrvaLucV1, AWrongPasswordStopsOnlyARepair) {
  insertQjSam();
  setCounters(5, 9);
  protect(fromHex("0102030405060708090A0B0C0D0E0F10"));
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  auto plain = reader("IrvaLUCv1");
  EXPECT_NE(plain->read(0, 0), nullptr) << "pages read without the password";

  layTicket(9, 5, goodPass(10), goodValue(5), goodValue(5));
  m_card->journal().clear();
  auto repairing = reader("IrvaLUCv1");
  EXPECT_EQ(repairing->read(0, 0), nullptr);
  EXPECT_EQ(repairing->error().what().rfind("verifyPassword: ", 0), 0u) << repairing->error().what();
  EXPECT_EQ(m_card->counter(2), 9u);
  EXPECT_TRUE(writtenPages().empty());
}

TEST_F(IrvaLucV1, CreateWriteAndReadBack) {
  insertQjSam();
  setCounters(5, 9);
  auto ticket = reader("IrvaLUCv1");
  const auto created = ticket->create(false);
  ASSERT_NE(created, nullptr) << ticket->error().what();
  EXPECT_EQ(created->data()["issueData/mapVersion"].toInt(), 2);
  EXPECT_EQ(created->data()["passData/permittedPeriod"].toInt(), 0);
  EXPECT_EQ(pages(37, 1), fromHex("00000004")) << "pages 4 on need the password";

  m_card->journal().clear();
  VariantMap sample = irvaSample(6);
  sample["issueData/issueDate"] = created->data()["issueData/issueDate"].toString();
  sample["issueData/cardStatus"] = 2;
  const auto written = ticket->write(sample);
  ASSERT_NE(written, nullptr) << ticket->error().what();
  EXPECT_EQ(written->data()["topUpSign"].toString().size(), 8u);
  // The write order: issue word, backup and TPASS, backup and TVALUE, trip, reload, counters.
  const std::vector<int> order = {4,  29, 30, 31, 32, 7,  8,  9,  10, 29, 30, 31,
                                  32, 25, 26, 27, 28, 21, 22, 23, 24, 33, 34, 35};
  EXPECT_EQ(writtenPages(), order);
  std::vector<int> increments;
  for (const auto& command : m_card->journal().commands())
    if (command.size() > 1 && command[0] == kCmdIncrCnt) increments.push_back(command[1]);
  EXPECT_EQ(increments, (std::vector<int>{1, 2}));
  EXPECT_EQ(m_card->counter(1), 6u);
  EXPECT_EQ(m_card->counter(2), 10u);
  EXPECT_EQ(pages(7, 4), passBlock(kPassPlain, 10)) << "TPASS for counter #3 + 1";
  EXPECT_EQ(pages(25, 4), valueBlock(valuePlain(6), 40)) << "trt 9 sends the permitted count";

  activate();
  m_card->journal().clear();
  auto next = reader("IrvaLUCv1");
  const auto back = next->read(0, 0);
  ASSERT_NE(back, nullptr) << next->error().what();
  expectData(back->data(), sample);
  EXPECT_EQ(count(kCmdIncrCnt) + count(kCmdWrite), 0u);

  // A second write on the same reader binds TPASS to the counter after the first.
  sample["value/counter"] = 7u;
  sample["topupLog/trt"] = 8;
  ASSERT_NE(next->write(sample), nullptr) << next->error().what();
  EXPECT_EQ(pages(7, 4), passBlock(kPassPlain, 11));
  EXPECT_EQ(pages(25, 4), valueBlock(valuePlain(7), 30)) << "trt 8 sends the permitted period";
  activate();
  m_card->journal().clear();
  auto third = reader("IrvaLUCv1");
  ASSERT_NE(third->read(0, 0), nullptr) << third->error().what();
  EXPECT_EQ(count(kCmdIncrCnt) + count(kCmdWrite), 0u);
}

// A host that holds numbers as doubles gives the value counter as 10.0, and a counter of a
// million as 1000000.0, whose text has an exponent; one that holds them as text may give "010".
// Each is the number it spells in decimal, and follows the ticket's counter as that number does
// (10.0 was refused as "value/counter 1"; "010" was checked as 8 and written as 10, and "09"
// thrown out of the write). A counter that does not follow is refused by name, nothing written.
TEST_F(IrvaLucV1, AValueCounterIsTheNumberItSpellsInEveryForm) {
  insertQjSam();
  struct Form {
    const char* json;
    uint32_t chip;                    // the chip's counter #2 before the write
    std::optional<uint32_t> counter;  // the counter written; none: refused
  };
  for (const Form& form : {Form{"10.0", 9, 10u}, Form{"1000000.0", 999999, 1000000u}, Form{"\"010\"", 9, 10u},
                           Form{"\"09\"", 8, 9u}, Form{"\"010\"", 7, std::nullopt}}) {
    SCOPED_TRACE(std::string(form.json) + " over " + std::to_string(form.chip));
    placeCard(Sim::UltralightCard::Variant::Ev1Mf0ul21, kUid);
    setCounters(form.chip, 9);
    auto ticket = reader("IrvaLUCv1");
    const auto created = ticket->create(false);
    ASSERT_NE(created, nullptr) << ticket->error().what();
    VariantMap sample = irvaSample(form.counter.value_or(form.chip + 3));
    sample["issueData/issueDate"] = created->data()["issueData/issueDate"].toString();
    nlohmann::json request = sample.toJson();
    request["value"]["counter"] = nlohmann::json::parse(form.json);
    const auto before = m_card->state();
    const auto written = ticket->write(RFID::cardDataFromJson(request));
    if (!form.counter) {
      EXPECT_EQ(written, nullptr);
      EXPECT_NE(ticket->error().what().find("value/counter"), std::string::npos) << ticket->error().what();
      EXPECT_TRUE(m_card->holds(*before)) << "the ticket changed";
      continue;
    }
    ASSERT_NE(written, nullptr) << ticket->error().what();
    EXPECT_EQ(m_card->counter(1), *form.counter);
    activate();
    const auto back = reader("IrvaLUCv1")->read(0, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->data()["value/counter"], LinuxLib::Variant(*form.counter));
  }
}

// A create with data makes the ticket with them: the issue word is cleared with the new
// certificate and written last, after the counters, so that broken off between, the certificate
// check refuses the ticket until a create completes it. On a new chip the password the
// configuration sets is given before the blocks, which then need it.
TEST_F(IrvaLucV1, CreateWithDataWritesTheIssueWordLast) {
  insertQjSam();
  setCounters(5, 9);
  VariantMap sample = irvaSample(6);
  sample["issueData/issueDate"] = LinuxLib::Date::currentDate().toString("%Y-%m-%d");
  sample["issueData/cardStatus"] = 2;
  auto ticket = reader("IrvaLUCv1");
  const auto created = ticket->create(false, sample);
  ASSERT_NE(created, nullptr) << ticket->error().what();
  expectData(created->data(), sample);
  // Certificate (the issue word stays clear), configuration, the blocks as a write sends them,
  // and the issue word after both counters.
  const std::vector<int> order = {5,  38, 39, 40, 37, 29, 30, 31, 32, 7,  8,  9,  10, 29, 30,
                                  31, 32, 25, 26, 27, 28, 21, 22, 23, 24, 33, 34, 35, 4};
  EXPECT_EQ(writtenPages(), order);
  std::vector<std::string> lastSteps;
  for (const auto& command : m_card->journal().commands())
    if (command.size() > 1 && (command[0] == kCmdIncrCnt || command[0] == kCmdWrite))
      lastSteps.push_back((command[0] == kCmdIncrCnt ? "counter " : "page ") + std::to_string(command[1]));
  ASSERT_GE(lastSteps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lastSteps.end() - 3, lastSteps.end()),
            (std::vector<std::string>{"counter 1", "counter 2", "page 4"}));
  EXPECT_EQ(pages(7, 4), passBlock(kPassPlain, 10));

  activate();
  m_card->journal().clear();
  auto next = reader("IrvaLUCv1");
  const auto back = next->read(0, 0);
  ASSERT_NE(back, nullptr) << next->error().what();
  expectData(back->data(), sample);
  EXPECT_EQ(count(kCmdIncrCnt) + count(kCmdWrite), 0u);
}

TEST_F(IrvaLucV1, RefusedDataWritesNothing) {
  insertQjSam();
  setCounters(5, 9);
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  protect(derivation());
  struct Case {
    const char* key;
    long long value;
    const char* operation;
  };
  const Case cases[] = {{"topupLog/trt", 7, "encryptPassData"},
                        {"topupLog/trt", 12, "encryptPassData"},
                        {"transOD/accumAmtDay", 4096, "serializeEncTransData"},
                        {"value/cardBalance", 1 << 18, "serializeValueData"},
                        {"passData/passArea", 160, "serializePassData"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes before = pages(4, 32);
    auto ticket = reader("IrvaLUCv1");
    VariantMap data = irvaSample(6);
    data[c.key] = LinuxLib::Variant(c.value);
    m_card->journal().clear();
    EXPECT_EQ(ticket->write(data), nullptr);
    EXPECT_EQ(ticket->error().what().rfind(std::string(c.operation) + ": ", 0), 0u) << ticket->error().what();
    EXPECT_TRUE(writtenPages().empty());
    EXPECT_EQ(count(kCmdIncrCnt), 0u);
    EXPECT_EQ(pages(4, 32), before);
    activate();
  }
}

// Every failure of the ticket's operations carries the QJ SAM's balance: a refusal of the data by
// the checks of keys and values every layout shares, in a write or a create, as much as one of
// the ticket's own.
TEST_F(IrvaLucV1, EveryRefusalCarriesTheSamsBalance) {
  insertQjSam();
  setCounters(5, 9);
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  protect(derivation());
  const struct {
    const char* key;
    LinuxLib::Variant value;
    const char* named;
    bool shared;  // refused by the shared checks, before any operation of the ticket's own
  } cases[] = {{"bogusField", LinuxLib::Variant(5u), "bogusField", true},
               {"bogusGroup", LinuxLib::Variant("{}", LinuxLib::Variant::Map), "bogusGroup", true},
               {"value/cardBalance", LinuxLib::Variant("abc"), "value/cardBalance", true},
               {"topupLog/trt", LinuxLib::Variant(7), "encryptPassData", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes before = pages(4, 32);
    auto ticket = reader("IrvaLUCv1");
    ASSERT_NE(ticket->read(0, 0), nullptr) << ticket->error().what();
    VariantMap data = irvaSample(6);
    data[c.key] = c.value;
    for (const bool create : {false, true}) {
      if (create && !c.shared) continue;
      EXPECT_EQ(create ? ticket->create(false, data) : ticket->write(data), nullptr);
      const RFID::Error error = ticket->error();
      EXPECT_NE(error.what().find(c.named), std::string::npos) << error.what();
      const nlohmann::json metadata = error.samMetadata();
      ASSERT_TRUE(metadata.is_object() && metadata.contains("valueBal") && metadata.contains("samTransSN"))
          << error.what() << ": " << metadata;
      EXPECT_EQ(metadata["valueBal"], m_samModel->balances().valueBal) << metadata;
      EXPECT_EQ(metadata["samTransSN"], m_samModel->balances().samTransSN) << metadata;
    }
    EXPECT_EQ(pages(4, 32), before);
    activate();
  }
}

TEST_F(IrvaLucV1, WithoutAQjSamNothingChanges) {
  setCounters(5, 9);
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  const Bytes before = pages(0, 41);
  auto ticket = reader("IrvaLUCv1");
  m_card->journal().clear();
  EXPECT_EQ(ticket->read(0, 0), nullptr);
  EXPECT_EQ(ticket->error().what(), "read: No active SAM");
  EXPECT_EQ(ticket->write(irvaSample(6)), nullptr);
  EXPECT_EQ(ticket->error().what(), "write: No active SAM");
  EXPECT_EQ(ticket->create(false), nullptr);
  EXPECT_EQ(ticket->error().what(), "create: No active SAM");
  EXPECT_TRUE(cardCommands().empty());
  EXPECT_EQ(pages(0, 41), before);
}

TEST_F(IrvaLucV1, APasswordAnswerShorterThanEightBytesIsRefused) {
  insertQjSam(4);
  auto ticket = reader("IrvaLUCv1");
  EXPECT_EQ(ticket->create(false), nullptr);
  EXPECT_EQ(ticket->error().what(),
            "generatePassword: Wrong password/pack length received (received: (4)  - expected (8)");
  EXPECT_EQ(pages(4, 2), Bytes(8, 0x00));
}

// A QJ SAM whose issuer certificates come back `delta` bytes off, as a remote SAM (or whoever
// answers in its place) may send them.
class OffLengthCertSam : public NFC::QJsam {
 public:
  using QJsam::QJsam;
  ErrorCode generateIssuerCert(uint8_t first, uint8_t second, uint8_t third, const Bytes& data,
                               Bytes& cert) override {
    const ErrorCode code = QJsam::generateIssuerCert(first, second, third, data, cert);
    cert.resize(static_cast<size_t>(static_cast<int>(cert.size()) + delta), 0xEE);
    return code;
  }
  int delta = 0;
};

// The certificate goes onto the ticket zero-filled to four bytes: one of any other length
// than the SAM's two is refused before a page changes, never cut or padded.
TEST_F(IrvaLucV1, ACertificateOfAnyOtherLengthIsRefusedBeforeAPageChanges) {
  for (const int delta : {-1, 1, 2}) {
    SCOPED_TRACE(delta);
    auto sam = std::static_pointer_cast<OffLengthCertSam>(insertQjSam<OffLengthCertSam>());
    sam->delta = delta;
    const Bytes before = pages(0, 41);
    m_card->journal().clear();
    auto ticket = reader("IrvaLUCv1");
    EXPECT_EQ(ticket->create(false), nullptr);
    EXPECT_EQ(ticket->error().what(), "generateIssuerCert: Certificate of " + std::to_string(2 + delta) +
                                          " bytes from the SAM, 2 expected");
    EXPECT_TRUE(writtenPages().empty());
    EXPECT_EQ(pages(0, 41), before);
    activate();
  }
}

// The QJ SAM cannot be asked which keys it holds: create tries the certificate it made and
// the ticket's blocks before a page changes, as the read that ends it will.
TEST_F(IrvaLucV1, CreateWithoutAKeyTheReadNeedsChangesNoPage) {
  for (const uint8_t missing : {0x20, 0x21, 0x23}) {
    SCOPED_TRACE(missing);
    insertQjSam();
    m_samModel->keys().ticket.erase(missing);
    setCounters(5, 9);
    protect(derivation());
    layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
    const Bytes before = pages(0, 41);
    m_card->journal().clear();
    auto ticket = reader("IrvaLUCv1");
    EXPECT_EQ(ticket->create(false), nullptr);
    EXPECT_NE(ticket->error().what().find("(6502)"), std::string::npos) << ticket->error().what();
    EXPECT_TRUE(writtenPages().empty());
    EXPECT_EQ(count(kCmdIncrCnt), 0u);
    EXPECT_EQ(pages(0, 41), before);
    activate();
  }
}

// What a read would repair, create tries without the repair: a ticket the read can repair is
// made (the read that ends create repairs it); one it cannot read is refused with no counter
// raised and no page written.
TEST_F(IrvaLucV1, CreateTriesTheBlocksWithoutRepairingThem) {
  const Bytes garbage(16, 0x5A);
  insertQjSam();
  for (const bool valueLost : {false, true}) {
    SCOPED_TRACE(valueLost ? "TVALUE lost" : "TVALUE whole");
    setCounters(5, 9);
    protect(derivation());
    layTicket(9, 5, goodPass(10), valueLost ? garbage : goodValue(5), garbage);
    const Bytes before = pages(0, 41);
    m_card->journal().clear();
    auto ticket = reader("IrvaLUCv1");
    const auto created = ticket->create(false);
    if (valueLost) {
      EXPECT_EQ(created, nullptr);
      EXPECT_EQ(ticket->error().what(),
                "decryptData: (9101) " + std::string(NFC::QJsam::errorMeaning(0x9101)));
      EXPECT_EQ(count(kCmdIncrCnt), 0u);
      EXPECT_TRUE(writtenPages().empty());
      EXPECT_EQ(pages(0, 41), before);
    } else {
      ASSERT_NE(created, nullptr) << ticket->error().what();
      EXPECT_EQ(count(kCmdIncrCnt), 1u) << "TPASS's counter raised once, by the read";
      EXPECT_EQ(m_card->counter(2), 10u);
      EXPECT_EQ(created->data()["passData/permittedCount"].toInt(), 40);
    }
    activate();
  }
}

TEST_F(IrvaLucV1, AWriteWhosePreReadMissedTheCountersReadsThem) {
  insertQjSam();
  setCounters(5, 9);
  // An open card: the failed pre-read leaves no map version, so the write presents no password.
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  auto ticket = reader("IrvaLUCv1");
  // The pre-read's first READ_CNT is lost.
  m_card->faults().inject(Sim::Fault::silence(), 1);
  ASSERT_NE(ticket->write(irvaSample(6)), nullptr) << ticket->error().what();
  EXPECT_EQ(pages(7, 4), passBlock(kPassPlain, 10)) << "bound to the chip's real counter #3 + 1";
  EXPECT_EQ(m_card->counter(2), 10u);
  activate();
  auto next = reader("IrvaLUCv1");
  m_card->journal().clear();
  ASSERT_NE(next->read(0, 0), nullptr) << next->error().what();
  EXPECT_EQ(count(kCmdIncrCnt) + count(kCmdWrite), 0u);
}

TEST_F(IrvaLucV1, AnUnconfirmedWriteIsFinishedByTheNextRead) {
  insertQjSam();
  setCounters(5, 9);
  layTicket(9, 5, goodPass(9), goodValue(5), goodValue(5));
  protect(derivation());
  // Where the write's counter #3 increase falls among its exchanges.
  const Sim::Json snapshot = m_card->saveState();
  size_t lastIncrement = 0;
  {
    auto dry = reader("IrvaLUCv1");
    ASSERT_NE(dry->read(0, 0), nullptr);
    m_card->journal().clear();
    ASSERT_NE(dry->write(irvaSample(6)), nullptr) << dry->error().what();
    const auto& commands = m_card->journal().commands();
    for (size_t i = 0; i < commands.size(); ++i)
      if (commands[i][0] == kCmdIncrCnt) lastIncrement = i;
  }
  m_card->loadState(snapshot);
  activate();
  auto ticket = reader("IrvaLUCv1");
  ASSERT_NE(ticket->read(0, 0), nullptr);
  m_card->journal().clear();
  m_card->faults().inject(Sim::Fault::forcedStatus({0x04}), lastIncrement);
  EXPECT_EQ(ticket->write(irvaSample(6)), nullptr);
  EXPECT_EQ(ticket->error().what(), "writeCounters: unconfirmed");
  EXPECT_EQ(m_card->counter(1), 6u);
  EXPECT_EQ(m_card->counter(2), 9u);
  activate();
  auto next = reader("IrvaLUCv1");
  const auto card = next->read(0, 0);
  ASSERT_NE(card, nullptr) << next->error().what();
  EXPECT_EQ(m_card->counter(2), 10u);
  expectSample(card->data(), 6);
}

}  // namespace IrvaLucV1Ticket_test
}  // namespace
