// The maker's third-generation DESFire card against the card and SAM models: a hand-written
// image read field by field, the flags that gate reads and writes, product type and value
// unit sharing a byte, the account token, daily capping, the serial number file created on
// first use, and personalisation with a round trip.

#include <gtest/gtest.h>

#include "Korvel/Cards/OrvoDESv4/CardReader.h"
#include "MakerCardRig.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace OrvoDESv4_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

// Also the key under which cardState() lists the application, so the checks on its files depend on
// this exact text.
const std::string Aid = "A9C004";

// State: status 1, 2024-03-15T10:20:30Z, device type 7, device 0x1234, flags: purse,
// product 0, personalised, account token; passenger type 1, passenger type expires
// 2025-06-30; four zero bytes.
const std::string StateHex = "016F448F52073412A301DE4600000000";
// Info: version 1, issuer 0x0102, issued 2023-01-02T03:04:06Z, carrier 0x0A0B, born
// 1985-07-20, passenger 0x01020304.
const std::string InfoHex = "010201224283180B0A5705A004030201";
// Product 0: type 2 counted in minutes (0x12), product 0x0321, status 1, issued
// 2024-01-01T00:00:00Z, activated 2024-01-02T08:00:00Z, 20 at first, 17 left.
const std::string ProductHex = "12210301214400002244004014001100";
// Sixteen different bytes, so a reversed or shifted token would show. They sit on the card in
// reading order, unlike the numbers above, which go low byte first, and they read back as
// lower-case hex.
const std::string TokenHex = "0102030405060708090A0B0C0D0E0F10";
// Trips capping: 2024-03-15, zone 1 twice, zone 3 four times; the rest zero.
const std::string CappingHex = "6F440100020003000400" + std::string(28, '0');
// "SN-000123" and nine zero bytes.
const std::string SerialHex = "534E2D303030313233" + std::string(18, '0');
// 32 hex digits are 16 bytes, the size of a product file. It fills the second and third products,
// whose flags are clear in StateHex.
const std::string Zero16(32, '0');

// With its defaults this is the card that expectedRead() describes, so a change to one needs the
// same change in the other. State is file 0, info 1, the products 2 to 4, the action counter 5,
// the balance 8, the transaction counter 9, the token 12, the two cappings 13 and 14, and the
// serial number 15.
Json card(const std::string& stateHex = StateHex, bool withSerialFile = true) {
  Json files{{"0", dataFile(1, 0x1120, stateHex)},
             {"1", dataFile(0, 0x1220, InfoHex)},
             {"2", dataFile(1, 0x1120, ProductHex)},
             {"3", dataFile(1, 0x1120, Zero16)},
             {"4", dataFile(1, 0x1120, Zero16)},
             {"5", valueFile(0x2210, 3, 0, 0x7FFFFFFF)},
             {"8", valueFile(0x1120, 500, 0, 0x7FFFFFFF)},
             {"9", valueFile(0x1FF0, 0xFFF0, 0, 0xFFFF)},
             {"10", cyclicFile(0x1120, 32, 10, {})},
             {"11", cyclicFile(0x1120, 32, 10, {})},
             {"12", dataFile(0, 0x1220, TokenHex)},
             {"13", dataFile(1, 0x1120, CappingHex)},
             {"14", dataFile(1, 0x1120, std::string(48, '0'))}};
  // Left out, the card reads with a null "sn", and the first write that brings a serial number has
  // to create the file.
  if (withSerialFile) files["15"] = dataFile(0, 0x1220, SerialHex);
  return makerCard(Aid, files);
}

// Both what a read of card() must give and what the personalisation test writes to a new card.
// Numbers are the image's bytes taken low byte first: 34 12 is 0x1234, or 4660, and 21 03 is
// 0x0321, or 801. Dates count years from 1990, so the untouched capping file, all zeros, reads as
// 1990-01-01 and not as an empty date. It is built once and shared, so a test that changes values
// works on a copy.
const VariantMap& expectedRead() {
  static const VariantMap data = [] {
    VariantMap d = fromJson(nlohmann::json::parse(R"({
      "state": {"status": 1, "statusTimestamp": "2024-03-15T10:20:30Z", "statusDeviceType": 7,
                "statusDeviceId": 4660, "passengerType": 1, "passengerTypeExpiryDate": "2025-06-30",
                "flags": {"hasEPurse": true, "hasProduct0": true, "hasProduct1": false, "hasProduct2": false,
                          "personalized": true, "employee": false, "hasAbt": true}},
      "info": {"version": 1, "issuerId": 258, "issueTimestamp": "2023-01-02T03:04:06Z", "carrierId": 2571,
               "passengerBirthDate": "1985-07-20", "passengerId": 16909060},
      "product0": {"productType": 2, "valueUnit": "minutes", "productId": 801, "status": 1,
                   "issueTimestamp": "2024-01-01T00:00:00Z", "activationTimestamp": "2024-01-02T08:00:00Z",
                   "initialValue": 20, "remainingValue": 17},
      "actionCounter": 3, "balance": 500, "transactionCounter": 65520,
      "accountToken": "0102030405060708090a0b0c0d0e0f10",
      "capping-trips": {"date": "2024-03-15", "zone0Id": 1, "zone0Count": 2, "zone1Id": 3, "zone1Count": 4,
                        "zone2Id": 0, "zone2Count": 0, "zone3Id": 0, "zone3Count": 0, "zone4Id": 0, "zone4Count": 0},
      "capping-epurse": {"date": "1990-01-01", "zone0Id": 0, "zone0Count": 0, "zone1Id": 0, "zone1Count": 0,
                         "zone2Id": 0, "zone2Count": 0, "zone3Id": 0, "zone3Count": 0, "zone4Id": 0, "zone4Count": 0},
      "sn": "SN-000123"
    })"));
    // A product whose flag is clear is still present in the result, as an empty group. Without
    // these two keys the comparison of the whole map would fail.
    d[std::string("product1")] = Variant("{}", Variant::Map);
    d[std::string("product2")] = Variant("{}", Variant::Map);
    return d;
  }();
  return data;
}

class OrvoDESv4Card : public MakerReaderRig<OrvoDESv4::CardReader> {};

// Comparing the complete JSON also catches a key too many, which checks field by field would miss.
TEST_F(OrvoDESv4Card, ReadsEveryFileOfAHandWrittenCard) {
  placeCard(card());
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read) << reader->error().what();
  EXPECT_EQ(read->data().toJson(), expectedRead().toJson());
}

// Only the ninth byte of the state differs from StateHex, 00 in place of A3. The product, balance
// and token files keep their contents, so the empty groups can come only from the flags.
TEST_F(OrvoDESv4Card, FlagsAllClearGiveEmptyGroups) {
  placeCard(
      card("016F448F52073412"
           "00"
           "01DE4600000000"));
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read) << reader->error().what();
  const nlohmann::json json = read->data().toJson();
  // The balance is a number and the token a string when their flags are set, but both become empty
  // objects here, so a caller has to expect either kind.
  for (const char* empty : {"product0", "product1", "product2", "balance", "accountToken"})
    EXPECT_EQ(json[empty], nlohmann::json::object()) << empty;
  // No flag governs the action counter, so it is read even now.
  EXPECT_EQ(json["actionCounter"], 3);
}

// Each case edits the map just read, writes it, then looks at one file and, where given, the log.
// A case that fails must set error, since the checks search for it without testing for null. Type
// 18 shows why a range matters: it is 0x12, the very byte of type 2 in minutes. The balance of
// 0x80000000 is one above the limit of file 8 and comes with the purse flag off, and the range
// error is the one reported.
TEST_F(OrvoDESv4Card, WriteCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Variant>> changes;
    std::vector<std::string> removed;
    bool succeeds;
    int file;                     // checked afterwards, -1 none
    std::string fileHex;          // its bytes
    const char* logText;          // expected in the log, or null
    const char* error = nullptr;  // of a write that fails
  } cases[] = {
      // Four bits and three units: anything else would read back as another value.
      {"a type above 15 is refused, naming it",
       {{"product0/productType", Variant(18u)}},
       {},
       false,
       2,
       ProductHex,
       nullptr,
       "Invalid value of product0/productType"},
      {"a unit other than trips, minutes and days is refused, naming it",
       {{"product0/productType", Variant(2u)}, {"product0/valueUnit", Variant("weeks")}},
       {},
       false,
       2,
       ProductHex,
       nullptr,
       "Invalid value of product0/valueUnit"},
      {"type 2 in days is stored as 0x22",
       {{"product0/productType", Variant(2u)}, {"product0/valueUnit", Variant("days")}},
       {},
       true,
       2,
       "22" + ProductHex.substr(2),
       nullptr},
      {"a token of eight digits is filled with zero bytes",
       {{"accountToken", Variant("a1b2c3d4")}},
       {},
       true,
       12,
       "A1B2C3D4" + std::string(24, '0'),
       nullptr},
      {"a capping with dailySince is left alone",
       {{"capping-trips/dailySince", Variant("2024-03-01")}, {"capping-trips/zone0Count", Variant(9u)}},
       {},
       true,
       13,
       CappingHex,
       "Invalid data format in 'capping-trips'. Skipping writing."},
      {"a product whose flag is clear is not written",
       {{"state/flags/hasProduct0", Variant(false)}},
       {},
       true,
       2,
       ProductHex,
       nullptr},
      // A change the flags keep from the card is refused, never dropped.
      {"a product changed with its flag cleared is refused, naming it",
       {{"state/flags/hasProduct0", Variant(false)}, {"product0/remainingValue", Variant(1u)}},
       {},
       false,
       2,
       ProductHex,
       nullptr,
       "product0/remainingValue: state/flags/hasProduct0 is off"},
      {"a balance given with the purse flag cleared is refused, naming it",
       {{"state/flags/hasEPurse", Variant(false)}, {"balance", Variant(800u)}},
       {},
       false,
       0,
       StateHex,
       nullptr,
       "balance: state/flags/hasEPurse is off"},
      {"a balance beyond the file's limit is refused, naming it",
       {{"state/flags/hasEPurse", Variant(false)}, {"balance", Variant(0x80000000u)}},
       {},
       false,
       0,
       StateHex,
       nullptr,
       "Invalid value of balance"},
      {"a missing flag fails before anything is sent",
       {{"state/status", Variant(9u)}},
       {"state/flags/hasAbt"},
       false,
       0,
       StateHex,
       nullptr,
       "write: Key not found: state/flags/hasAbt"},
  };
  // A new card and reader for each case, so a write that succeeds cannot change the starting point
  // of the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    placeCard(card());
    auto reader = makeReader();
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read);
    VariantMap data = read->data();
    for (const auto& [k, v] : c.changes) data.set(k, v);
    for (const auto& k : c.removed) data.erase(k);
    // Capture starts and the journals are emptied after the read, so the checks below see what the
    // write did and nothing of the read before it.
    TestSupport::LogCapture log;
    clearJournals();
    EXPECT_EQ(static_cast<bool>(reader->write(data)), c.succeeds) << reader->error().what();
    if (!c.succeeds) {
      // A search rather than an exact match, since the error may carry more text around the part
      // that names the key.
      EXPECT_NE(reader->error().what().find(c.error), std::string::npos) << reader->error().what();
      // Refused before the card is asked to change anything.
      for (const uint8_t code : {0x3D, 0x0C, 0xDC, 0x3B, 0xC7}) EXPECT_FALSE(sent(code)) << int(code);
      // A missing key is found before the card is asked anything.
      if (std::string(c.error).find("Key not found") != std::string::npos) {
        EXPECT_EQ(cardExchanges(), 0u);
      }
    }
    if (c.file >= 0) {
      // Checked after refusals as well as successes: a refused write must leave the bytes as they
      // were. The comparison is by text, and the expected hex is in upper case.
      EXPECT_EQ(fileHex(Aid, c.file), c.fileHex);
    }
    if (c.logText) {
      EXPECT_NE(log.text().find(c.logText), std::string::npos);
    }
  }
}

// The map comes from one reader and is written by another that holds no earlier read, so the limit
// of the balance file has to come from the card during the write itself.
TEST_F(OrvoDESv4Card, AReaderThatHasNotReadTheCardChecksTheValuesAgainstTheCardItReadsFirst) {
  placeCard(card());
  auto read = makeReader()->read(0, 0);
  ASSERT_TRUE(read);
  VariantMap data = read->data();
  data.set("balance", Variant(0x80000000u));
  auto fresh = makeReader();
  clearJournals();
  EXPECT_FALSE(fresh->write(data));
  EXPECT_NE(fresh->error().what().find("Invalid value of balance"), std::string::npos) << fresh->error().what();
  for (const uint8_t code : {0x3D, 0x0C, 0xDC, 0x3B, 0xC7}) EXPECT_FALSE(sent(code)) << int(code);

  // The record as read, with a balance the file takes, is written.
  data.set("balance", Variant(700u));
  // Again a reader without a read of its own, so the accepted write, from 500 to 700, takes the
  // same path as the refused one.
  auto another = makeReader();
  ASSERT_TRUE(another->write(data)) << another->error().what();
  // A third reader fetches the balance, which proves the card holds it and not just the reader
  // that wrote it.
  EXPECT_EQ(makeReader()->read(0, 0)->data().get("balance").toUInt(), 700u);
}

// Two writes with one map: first with the null serial number as read, which must not create the
// file, then with a real one, which must.
TEST_F(OrvoDESv4Card, TheSerialNumberFileIsCreatedOnTheFirstWrite) {
  placeCard(card(StateHex, false));
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read) << reader->error().what();
  EXPECT_TRUE(read->data().get("sn").isNull());
  VariantMap data = read->data();
  // Written back as read, the missing serial number is no change.
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  // Files are keyed by their number as text, hence "15" here.
  EXPECT_FALSE(cardState()["applications"][Aid]["files"].contains("15"));
  data.set("sn", Variant("SN-000123"));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  // Nine characters were given and the file holds 18 bytes, the rest filled with zeros.
  EXPECT_EQ(fileHex(Aid, 15), SerialHex);
  // DESFire access rights name, from the high digit down, the keys for read, write, read and
  // write, and change. 0x1220 is therefore read with key 1 and written with key 2.
  EXPECT_EQ(fileState(Aid, 15)["access"], 0x1220);
  // Communication setting 3 is fully enciphered in DESFire.
  EXPECT_EQ(fileState(Aid, 15)["commSet"], 3);
}

// Runs the whole life of a card: create, write the expected record, compare the files with the
// hand-written bytes, then read it through a separate reader.
TEST_F(OrvoDESv4Card, ANewCardIsPersonalisedWrittenByteForByteAndReadBack) {
  placeCard();
  auto reader = makeReader();
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_EQ(created->data().get("state/status"), Variant(0u));
  // The transaction counter starts at its upper limit, 0xFFFF.
  EXPECT_EQ(created->data().get("transactionCounter"), Variant(65535u));
  // As many files as card() lists with the serial number file included.
  EXPECT_EQ(cardState()["applications"][Aid]["files"].size(), 14u);

  VariantMap data = expectedRead();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileHex(Aid, 0), StateHex);
  EXPECT_EQ(fileHex(Aid, 1), InfoHex);
  EXPECT_EQ(fileHex(Aid, 2), ProductHex);
  EXPECT_EQ(fileHex(Aid, 12), TokenHex);
  EXPECT_EQ(fileHex(Aid, 13), CappingHex);
  EXPECT_EQ(fileHex(Aid, 15), SerialHex);
  EXPECT_EQ(fileState(Aid, 5)["value"], 3);
  EXPECT_EQ(fileState(Aid, 8)["value"], 500);

  // A reader with its own SAM shares no record with the one that wrote, so what it returns comes
  // from the card.
  auto again = std::make_shared<OrvoDESv4::CardReader>(m_tag, insertMakerSam(1), 0);
  auto back = again->read(0, 0);
  ASSERT_TRUE(back) << again->error().what();
  // This covers the transaction counter too: 65535 after creation and 65520 here, so the write has
  // taken it down by 15.
  EXPECT_EQ(back->data().toJson(), expectedRead().toJson());
}

}  // namespace OrvoDESv4_test
}  // namespace
}  // namespace CardsTest

namespace CardsTest {
namespace {
namespace OrvoDESv4_test {

// Values equal to those last read are not sent again, yet the transaction is still committed. The
// exact list also rules out a new authentication or read before the commit.
TEST_F(OrvoDESv4Card, WritingWhatWasReadSendsOnlyTheCommit) {
  placeCard(card());
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read);
  // Without this the commands of the read would stand in the list ahead of the commit.
  clearJournals();
  ASSERT_TRUE(reader->write(read->data())) << reader->error().what();
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xC7}));
}

}  // namespace OrvoDESv4_test
}  // namespace
}  // namespace CardsTest
