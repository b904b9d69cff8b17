// The maker's second-generation DESFire card against the card and SAM models: a hand-written
// card image read field by field, personalisation and a full write checked byte by byte, and
// the keys each writer authenticates.

#include <gtest/gtest.h>

#include "Korvel/Cards/OrvoDESv3/CardReader.h"
#include "MakerCardRig.h"

namespace CardsTest {
namespace {
namespace OrvoDESv3_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

const std::string Aid = "A9C003";

// State: status 3, 2024-03-15T10:20:30Z, device type 7, device 0x1234, flags: purse,
// product 2, personalised, employee; passenger type 2; six zero bytes.
const std::string StateHex = "036F448F520734126902000000000000";
// Info: version 2, issuer 0x0102, issued 2023-01-02T03:04:06Z, carrier 0x0A0B, passenger type
// expires 2025-06-30, passenger 0x01020304, a zero byte.
const std::string InfoHex = "020201224283180B0ADE460403020100";
// Product 2: type 3, product 0x0321, status 1, issued 2024-01-01T00:00:00Z, activated
// 2024-01-02T08:00:00Z, 20 at first, 17 left.
const std::string ProductHex = "03210301214400002244004014001100";
// Usage record: type 1, 2024-03-15T10:20:30Z, counter 0xFFF0, amount 150, device 0x0201 of
// type 5, product 0x0321, first use 2024-03-15T10:00:00Z, route execution 7, route 42,
// vehicle 0x0101, stops 100 -> 200, two zero bytes.
const std::string UsageHex =
    "016F448F52F0FF96000000010205"
    "21036F44005007002A0001016400C8000000";

Json card(const std::string& stateHex = StateHex) {
  const std::string zero16(32, '0');
  Json files{{"0", dataFile(1, 0x1120, stateHex)},        {"1", dataFile(0, 0x1220, InfoHex)},
             {"2", dataFile(1, 0x1120, zero16)},          {"3", dataFile(1, 0x1120, zero16)},
             {"4", dataFile(1, 0x1120, ProductHex)},      {"8", valueFile(0x1120, 500, 0, 0x7FFFFFFF)},
             {"9", valueFile(0x1FF0, 0xFFF0, 0, 0xFFFF)}, {"10", cyclicFile(0x1120, 32, 10, {UsageHex})},
             {"11", cyclicFile(0x1120, 32, 10, {})}};
  for (const char* unused : {"5", "6", "7"}) files[unused] = valueFile(0x1120, 0, 0, 0x7FFFFFFF);
  return makerCard(Aid, files);
}

class OrvoDESv3Card : public MakerReaderRig<OrvoDESv3::CardReader> {
 protected:
  // The card keys authenticated since the journal was cleared.
  std::vector<uint8_t> keysAuthenticated() const {
    std::vector<uint8_t> keys;
    for (const auto& command : m_card->journal().commands())
      if (command.size() == 2 && command[0] == 0x0A) keys.push_back(command[1]);
    return keys;
  }
};

const VariantMap& expectedRead() {
  static const VariantMap data = fromJson(nlohmann::json::parse(R"({
    "state": {"status": 3, "statusTimestamp": "2024-03-15T10:20:30Z", "statusDeviceType": 7, "statusDeviceId": 4660,
              "passengerType": 2,
              "flags": {"hasEPurse": true, "hasProduct0": false, "hasProduct1": false, "hasProduct2": true,
                        "personalized": true, "employee": true}},
    "info": {"version": 2, "issuerId": 258, "issueTimestamp": "2023-01-02T03:04:06Z", "carrierId": 2571,
             "passengerTypeExpiryDate": "2025-06-30", "passengerId": 16909060},
    "product2": {"productType": 3, "productId": 801, "status": 1, "issueTimestamp": "2024-01-01T00:00:00Z",
                 "activationTimestamp": "2024-01-02T08:00:00Z", "initialValue": 20, "remainingValue": 17},
    "balance": 500, "transactionCounter": 65520,
    "usageLog": [{"transType": 1, "transTimestamp": "2024-03-15T10:20:30Z", "transCounter": 65520,
                  "transAmount": 150, "deviceId": 513, "deviceType": 5, "productId": 801,
                  "initialTimestamp": "2024-03-15T10:00:00Z", "routeExecutionId": 7, "routeId": 42,
                  "vehicleId": 257, "boardingStopId": 100, "alightingStopId": 200}]
  })"));
  return data;
}

TEST_F(OrvoDESv3Card, ReadsAHandWrittenCardWithOnlyProductTwo) {
  placeCard(card());
  auto reader = makeReader();
  auto read = reader->read(4, 0);
  ASSERT_TRUE(read) << reader->error().what();
  EXPECT_EQ(read->data().toJson(), expectedRead().toJson());
  EXPECT_EQ(keysAuthenticated(), std::vector<uint8_t>{1});
}

TEST_F(OrvoDESv3Card, EachWriterAuthenticatesItsOwnKeyAndUnchangedDataSendsNothing) {
  placeCard(card());
  auto reader = makeReader();
  auto read = reader->read(0, 0);
  ASSERT_TRUE(read);
  struct Case {
    const char* name;
    const char* key;
    Variant value;
    std::vector<uint8_t> keys;      // authenticated by the write
    std::vector<uint8_t> commands;  // data and value commands sent
  } cases[] = {
      {"nothing changed", "balance", Variant(500u), {}, {}},
      {"state", "state/passengerType", Variant(4u), {1}, {0x3D}},
      {"info", "info/carrierId", Variant(9u), {2}, {0x3D}},
      {"product", "product2/remainingValue", Variant(16u), {1}, {0x3D}},
      {"balance down", "balance", Variant(450u), {1}, {0xDC}},
      {"balance up", "balance", Variant(480u), {2}, {0x0C}},
      {"counter down", "transactionCounter", Variant(65519u), {1}, {0xDC}},
  };
  VariantMap data = read->data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    data.set(c.key, c.value);
    clearJournals();
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    std::vector<uint8_t> commands;
    for (uint8_t code : commandCodes())
      if (code == 0x3D || code == 0x0C || code == 0xDC || code == 0x3B) commands.push_back(code);
    // After the first write's commit the next write selects again; a skipped file
    // authenticates nothing.
    std::vector<uint8_t> keys = keysAuthenticated();
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(commands, c.commands);
  }
  EXPECT_EQ(fileState(Aid, 8)["value"], 480);
}

// The counter counts down (the file takes no credit): one given above the card's was read
// before the card counted more, and is refused so before the card changes.
TEST_F(OrvoDESv3Card, ARisingTransactionCounterIsRefused) {
  placeCard(card());
  auto reader = makeReader();
  VariantMap data;
  data.set("transactionCounter", Variant(65530u));
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(),
            "writeTransactionCounter: transactionCounter: the card changed since it was read: read it again");
  EXPECT_EQ(fileState(Aid, 9)["value"], 0xFFF0);
}

TEST_F(OrvoDESv3Card, ANewCardIsPersonalisedAtStatusZeroThenWrittenByteForByte) {
  placeCard();
  auto reader = makeReader();
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_EQ(created->data().get("state/status"), Variant(0u));
  EXPECT_EQ(created->data().get("transactionCounter"), Variant(65535u));
  EXPECT_FALSE(created->data().exists("balance"));
  EXPECT_EQ(cardState()["picc"]["keySettings"], 0x0B);
  EXPECT_EQ(cardState()["applications"][Aid]["files"].size(), 12u);
  EXPECT_EQ(fileState(Aid, 5)["type"], 2);

  VariantMap data = expectedRead();
  data.set("balance", Variant(500u));
  data.set("transactionCounter", Variant(65520u));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(fileHex(Aid, 0), StateHex);
  EXPECT_EQ(fileHex(Aid, 1), InfoHex);
  EXPECT_EQ(fileHex(Aid, 4), ProductHex);
  EXPECT_EQ(fileHex(Aid, 2), std::string(32, '0'));
  ASSERT_EQ(fileState(Aid, 10)["records"].size(), 1u);
  EXPECT_EQ(upper(fileState(Aid, 10)["records"][0]), UsageHex);

  auto again = std::make_shared<OrvoDESv3::CardReader>(m_tag, insertMakerSam(1), 0);
  auto back = again->read(4, 4);
  ASSERT_TRUE(back) << again->error().what();
  EXPECT_EQ(back->data().toJson(), expectedRead().toJson());
}

}  // namespace OrvoDESv3_test
}  // namespace
}  // namespace CardsTest

namespace CardsTest {
namespace {
namespace OrvoDESv3_test {

TEST_F(OrvoDESv3Card, OnAPreparedMultiApplicationCardOnlyTheApplicationIsAdded) {
  const std::string piccKey = "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8";
  placeCard(cardImage(piccKey, 0x0F, Json::object()));
  auto reader = makeReader();
  ASSERT_TRUE(reader->create(false)) << reader->error().what();
  EXPECT_FALSE(sent(0xFC));  // no format
  EXPECT_FALSE(sent(0x54));  // the card level's settings stay
  EXPECT_EQ(upper(cardState()["picc"]["keys"][0]["value"]), piccKey);
  EXPECT_EQ(cardState()["picc"]["keySettings"], 0x0F);
  EXPECT_TRUE(cardState()["applications"].contains(Aid));
}

}  // namespace OrvoDESv3_test
}  // namespace
}  // namespace CardsTest
