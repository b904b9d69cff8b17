// Zel's DESFire rail card against the card and QJ SAM models: a hand-written image read field
// by field, AES authentication through the SAM with the card's diversification input, and the
// SIND the SAM signs for each write.
// ctest-labels: qj

#include <gtest/gtest.h>

#include "Korvel/Cards/ZelDES/CardReader.h"
#include "Korvel/Cards/ZelDES/Enumerations.h"
#include "Korvel/Cards/ZelDES/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "QjCardImages.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace ZelDES_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

using namespace ZelImage;

// Lays a card image on the DESFire model, connects a QJ SAM model and runs the Zel reader between
// the two. A test reads the card, hands the reader a changed or unchanged record to write, then
// checks three places: the data returned, the card model's state, and the journals of what the
// card and the SAM were sent. The reader that did the read must also do the write, so readCard
// keeps it and empties the journals in between. What they hold afterwards therefore belongs to the
// write alone.
class ZelCard : public QjCardRig {
 protected:
  // Runs before each test, so the registration has to bear being repeated within one process.
  void SetUp() override { ZelDES::registerLayout(); }

  // The key numbers 0x33 and 0x34 loaded here are the ones authenticationInputs shows after its
  // slash: 33 for the profile, 34 for the counter.
  std::shared_ptr<ZelDES::CardReader> reader(const Json& image = zelCard()) {
    placeCard(image);
    m_qj = insertQjSam();
    m_qjModel->keys().aesCards = {0x33, 0x34};
    // The first entry is null on purpose: the reader has to cope with it and still reach the SAM
    // in the second.
    return ZelDES::CardReader::make(m_tag, {nullptr, m_qj});
  }
  // Asks for no log records, so the map it returns has no usageLog/_size. A failed read is
  // reported but does not stop the test; the caller then gets an empty map.
  VariantMap readCard() {
    m_reader = reader();
    auto card = m_reader->read(0, 0);
    EXPECT_TRUE(card);
    clearJournals();
    m_qjModel->journal().clear();
    return card ? card->data() : VariantMap{};
  }
  // The stored value runs down while the record's counter runs up, and the two add up to
  // 2100000000: 2099999995 on the card reads as counter 5, and one write later 2099999994 as 6.
  uint32_t counterValue() const {
    return cardState()["applications"][Aid]["files"]["26"]["value"].get<uint32_t>();
  }
  // The diversification input of every AES authentication the SAM was asked for.
  std::vector<std::string> authenticationInputs() const {
    std::vector<std::string> inputs;
    // Keeps only the 80 0A commands that have room for a 5-byte header, the 10-byte input and 16
    // bytes more, so the slice below stays inside the command. Each entry is the input in hex, a
    // slash and header byte 2, the key number.
    for (const auto& c : samCommands())
      if (c.size() >= 5 + 10 + 16 && c[0] == 0x80 && c[1] == 0x0A)
        inputs.push_back(toHex(Bytes(c.begin() + 5, c.begin() + 15)) + "/" + toHex(Bytes{c[2]}));
    return inputs;
  }

  std::shared_ptr<NFC::QJsam> m_qj;
  // Set by readCard only; a test that calls reader() itself leaves it null.
  std::shared_ptr<ZelDES::CardReader> m_reader;
};

TEST_F(ZelCard, ReadsEveryFileFromAHandWrittenImage) {
  std::vector<std::string> many;
  // Records go in with serial numbers 1 to 12 and come out newest first: usageLog/0 has 12 and
  // usageLog/11 has 1. Asking for 20 yields the 12 there are, and _size says so.
  for (int i = 1; i <= 12; ++i) many.push_back(transferHex(i));
  auto card = reader(zelCard(many))->read(20, 5);
  ASSERT_TRUE(card) << m_reader;
  const VariantMap& d = card->data();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"cardInfo/cardType", "41"},
      {"cardInfo/cardSubType", "49"},
      {"cardInfo/algorithm", "1A"},
      {"cardInfo/cardState", "1"},
      {"cardInfo/keyVersion", "2"},
      {"cardInfo/idCenter", "3"},
      {"cardInfo/cardId", CardId},
      {"cardInfo/expireDate", "2030-12-31"},
      {"cardInfo/maxTransAmount", "4294967295"},
      {"profileInfo/issueStatus", "2"},
      {"profileInfo/startDate", "2013-01-15"},
      {"profileInfo/language", "113"},
      {"profileInfo/profileCode", "4"},
      {"profileInfo/profileName", "senior"},
      {"profileInfo/profile1/code", "3"},
      {"profileInfo/profile1/name", "teenagers"},
      {"profileInfo/profile1/expireDate", "2025-06-30"},
      {"profileInfo/profile2/code", "9"},
      {"profileInfo/profile2/name", "unknown"},
      {"profileInfo/saleStatus", "1"},
      {"profileInfo/agencyId", "17"},
      {"profileInfo/profileId", "12345678"},
      {"profileInfo/birthDate", "1980-02-29"},
      {"counter", "5"},
      {"util1/statusCode", "1"},
      {"util1/routeId", "291"},
      {"util1/driverConsoleId", "22136"},
      {"util1/loginTime", "2024-03-15T05:00:00Z"},
      {"usageLog/_size", "12"},  // every record asked for, no cap
      {"usageLog/0/serialNo", "12"},
      {"usageLog/11/serialNo", "1"},
      {"usageLog/0/startTrip/stationId", "772"},
      {"usageLog/0/airport/pass2/checkOut", "true"},
  };
  for (const auto& [key, text] : expected) {
    // Checked before the lookup, so that a missing field is reported by its key and not as a wrong
    // value.
    ASSERT_TRUE(d.exists(key)) << key;
    EXPECT_EQ(d[key].toString(), text) << key;
  }
  EXPECT_FALSE(d.exists("topupLog/_size"));
  EXPECT_FALSE(d.exists("usageLog/0/startTrip/stasionId"));
  EXPECT_FALSE(d.exists("samMetadata/valueBal"));
  EXPECT_FALSE(d.exists("busTramInfo/routeId"));
}

TEST_F(ZelCard, ReadOfNoRecordsSetsNoSize) {
  auto card = reader()->read(0, 0);
  ASSERT_TRUE(card);
  // Code that walks the log has to allow for the key being absent: zero records asked for leaves
  // it out instead of setting it to 0.
  EXPECT_FALSE(card->data().exists("usageLog/_size"));
}

TEST_F(ZelCard, DiversificationInputIsCentreVersionAndCardId) {
  // Centre 3 and version 2 take one byte each, 03 then 02, ahead of the card id. The SAM is sent
  // these same bytes, so another order would no longer match the card's keys.
  EXPECT_EQ(toHex(ZelDES::CardReader::calcDivInput(IdCenter, KeyVersion, fromHex(CardId))), "0302" + CardId);
}

TEST_F(ZelCard, AWriteCountsTheTransactionAndReturnsTheSamsSind) {
  VariantMap data = readCard();
  VariantMap request;
  request.set("amount", Variant(150));
  auto card = m_reader->write(request);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_FALSE(sent(0x3D));  // the profile is unchanged
  EXPECT_EQ(counterValue(), 2099999994u);
  const VariantMap& d = card->data();
  EXPECT_EQ(d["counter"].toString(), "6");
  EXPECT_EQ(d["trt"].toString(), "2");
  // The counter key authenticated with the card's input; the request in its order.
  EXPECT_EQ(authenticationInputs(), std::vector<std::string>{"0302" + CardId + "/34"});
  // In order: centre 3, key set 2, trt 2, the card id, the counter already raised to 6, the amount
  // 150 (hex 96) and a balance of 0, the last three as four bytes each, high byte first.
  EXPECT_EQ(toHex(samData(0x18)), "030202" + CardId +
                                      "00000006"
                                      "00000096"
                                      "00000000");
  // The first seven fields repeat the request; idSam, ntSam and balSam are not in it and come with
  // the SAM's answer.
  const std::vector<std::pair<std::string, std::string>> sind{
      {"sind/idCenter", "3"}, {"sind/vkset", "2"},
      {"sind/trt", "2"},      {"sind/idEp", CardId},
      {"sind/ntEp", "6"},     {"sind/mDa", "150"},
      {"sind/balEp", "0"},    {"sind/idSam", toHex(m_qjModel->samId())},
      {"sind/ntSam", "1"},    {"sind/balSam", "10000"}};
  for (const auto& [key, text] : sind) EXPECT_EQ(d[key].toString(), text) << key;
  EXPECT_TRUE(d.exists("sind/sind"));
  EXPECT_TRUE(d.exists("sind/alg"));
}

TEST_F(ZelCard, AChangedProfileIsWrittenWholeWithKeyTwo) {
  VariantMap data = readCard();
  VariantMap request;
  // Zero counts as an amount: the write is a transaction all the same, and the counter key 34 is
  // used below.
  request.set("amount", Variant(0));
  request.set("profileInfo/profile1/code", Variant(6u));
  ASSERT_TRUE(m_reader->write(request)) << m_reader->error().what();
  // Only the 06 differs, profile1's code, which was 3. Dates pack seven bits of years from 1990,
  // four of month and five of day: 46DE is 35, 6 and 30, so 2025-06-30, and 2E2F is 23, 1 and 15,
  // so 2013-01-15.
  EXPECT_EQ(fileHex(Aid, 4),
            "B230"
            "02"
            "2E2F"
            "0000"
            "71"
            "04"
            "06"
            "46DE"
            "09"
            "2E2F"
            "01"
            "11" +
                std::string(34, '0') +
                "00BC614E"
                "19800229" +
                std::string(16, '0'));
  // The profile is authenticated for first, the counter second. A write that changes no profile
  // field asks for key 34 alone.
  EXPECT_EQ(authenticationInputs(),
            (std::vector<std::string>{"0302" + CardId + "/33", "0302" + CardId + "/34"}));
}

TEST_F(ZelCard, WithoutAnAmountAChangeFailsBeforeAnythingIsSent) {
  readCard();
  VariantMap request;
  request.set("profileInfo/agencyId", Variant(5u));
  EXPECT_FALSE(m_reader->write(request));
  EXPECT_EQ(m_reader->error().what(),
            "appendSind: Amount not specified (the change of profileInfo/agencyId is a transaction that "
            "needs one)");
  // The missing amount must be noticed before the first exchange; found later, it could leave a
  // changed profile with no transaction counted for it.
  EXPECT_EQ(cardExchanges(), 0u);
  EXPECT_EQ(counterValue(), 2099999995u);
  EXPECT_EQ(fileHex(Aid, 4), ProfileHex);
  EXPECT_FALSE(samSent(0x18));
}

TEST_F(ZelCard, TheRecordReadWrittenBackCountsNothingAndAsksNoSind) {
  const VariantMap data = readCard();
  // The whole state is kept for comparison, so a change to any file would show.
  const Json before = cardState();
  auto card = m_reader->write(data);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(cardExchanges(), 0u);
  EXPECT_TRUE(samCommands().empty());
  EXPECT_EQ(cardState(), before);
  // Its result, written back in turn, is no transaction either.
  ASSERT_TRUE(m_reader->write(card->data())) << m_reader->error().what();
  // The journal was not cleared after the first write, so this zero covers both.
  EXPECT_EQ(cardExchanges(), 0u);
}

TEST_F(ZelCard, AChangeTheWriteDoesNotTakeFailsNamingIt) {
  const auto reason = [](const std::string& key) {
    // A transfer entry without a count is refused before the layout's own check.
    return key.rfind("usageLog/", 0) == 0 ? ": an entry its array's _size does not count, which would not be "
                                            "written; nothing was written"
                                          : ": this write does not change it";
  };
  for (const char* key : {"counter", "util1/routeId", "cardInfo/cardId", "usageLog/0/serialNo"}) {
    // Every key starts from a newly placed card, a new reader and empty journals, so one refusal
    // cannot affect the next.
    VariantMap data = readCard();
    // With a valid amount present, the refusal can only come from the changed key.
    data.set("amount", Variant(150));
    // Another value its field takes: a number one up, a hex text with its first digit changed.
    const Variant was = data[key];
    std::string hex = was.toString();
    // A leading 1 becomes 2 and any other digit becomes 1, so the text is sure to differ yet keeps
    // its length and stays hexadecimal.
    if (was.type() == Variant::String) hex[0] = hex[0] == '1' ? '2' : '1';
    data.set(key, was.type() == Variant::String ? Variant(hex) : Variant(was.toUInt64() + 1));
    EXPECT_FALSE(m_reader->write(data)) << key;
    EXPECT_EQ(m_reader->error().what(), "write: " + std::string(key) + reason(key));
    EXPECT_EQ(cardExchanges(), 0u) << key;
    EXPECT_FALSE(samSent(0x18)) << key;
  }
}

TEST_F(ZelCard, WithoutASamItReadsButCannotWrite) {
  placeCard(zelCard());
  auto zel = ZelDES::CardReader::make(m_tag, {});
  // Reading needs no authentication, which is why it works with no SAM at all.
  ASSERT_TRUE(zel->read(0, 0));
  VariantMap request;
  request.set("amount", Variant(1));
  EXPECT_FALSE(zel->write(request));
  EXPECT_EQ(zel->error().what(), "authenticateAES: No active SAM");
  // 0xAA is DESFire's AES authentication command: the SAM is looked for before the card is asked
  // to start.
  EXPECT_FALSE(sent(0xAA));
}

// This side never personalises the card: create says so, and leaves a card in use as it is.
TEST_F(ZelCard, CreateIsRefusedByNameAndSendsNothing) {
  expectCreateRefusedUnchanged(*reader(), "ZelDES");
}

TEST_F(ZelCard, FactoryBuildsItForItsName) {
  placeCard(zelCard());
  auto made = RFID::CardReaderFactory::createFromTemplateName("ZelDES", m_tag, {}, 0);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "ZelDES");
}

TEST(ZelEnumerations, BothDirections) {
  using namespace ZelDES;
  EXPECT_EQ(mediaTypeToStr(10), "unknown");
  EXPECT_EQ(staffTypeToStr(15), "unknown");
  EXPECT_EQ(profileLanguageToStr(113), "Greek");
  EXPECT_EQ(algorithmToStr(0x1A), "3DES_Test");
  EXPECT_EQ(algorithmToStr(0xAA), "AES_Test");
  EXPECT_EQ(algorithmToStr(0x00), "3DES");
  // A code without a name gives "unknown" and no error.
  EXPECT_EQ(algorithmToStr(0x02), "unknown");
  const struct {
    uint8_t (*fromStr)(const std::string&);
    const char* text;
    uint8_t value;
  } texts[] = {{profileLanguageFromStr, "Greek", 113},
               {profileLanguageFromStr, "greek", 0},
               {issueStatusFromStr, "unknown", 0},
               {issueStatusFromStr, "terminated", 3},
               {mediaTypeFromStr, "NFC", 9},
               {staffTypeFromStr, "CIToperator", 4},
               {cardStateFromStr, "disposed", 3},
               {profileCodeFromStr, "beneficiary", 7},
               {algorithmFromStr, "AES_Test", 0xAA},
               {algorithmFromStr, "3DES_Test", 0x1A},
               {algorithmFromStr, "aes", 0}};
  // Matching is case-sensitive, and text that matches nothing gives 0: "Greek" is 113, "greek" is
  // 0. Zero can also be a real code, as "3DES" is for the algorithm, so the result alone does not
  // show that the text was refused.
  for (const auto& t : texts) EXPECT_EQ(t.fromStr(t.text), t.value) << t.text;
}

}  // namespace ZelDES_test
}  // namespace
}  // namespace CardsTest
