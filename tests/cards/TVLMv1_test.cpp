// The TVLMv1 card against the card model: a hand-written information file and log records
// read field by field, the code texts both ways, writes that send only what changed and commit
// between log records, create on new, initialised and foreign cards, and the two clear keys
// (settings) kept out of every log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/TVLMv1/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Values/SecretMask.h"
#include "VeltroRig.h"
#include "tests/support/LogCapture.h"

namespace VeltroTest {
namespace {
namespace TVLMv1_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

const std::string Aid = "AADE01";
const std::string MasterKeyHex = "0123456789ABCDEF0123456789ABCDEF";
const std::string AppKeyHex = "FEDCBA9876543210FEDCBA9876543210";
// A key that fits neither setting, used to make an authentication fail.
const std::string OtherKeyHex = "00112233445566778899AABBCCDDEEFF";

// Version 1, status 2 (blacklisted), customs id 12345 (0x3039), twelve zeros.
const std::string InfoHex =
    "01"
    "02"
    "3930" +
    zerosHex(12);
// Newest: exit at 2024-03-15T10:20:30, counter 42, device "DEV-0001", location "GATE-7".
const std::string NewestHex =
    "01"
    "6F448F52"
    "2A000000" +
    textHex("DEV-0001", 11) + textHex("GATE-7", 11) + "00";
// Older: entry (type 0) at 2024-03-15T08:00:00, counter 41, location "GATE-3".
const std::string OlderHex =
    "00"
    "6F440040"
    "29000000" +
    textHex("DEV-0001", 11) + textHex("GATE-3", 11) + "00";

// The application as a card image: file 0 the information, file 1 the counter, file 2 the log in
// records of 32 bytes (1 type, 4 time, 4 counter, 11 device, 11 location, 1 zero). Records stand
// oldest first, the reverse of the order they are read in. Numbers are stored low byte first: the
// time 6F448F52 is the date 0x446F (34 << 9 | 3 << 5 | 15, years from 1990) and the time 0x528F
// (10 << 11 | 20 << 5 | 15, seconds halved).
Json tvlmApplication(const std::string& info = InfoHex, uint32_t counter = 42,
                     std::vector<std::string> records = {OlderHex, NewestHex},
                     const std::string& key = AppKeyHex) {
  return Json{{"keySettings", 0x09u},
              {"keySettings2", 0x01u},
              {"keys", {CardsTest::key(key)}},
              {"files",
               {{"0", CardsTest::dataFile(0, 0x0000, info, 0)},
                {"1", CardsTest::valueFile(0xFF00, counter, 0, 0xFFFFFF, 0)},
                {"2", CardsTest::cyclicFile(0x0000, 32, 32, std::move(records), 0)}}}};
}
// The default argument is built anew at each call, so a test may change its image without touching
// another's.
Json tvlmCard(Json app = tvlmApplication()) {
  return CardsTest::cardImage(MasterKeyHex, 0x0B, {{Aid, std::move(app)}});
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can give.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Readers here get no SAM: both keys come from the clear key settings, so these must be set before
// a reader authenticates.
class TVLMv1Card : public VeltroRig {
 protected:
  void SetUp() override {
    TVLMv1::cardMasterKey().set(MasterKeyHex);
    TVLMv1::applicationKey().set(AppKeyHex);
  }
  // The settings outlive the fixture, so both are reset here; otherwise a key changed by one test,
  // such as OtherKeyHex, would reach the next.
  void TearDown() override {
    TVLMv1::cardMasterKey().set(zerosHex(16));
    TVLMv1::applicationKey().set(zerosHex(16));
  }
  // The journals are cleared after the reader is built, so the counts begin with its first
  // operation. Making a second reader in a test also wipes what the first one sent.
  std::shared_ptr<TVLMv1::CardReader> makeReader() {
    auto reader = std::make_shared<TVLMv1::CardReader>(m_tag, RFID::CardReaderFactory::Sams{});
    clearJournals();
    return reader;
  }
  // How often a command code was sent since the journals were last cleared. The codes used below
  // are the DESFire ones: 0x3D writes data, 0x0C credits, 0xDC debits, 0x3B writes a record, 0xC7
  // commits.
  size_t count(uint8_t code) const {
    const std::vector<uint8_t> codes = commandCodes();
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
  }
  // Text and keys are both lowered first, so a key printed in either case is found.
  void expectNoKeyInLog(TestSupport::LogCapture& log) {
    for (const std::string& key : {MasterKeyHex, AppKeyHex})
      EXPECT_EQ(lower(log.text()).find(lower(key)), std::string::npos);
  }
};

// ---- Reading ----

TEST_F(TVLMv1Card, ReadsTheInformationTheCounterAndTheRecordsThereAre) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  TestSupport::LogCapture log;
  // Five usage entries are asked for while the card holds two: the record then has _size 2 and no
  // third entry, and the read does not fail.
  auto card = reader->read(5, 3);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  // Every value is compared as its text. Entry 0 is the newest, which is the last record of the
  // image, and the customs id bytes 39 30 read as 0x3039 = 12345.
  const std::map<std::string, std::string> expected{
      {"info/version", "1"},
      {"info/status", "blacklisted"},
      {"info/customsId", "12345"},
      {"usageCounter", "42"},
      {"usageLog/_size", "2"},
      {"usageLog/0/type", "exit"},
      {"usageLog/0/timestamp", "2024-03-15T10:20:30"},
      {"usageLog/0/usageCounter", "42"},
      {"usageLog/0/deviceId", "DEV-0001"},
      {"usageLog/0/locationId", "GATE-7"},
      {"usageLog/1/type", "entry"},
      {"usageLog/1/timestamp", "2024-03-15T08:00:00"},
      {"usageLog/1/usageCounter", "41"},
      {"usageLog/1/locationId", "GATE-3"},
  };
  for (const auto& [key, text] : expected) EXPECT_EQ(d.get(key).toString(), text) << key;
  EXPECT_FALSE(d.exists("usageLog/2/type"));
  EXPECT_FALSE(d.exists("topupLog/_size"));
  EXPECT_EQ(card->name(), "TVLMv1");
  EXPECT_NE(log.text().find("Reading Card (usageLogs=5)"), std::string::npos);
  expectNoKeyInLog(log);
}

TEST(TVLMv1Codes, TextsBothWays) {
  // Codes without a text of their own, such as 3 and 255, read as "available", the text of code 0.
  const std::vector<std::pair<unsigned, std::string>> status{
      {0, "available"}, {1, "active"}, {2, "blacklisted"}, {3, "available"}, {255, "available"}};
  for (const auto& [code, text] : status) EXPECT_EQ(TVLMv1::CardReader::statusToStr(code), text) << code;
  // Matching is exact: other case, an empty text and a digit all give 0. The function cannot tell
  // an unknown text from "available", so a write has to check the text separately.
  const std::vector<std::pair<std::string, unsigned>> statusCodes{
      {"active", 1}, {"blacklisted", 2}, {"available", 0}, {"ACTIVE", 0}, {"", 0}, {"1", 0}};
  for (const auto& [text, code] : statusCodes)
    EXPECT_EQ(TVLMv1::CardReader::statusFromStr(text), code) << text;
  // Only 0 is "entry"; every other code tried reads as "exit".
  const std::vector<std::pair<unsigned, std::string>> types{
      {0, "entry"}, {1, "exit"}, {2, "exit"}, {255, "exit"}};
  for (const auto& [code, text] : types) EXPECT_EQ(TVLMv1::CardReader::typeToStr(code), text) << code;
  const std::vector<std::pair<std::string, unsigned>> typeCodes{
      {"exit", 1}, {"entry", 0}, {"EXIT", 0}, {"1", 0}};
  for (const auto& [text, code] : typeCodes) EXPECT_EQ(TVLMv1::CardReader::typeFromStr(text), code) << text;
}

TEST_F(TVLMv1Card, UnknownCardCodesReadAsTheirDefaultTexts) {
  // A full record of 32 bytes with type 2: 1 + 4 + 4 bytes, then 23 zeros for both texts and the
  // last byte.
  const std::string record =
      "02"
      "6F448F52"
      "2A000000" +
      zerosHex(23);
  // Status 3 is likewise a code with no text of its own; the file keeps its 16 bytes.
  placeCard(
      tvlmCard(tvlmApplication("01"
                               "03"
                               "0000" +
                                   zerosHex(12),
                               0, {record})));
  auto card = makeReader()->read(1, 0);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->data().get("info/status").toString(), "available");
  EXPECT_EQ(card->data().get("usageLog/0/type").toString(), "exit");
}

// ---- Writing ----

TEST_F(TVLMv1Card, TheInformationFileIsSentOnlyWhenItChanged) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  // One field differs from the card, status 2 becoming 0; version and customs id must come through
  // the write unchanged.
  data.set("info/status", Variant("available"));  // stored 0
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(filesWritten(), std::vector<unsigned>{0});
  EXPECT_EQ(fileHex(Aid, 0),
            "01"
            "00"
            "3930" +
                zerosHex(12));
  EXPECT_EQ(count(0x0C) + count(0xDC), 0u);  // the counter is unchanged

  // The same data again: nothing is sent but the select and the commit.
  clearJournals();
  // The comparison must now be with the card as the first write left it, not as it was read:
  // against the old status 2 the file would be sent again.
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_TRUE(filesWritten().empty());
  // 0x0A, 0x1A and 0xAA are the DESFire authentication commands; a repeated write on the same
  // reader sends none of them.
  EXPECT_EQ(count(0x0A) + count(0x1A) + count(0xAA), 0u);
}

TEST_F(TVLMv1Card, AStatusTheCardHasNoCodeForIsRefusedNotStoredAsAvailable) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.set("info/status", Variant("retired"));
  clearJournals();
  // statusFromStr gives 0 for "retired", so without a check of the text the blacklisted card would
  // silently become "available".
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(),
            "write: Invalid value of info/status: the card cannot hold retired; nothing was written");
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(fileHex(Aid, 0), InfoHex);
}

TEST_F(TVLMv1Card, AStatusWithNoCodeIsRefusedAlsoWhereItWouldEncodeAsTheCardsOwn) {
  // The card shows "available", the code a status without one would be stored as: the bytes
  // would not change, yet the card would not hold what was given.
  const std::string available = "01" "00" "3930" + zerosHex(12);
  // Status byte 0 is on the card already, so comparing encoded bytes alone would find no change
  // and report "suspended" as written.
  placeCard(tvlmCard(tvlmApplication(available)));
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->data()["info/status"].toString(), "available");
  VariantMap data = card->data();
  data.set("info/status", Variant("suspended"));
  clearJournals();
  EXPECT_FALSE(reader->write(data));
  EXPECT_NE(reader->error().what().find("info/status"), std::string::npos) << reader->error().what();
  // No command that changes the card is sent, and no commit either.
  for (const uint8_t changing : {0x3D, 0x0C, 0xDC, 0x3B, 0xC7}) EXPECT_EQ(count(changing), 0u) << int(changing);
  EXPECT_EQ(fileHex(Aid, 0), available);

  // Given back as read, the record is still written.
  ASSERT_TRUE(reader->write(card->data())) << reader->error().what();
  EXPECT_TRUE(filesWritten().empty());
}

// The usage counter counts up: it is credited by the difference; given behind the card's value
// (42), the data were read before the card counted more, and nothing is sent.
TEST_F(TVLMv1Card, TheCounterMovesUpByTheDifferenceAndNeverBack) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  // 45 - 42 = 3 is credited in one command; a value file is moved by amounts, not set to a value.
  data.set("usageCounter", Variant(45u));
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(count(0x0C), 1u);
  EXPECT_EQ(count(0xDC), 0u);
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["1"]["value"], 45u);

  // The card now holds 45, so 40 is behind it. The refusal comes before any command that changes
  // the card, and the counter is not debited back to 40.
  data.set("usageCounter", Variant(40u));
  clearJournals();
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(),
            "writeUsageCounter: usageCounter: the card changed since it was read: read it again");
  for (const uint8_t changing : {0x3D, 0x0C, 0xDC, 0x3B, 0xC7}) EXPECT_EQ(count(changing), 0u) << int(changing);
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["1"]["value"], 45u);
}

TEST_F(TVLMv1Card, LogRecordsAreAppendedOneTransactionEachWithTheirFieldsCut) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  // Entries are appended in index order, so entry 1 goes in last and becomes the newest. The card
  // was read without its log, so both are new to it.
  data.set("usageLog/_size", Variant(2u));
  data.set("usageLog/0/type", Variant("exit"));
  data.set("usageLog/0/timestamp", Variant("2024-05-06T07:08:31"));  // odd seconds: kept in steps of two
  data.set("usageLog/0/usageCounter", Variant(43u));
  data.set("usageLog/0/deviceId", Variant("DEVICE-123456789"));  // 16 bytes: cut to 11
  data.set("usageLog/0/locationId", Variant("G1"));
  data.set("usageLog/1/type", Variant("sideways"));  // any other text stores 0
  data.set("usageLog/1/timestamp", Variant("2024-05-06T07:09:00"));
  data.set("usageLog/1/usageCounter", Variant(44u));
  data.set("usageLog/1/deviceId", Variant("D2"));
  data.set("usageLog/1/locationId", Variant("G2"));
  data.set("usageCounter", Variant(44u));  // two passages counted
  clearJournals();
  TestSupport::LogCapture log;
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  // DESFire adds at most one new record to a file in a transaction, so a second record written
  // without a commit between would go into the first one's place.
  EXPECT_EQ(count(0x3B), 2u);
  EXPECT_EQ(count(0xC7), 2u);  // one between the records, one at the end
  expectNoKeyInLog(log);

  const Json records = cardState()["applications"][Aid]["files"]["2"]["records"];
  // The two records the card held stay at 0 and 1, and the new ones follow as 2 and 3.
  ASSERT_EQ(records.size(), 4u);
  // 2024-05-06 = (34 << 9 | 5 << 5 | 6) = 0x44A6; 07:08:30 = (7 << 11 | 8 << 5 | 15) = 0x390F.
  EXPECT_EQ(records[2],
            "01"
            "A6440F39"
            "2B000000" +
                textHex("DEVICE-1234", 11) + textHex("G1", 11) + "00");
  // 07:09:00 = (7 << 11 | 9 << 5) = 0x3920, stored as 20 39; the counter 44 is 0x2C, and
  // "sideways" is stored as type 0.
  EXPECT_EQ(records[3],
            "00"
            "A6442039"
            "2C000000" +
                textHex("D2", 11) + textHex("G2", 11) + "00");

  // Read back newest first, the two entries change places: the one given as 0 is now entry 1, its
  // seconds 31 read as 30 and its device cut, and "sideways" at 0 reads as "entry".
  auto again = makeReader()->read(5, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get("usageLog/_size").toString(), "4");
  EXPECT_EQ(again->data().get("usageLog/1/timestamp").toString(), "2024-05-06T07:08:30");
  EXPECT_EQ(again->data().get("usageLog/1/deviceId").toString(), "DEVICE-1234");
  EXPECT_EQ(again->data().get("usageLog/0/type").toString(), "entry");
}

TEST_F(TVLMv1Card, AMissingFieldFailsItsWriterAndAnUnreadableCardFailsTheWrite) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  ASSERT_TRUE(reader->read(0, 0));
  VariantMap data;
  // Version alone is enough to start the information writer, which then needs the status too. It
  // fails before the file is touched, not filling the gap from the card.
  data.set("info/version", Variant(2u));
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(), "writeCardInfo: Key not found: info/status");
  EXPECT_EQ(fileHex(Aid, 0), InfoHex);

  TVLMv1::applicationKey().set(OtherKeyHex);
  auto refused = makeReader();
  // Even a write with no data authenticates, so a wrong application key shows up as an error and
  // not as a write with nothing to do.
  EXPECT_FALSE(refused->write(VariantMap()));
  EXPECT_EQ(refused->error().what().rfind("authenticate: ", 0), 0u) << refused->error().what();
  EXPECT_TRUE(filesWritten().empty());
}

TEST_F(TVLMv1Card, LogEntriesTheCardHoldsAreNotAppendedAgain) {
  placeCard(tvlmCard());
  auto reader = makeReader();
  // The log is read here so that the data carry both records, as a caller writing back a whole
  // record would give them.
  auto card = reader->read(5, 0);
  ASSERT_TRUE(card);
  // Read with its records and written back with one field changed.
  VariantMap data = card->data();
  data.set("info/version", Variant(2u));
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(count(0x3B), 0u);
  // The record read, written back by a reader that has not read the card.
  auto fresh = makeReader();
  ASSERT_TRUE(fresh->write(card->data())) << fresh->error().what();
  EXPECT_EQ(count(0x3B), 0u);
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["2"]["records"].size(), 2u);
  // The record first read still has version 1, so this write turns the version 2 of the write
  // before back into the original bytes.
  EXPECT_EQ(fileHex(Aid, 0), InfoHex);
}

TEST_F(TVLMv1Card, ARefusedLogEntryLeavesTheInformationFileAsItWas) {
  // The information file is a standard data file: what is sent to it stays at once.
  placeCard(tvlmCard());
  auto reader = makeReader();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  // A valid change beside the bad entry: were the file sent before the log entry is checked,
  // version 2 would stay on the card although the write failed, as no abort takes back a standard
  // file.
  data.set("info/version", Variant(2u));
  data.set("usageLog/_size", Variant(1u));
  data.set("usageLog/0/type", Variant("exit"));
  // A number in place of a text; the error has to name this field.
  data.set("usageLog/0/timestamp", Variant(5u));  // not a date and time text
  data.set("usageLog/0/usageCounter", Variant(43u));
  data.set("usageLog/0/deviceId", Variant("D1"));
  data.set("usageLog/0/locationId", Variant("G1"));
  clearJournals();
  EXPECT_FALSE(reader->write(data));
  EXPECT_NE(reader->error().what().find("usageLog/0/timestamp"), std::string::npos) << reader->error().what();
  EXPECT_TRUE(filesWritten().empty());
  EXPECT_EQ(fileHex(Aid, 0), InfoHex);
}

// ---- Create ----

TEST_F(TVLMv1Card, CreateOnANewCardSetsTheMasterKeyAndBuildsTheApplication) {
  placeCard();
  auto reader = makeReader();
  TestSupport::LogCapture log;
  // On a blank card, create has to set the master key itself as well as build the application; the
  // warning about formatting belongs to the other path.
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_NE(log.text().find("New card detected. Writing card master settings."), std::string::npos);
  expectNoKeyInLog(log);
  const Json state = cardState();
  EXPECT_EQ(state["picc"]["keys"][0]["value"], MasterKeyHex);
  EXPECT_EQ(state["picc"]["keySettings"], 0x0Bu);
  const Json app = state["applications"][Aid];
  ASSERT_EQ(app["keys"].size(), 1u);
  EXPECT_EQ(app["keys"][0]["value"], AppKeyHex);
  // The whole file entry is compared, so type, access and length are pinned along with the 16 zero
  // bytes.
  EXPECT_EQ(app["files"]["0"], CardsTest::dataFile(0, 0x0000, zerosHex(16), 0));
  EXPECT_EQ(app["files"]["1"]["access"], 0xFF00u);
  EXPECT_EQ(app["files"]["1"]["upper"], 0xFFFFFFu);
  EXPECT_EQ(app["files"]["1"]["value"], 0u);
  EXPECT_EQ(app["files"]["1"]["commSet"], 0u);
  EXPECT_EQ(app["files"]["2"]["recordSize"], 32u);
  EXPECT_EQ(app["files"]["2"]["maxRecords"], 32u);
  EXPECT_EQ(app["files"]["2"]["access"], 0x0000u);
  // The card returned already shows the empty state: status byte 0 as "available", and a log size
  // of 0 rather than no log.
  EXPECT_EQ(card->data().get("info/status").toString(), "available");
  EXPECT_EQ(card->data().get("usageLog/_size").toString(), "0");
}

TEST_F(TVLMv1Card, CreateOnAnInitialisedCardFormatsItWithTheMasterKey) {
  Json image = tvlmCard();
  // A second application shows that the whole card is formatted, not just the layout's own
  // application replaced.
  image["applications"]["112233"] = tvlmApplication();
  placeCard(image);
  auto reader = makeReader();
  TestSupport::LogCapture log;
  auto card = reader->create(false);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_NE(log.text().find("WARN: Card already initialized. Formatting card."), std::string::npos);
  EXPECT_EQ(applications(), std::vector<std::string>{Aid});
  EXPECT_EQ(fileHex(Aid, 0), zerosHex(16));
  // The image held 42, so 0 shows that the value file was made anew.
  EXPECT_EQ(card->data().get("usageCounter").toString(), "0");
}

TEST_F(TVLMv1Card, CreateOnACardThatTakesNeitherKeyFailsAndLeavesItAlone) {
  // The card's master key is neither a new card's nor the configured one, so create can
  // authenticate with neither.
  placeCard(CardsTest::cardImage(OtherKeyHex, 0x0B, {{Aid, tvlmApplication()}}));
  const Json before = cardState();
  auto reader = makeReader();
  TestSupport::LogCapture log;
  EXPECT_FALSE(reader->create(false));
  // The warning is logged before the authentication that fails, so finding it in a log does not
  // prove the card was formatted.
  EXPECT_NE(log.text().find("WARN: Card already initialized. Formatting card."), std::string::npos);
  EXPECT_EQ(reader->error().what().rfind("authenticate: ", 0), 0u);
  EXPECT_EQ(cardState(), before);
}

// ---- Keys ----

TEST_F(TVLMv1Card, KeySettingsAreThirtyTwoHexDigitsNeverEchoedAndPrintedMasked) {
  // Too short, too long, and the right length with one character that is no hex digit.
  for (const std::string& bad : {std::string("0123"), AppKeyHex + "00", std::string(31, 'A') + "G"}) {
    try {
      TVLMv1::applicationKey().set(bad);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message names the setting but must not repeat the value, since a mistyped key may be
      // nearly the real one.
      EXPECT_EQ(std::string(e.what()).find(bad), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("tvlmApplicationKey"), std::string::npos);
    }
  }
  EXPECT_EQ(TVLMv1::applicationKey().get(), fromHex(AppKeyHex));  // unchanged by the refusals
  // Lower case digits are accepted and give the same bytes.
  TVLMv1::applicationKey().set(lower(OtherKeyHex));
  EXPECT_EQ(TVLMv1::applicationKey().get(), fromHex(OtherKeyHex));
  // Called on the class and not on a setting, so the printed text cannot depend on a key or its
  // length.
  EXPECT_EQ(RFID::ClearKeySetting::printable(), "********");
  // Under their own names the settings are secrets of every printed configuration.
  for (const RFID::ClearKeySetting* setting : {&TVLMv1::cardMasterKey(), &TVLMv1::applicationKey()}) {
    const nlohmann::json section{{setting->name(), AppKeyHex}};
    // Masking goes by the setting's name, so a renamed setting has to stay known to maskedSecrets
    // or its key would be printed.
    EXPECT_EQ(RFID::maskedSecrets(section)[setting->name()], "********") << setting->name();
  }
}

TEST_F(TVLMv1Card, TheAllZeroKeyWorksWithAWarning) {
  TVLMv1::applicationKey().set(zerosHex(16));
  // The card carries the same key as the setting, so the read succeeds and the warning is the only
  // difference.
  placeCard(tvlmCard(tvlmApplication(InfoHex, 42, {}, zerosHex(16))));
  auto reader = makeReader();
  TestSupport::LogCapture log;
  ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
  EXPECT_NE(log.text().find("WARN: tvlmApplicationKey is the all-zero key"), std::string::npos) << log.text();
}

TEST_F(TVLMv1Card, TheFactoryMakesItForItsNameWithoutASam) {
  // Registration must come first, as the factory finds a layout by its registered name.
  TVLMv1::registerLayout();
  placeCard(tvlmCard());
  auto reader = RFID::CardReaderFactory::createFromTemplateName("TVLMv1", m_tag, {}, 0x123456);
  // The cast checks the type made, and the read below shows that this reader works with an empty
  // SAM list.
  ASSERT_TRUE(std::dynamic_pointer_cast<TVLMv1::CardReader>(reader));
  EXPECT_TRUE(reader->read(0, 0)) << reader->error().what();
}

}  // namespace TVLMv1_test
}  // namespace
}  // namespace VeltroTest
