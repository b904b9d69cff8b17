// The maker's account-based-ticketing card against the card and SAM models: a hand-written
// card image, the counter kept down from its limit, token and serial number right-aligned,
// the birth-date rule, personalisation and a round trip, and the SAM it needs.

#include <gtest/gtest.h>

#include "Korvel/Cards/OrvoABT/CardReader.h"
#include "MakerCardRig.h"
#include "NFC/Protocols/QJsam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace OrvoABT_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

const std::string Aid = "A9C005";
// Upper bound of value file 9, which stores Limit minus the transaction counter: a counter of 5 is
// held as 0x752B78, and a counter of 0 as Limit itself.
constexpr uint32_t Limit = 0x752B7D;

// State: status 1, 2024-03-15T10:20:30Z, device type 7, device 0x1234, flags: personalised
// and account token; passenger type 1, passenger type expires 2025-06-30; four zero bytes.
const std::string StateHex = "016F448F52073412A001DE4600000000";
// Info: version 1, issuer 0x0102, issued 2023-01-02T03:04:06Z, carrier 0x0A0B, born
// 1985-07-20, passenger 0x01020304.
const std::string InfoHex = "010201224283180B0A5705A004030201";
// The file has 16 bytes and a read reports the last eight, so the eight leading zero bytes don't
// appear in expectedHead().
const std::string TokenHex = "00000000000000000102030405060708";
const std::string SerialHex = "00000000000000000000A1A2A3A4A5A6A7A8";

// A usage record of transaction type `type`, everything else zero.
std::string usage(int type) {
  // Room for two hex digits and the terminator, so `type` has to stay within 0 to 255; a third
  // digit would be cut off.
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", type);
  // One type byte and 31 zero bytes make the 32-byte record that the cyclic file in card() is
  // declared with.
  return hex + std::string(62, '0');
}

// `records` runs from oldest to newest, the reverse of the order in which a read numbers them.
// `counter` is the logical transaction count; the image stores its distance from Limit.
Json card(std::vector<std::string> records, uint32_t counter = 5) {
  return makerCard(Aid, Json{{"0", dataFile(1, 0x1120, StateHex)},
                             {"1", dataFile(0, 0x1220, InfoHex)},
                             {"5", valueFile(0x2210, 3, 0, 0x7FFFFFFF)},
                             {"9", valueFile(0x1FF0, Limit - counter, 0, Limit)},
                             {"10", cyclicFile(0x1120, 32, 10, std::move(records))},
                             {"12", dataFile(0, 0x1220, TokenHex)},
                             {"15", dataFile(0, 0x1220, SerialHex)}});
}

// What a read of card() gives apart from its logs, which vary by test: a caller either erases
// usageLog from its own data or adds the expected size here. The map is shared between tests, so
// change a copy. Numbers are decimal: device 0x1234 is 4660, carrier 0x0A0B is 2571.
const VariantMap& expectedHead() {
  static const VariantMap data = fromJson(nlohmann::json::parse(R"({
    "state": {"status": 1, "statusTimestamp": "2024-03-15T10:20:30Z", "statusDeviceType": 7, "statusDeviceId": 4660,
              "passengerType": 1, "passengerTypeExpiryDate": "2025-06-30",
              "flags": {"hasEPurse": false, "hasProduct0": false, "hasProduct1": false, "hasProduct2": false,
                        "personalized": true, "employee": false, "hasAbt": true}},
    "info": {"version": 1, "issuerId": 258, "issueTimestamp": "2023-01-02T03:04:06Z", "carrierId": 2571,
             "passengerBirthDate": "1985-07-20", "passengerId": 16909060},
    "actionCounter": 3, "transactionCounter": 5,
    "accountToken": "0102030405060708", "sn": "a1a2a3a4a5a6a7a8"
  })"));
  return data;
}

class OrvoABTCard : public MakerCardRig {
 protected:
  // An empty `sams` means the maker's SAM is inserted; a test that wants a device without one must
  // pass its own list.
  std::shared_ptr<OrvoABT::CardReader> makeReader(RFID::CardReaderFactory::Sams sams = {}) {
    if (sams.empty()) sams.push_back(insertMakerSam());
    auto reader = std::make_shared<OrvoABT::CardReader>(m_tag, sams);
    // Drops whatever building the reader and inserting the SAM have logged, so that later checks
    // on commands and exchanges see just the test's own calls.
    clearJournals();
    return reader;
  }
};

TEST_F(OrvoABTCard, AskingTwentyLogsOfFourStillReadsTokenAndSerialNumber) {
  placeCard(card({usage(1), usage(2), usage(3), usage(4)}));
  auto reader = makeReader();
  auto read = reader->read(20, 3);
  ASSERT_TRUE(read) << reader->error().what();
  const VariantMap& d = read->data();
  EXPECT_EQ(d.get("usageLog/_size"), Variant(4u));
  // Index 0 is the newest record: usage(4) was listed last in the image, and usage(1), the oldest,
  // comes out at index 3.
  EXPECT_EQ(d.get("usageLog/0/transType"), Variant(4u));
  EXPECT_EQ(d.get("usageLog/3/transType"), Variant(1u));
  EXPECT_FALSE(d.exists("topupLog/_size"));
  // With the log removed from a copy, the whole remainder is compared at once, so an extra key
  // fails the test as surely as a missing one.
  VariantMap head = d;
  head.erase("usageLog");
  EXPECT_EQ(head.toJson(), expectedHead().toJson());
  EXPECT_EQ(reader->getTransCounterUpperLimit(), Limit);
}

TEST_F(OrvoABTCard, TheCounterGoesUpFromZeroAndNeverDown) {
  placeCard(card({}, 0));
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read) << reader->error().what();
  EXPECT_EQ(read->data().get("transactionCounter"), Variant(0u));
  EXPECT_EQ(read->data().get("usageLog/_size"), Variant(0u));
  VariantMap data;
  data.set("transactionCounter", Variant(5u));
  // Without this the 0xDC check below could be met by a command from before the write.
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileState(Aid, 9)["value"], Limit - 5);
  EXPECT_TRUE(sent(0xDC));
  // Going from 5 back to 3 would mean raising the stored value from Limit - 5 to Limit - 3.
  data.set("transactionCounter", Variant(3u));
  EXPECT_FALSE(reader->write(data));
  // The stored value only ever goes down: a counter given behind the card's was read before the
  // card counted more.
  EXPECT_EQ(reader->error().what(),
            "writeTransactionCounter: transactionCounter: the card changed since it was read: read it again");
  EXPECT_EQ(fileState(Aid, 9)["value"], Limit - 5);
  // One past the limit would need a stored value of -1. The range check answers under the "write:"
  // prefix, not from the counter's own step as above.
  data.set("transactionCounter", Variant(Limit + 1));
  EXPECT_FALSE(reader->write(data));
  // rfind with position 0 matches at the very start only, which makes this a prefix test; the rest
  // of the message is left open.
  EXPECT_EQ(reader->error().what().rfind("write: Invalid value of transactionCounter", 0), 0u)
      << reader->error().what();
}

// Shorter input is padded with zero bytes on the left: 0a0b0c0d is 4 bytes, so 12 zero bytes
// precede it, and the last eight read back as 000000000a0b0c0d. Input over 16 bytes loses its
// tail, so the 20-byte token ends in 0F and reads back as bytes 08 to 0F. Tokens longer than eight
// bytes therefore don't survive a round trip whole.
TEST_F(OrvoABTCard, TokensAndSerialNumbersAreRightAlignedAndReadBackByTheirLastEightBytes) {
  struct Case {
    const char* name;
    const char* key;
    int file;
    const char* given;
    const char* stored;
    const char* readBack;
  } cases[] = {
      {"token of 8 digits", "accountToken", 12, "0a0b0c0d", "0000000000000000000000000A0B0C0D",
       "000000000a0b0c0d"},
      {"token of 16 digits", "accountToken", 12, "1112131415161718", "00000000000000001112131415161718",
       "1112131415161718"},
      {"token of 32 digits", "accountToken", 12, "2122232425262728292A2B2C2D2E2F30",
       "2122232425262728292A2B2C2D2E2F30", "292a2b2c2d2e2f30"},
      {"token of 40 digits keeps its first 16 bytes", "accountToken", 12,
       "000102030405060708090A0B0C0D0E0F10111213", "000102030405060708090A0B0C0D0E0F", "08090a0b0c0d0e0f"},
      {"serial number", "sn", 15, "C1C2C3", "000000000000000000000000000000C1C2C3", "0000000000c1c2c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each case, so that no stored bytes can be left over from the case before.
    placeCard(card({}));
    auto reader = makeReader();
    VariantMap data;
    data.set(c.key, Variant(c.given));
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    EXPECT_EQ(fileHex(Aid, c.file), c.stored);
    auto back = reader->read(0, 0);
    ASSERT_TRUE(back) << reader->error().what();
    EXPECT_EQ(back->data().get(c.key), Variant(c.readBack));
  }
}

TEST_F(OrvoABTCard, BirthDatesBefore1900OrNotTenCharactersLongAreStoredAsItsFirstDay) {
  struct Case {
    const char* given;
    const char* warning;
    // For 2001-12-31, 101 << 4 | 12 is 0x065C, stored as 5C 06, and 31 << 3 is F8. The fallback
    // 1900-01-01 gives 0 << 4 | 1, stored as 01 00, then 08.
    const char* stored;  // bytes 9-11 of the information file: (year - 1900) << 4 | month, LE; day << 3
  } cases[] = {
      {"1885-05-01", "Birthdate is less than epoch. Setting to 1900-01-01", "010008"},
      {"1985-7-20", "Birthdate is invalid. Setting to 1900-01-01", "010008"},
      {"", "Birthdate is empty. Setting to 1900-01-01", "010008"},
      {"2001-12-31", nullptr, "5C06F8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    placeCard(card({}));
    auto reader = makeReader();
    auto read = reader->read(0, 0);
    ASSERT_TRUE(read);
    VariantMap data = read->data();
    data.set("info/passengerBirthDate", Variant(c.given));
    // Created after the read and before the write, so the text searched below comes from the
    // write.
    TestSupport::LogCapture log;
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    // Two hex digits a byte: byte 9 starts at character 18, and three bytes take 6 characters.
    EXPECT_EQ(fileHex(Aid, 1).substr(18, 6), c.stored);
    // A null warning marks a valid date, for which the stored bytes alone are checked.
    if (c.warning) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
  }
}

TEST_F(OrvoABTCard, ANewCardIsPersonalisedWrittenByteForByteAndReadBack) {
  placeCard();
  auto reader = makeReader();
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  // A new card counts from zero, which means create has left file 9 at its upper limit.
  EXPECT_EQ(created->data().get("transactionCounter"), Variant(0u));
  EXPECT_EQ(created->data().get("usageLog/_size"), Variant(0u));
  EXPECT_EQ(cardState()["picc"]["keySettings"], 0x0B);
  EXPECT_EQ(fileState(Aid, 9)["upper"], Limit);
  EXPECT_EQ(fileState(Aid, 5)["access"], 0x2210);

  // A copy, since expectedHead() is compared again at the end. Writing it must reproduce the
  // hand-written images exactly, so these checks tie the writer to the same layout the reader
  // tests use.
  VariantMap data = expectedHead();
  data.set("actionCounter", Variant(3u));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileHex(Aid, 0), StateHex);
  EXPECT_EQ(fileHex(Aid, 1), InfoHex);
  EXPECT_EQ(fileHex(Aid, 12), TokenHex);
  EXPECT_EQ(fileHex(Aid, 15), SerialHex);
  EXPECT_EQ(fileState(Aid, 5)["value"], 3);
  EXPECT_EQ(fileState(Aid, 9)["value"], Limit - 5);

  // A second reader with its own SAM reads the card back, so the result can't come from anything
  // the first reader kept from its write.
  auto again = std::make_shared<OrvoABT::CardReader>(m_tag, RFID::CardReaderFactory::Sams{insertMakerSam(1)});
  auto back = again->read(0, 0);
  ASSERT_TRUE(back) << again->error().what();
  VariantMap expected = expectedHead();
  // No usage record was written, and an empty log is still reported, with size 0.
  expected.set("usageLog/_size", Variant(0u));
  EXPECT_EQ(back->data().toJson(), expected.toJson());
}

TEST_F(OrvoABTCard, ADeviceWithOnlyAQjSamGetsAClearError) {
  placeCard(card({}));
  m_driver->insertSam(0, std::make_shared<Sim::QjSam>());
  auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
  Bytes atr;
  // The power-on also fills `atr`, which the QJsam below is built from, so it has to come first.
  ASSERT_TRUE(channel->powerOn(&atr));
  // The list isn't empty, so makeReader() adds no maker's SAM and this one is all the reader has.
  auto reader = makeReader({std::make_shared<NFC::QJsam>(channel, atr)});
  EXPECT_FALSE(reader->read(0, 0));
  EXPECT_EQ(reader->error().what(), "read: No active SAM: the device has no MIFARE SAM");
  EXPECT_FALSE(reader->write(VariantMap()));
  EXPECT_FALSE(reader->create(false));
  EXPECT_EQ(reader->error().what(), "create: No active SAM");
  // All three calls were refused before a single command reached the card, so it can't have been
  // left partly changed.
  EXPECT_EQ(cardExchanges(), 0u);
}

}  // namespace OrvoABT_test
}  // namespace
}  // namespace CardsTest

namespace CardsTest {
namespace {
namespace OrvoABT_test {

// An unchanged field costs no command. The counter equals the card's, so there is nothing to
// debit, and it isn't behind, so it isn't refused either. The write has to go to the reader that
// did the read: it compares with what that reader holds, as a fresh read of the files would show
// up in the command list.
TEST_F(OrvoABTCard, WritingWhatWasReadSendsOnlyTheCommit) {
  placeCard(card({usage(1)}));
  auto reader = makeReader();
  auto read = reader->read(1, 0);
  ASSERT_TRUE(read);
  VariantMap data = read->data();
  data.erase("usageLog");  // the log read is history, not a record to append again
  // Leaves the write's commands alone in the journal; the list below is compared whole, so those
  // of the read would break it.
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xC7}));
}

}  // namespace OrvoABT_test
}  // namespace
}  // namespace CardsTest
