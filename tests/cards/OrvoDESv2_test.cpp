// The maker's DESFire transit card against the card and SAM models: hand-written card images
// read field by field, writes checked byte by byte in the card's memory, personalisation of a
// new card and of a card prepared for several layouts, and the card exchanges each takes.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "Korvel/Cards/OrvoDESv2/CardReader.h"
#include "Korvel/Cards/OrvoDESv2/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "MakerCardRig.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/QJsam.h"
#include "core/VariantJson.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace OrvoDESv2_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

const std::string Aid = "A9C002";

// State: status 2, 2024-03-15T10:20:30Z, device type 7, device 0x1234, flags: purse, pass 0,
// stored journeys, personalised; passenger type 3.
const std::string StateHex = "026F448F520734122B03";
// Info: version 1, issuer 0x0102, issued 2023-01-02T03:04:06Z, expires 2030-12-31, passenger
// type expires 2025-06-30, passenger 0x0A0B0C0D, a zero byte.
const std::string InfoHex = "010201224283189F51DE460D0C0B0A00";
// Period pass 0: product 0x0321, status 1, issued 2024-01-01T00:00:00Z, activated
// 2024-01-02T08:00:00Z, 30 days.
const std::string Pass0Hex = "21030121440000224400401E00";
// Stored journeys: product 0x0500, status 2, issued 2024-02-29T12:30:00Z, never activated, 10.
const std::string StoredHex = "0005025D44C063000000000A00";
// Usage record: device type 5, device 0x0201, product type 1, product 0x0321,
// 2024-03-15T10:20:30Z, counter 0xFFF0, balance 1200 -> 1000, journeys 13 -> 12, route 42,
// route execution 7, stops 100 -> 200, 16 zero bytes.
const std::string UsageHex =
    "0501020121036F448F52F0FFB0040000E80300000D000C002A00070064"
    "00C800" +
    std::string(32, '0');

// An older usage record from device `device`, everything else zero.
std::string olderUsage(int device) {
  char hex[7];
  std::snprintf(hex, sizeof hex, "01%02X%02X", device & 0xFF, device >> 8);
  return hex + std::string(90, '0');
}

Json files(const std::string& stateHex, std::vector<std::string> usage, uint32_t counter = 0xFFF0,
           uint32_t balance = 1000, uint32_t journeys = 12) {
  return Json{{"0", dataFile(1, 0x1120, stateHex)},
              {"1", dataFile(0, 0x1220, InfoHex)},
              {"2", dataFile(1, 0x1120, Pass0Hex)},
              {"3", dataFile(1, 0x1120, std::string(26, '0'))},
              {"4", dataFile(1, 0x1120, StoredHex)},
              {"5", valueFile(0x1FF0, counter, 0, 0xFFFF)},
              {"6", valueFile(0x1120, balance, 0, 0x7FFFFFFF)},
              {"7", valueFile(0x1120, journeys, 0, 0x7FFFFFFF)},
              {"8", cyclicFile(0x1120, 48, 10, std::move(usage))},
              {"9", cyclicFile(0x1120, 48, 10, {})}};
}

// Personalised by this layout's create, which leaves the card level's settings as they were.
Json personalisedCard(const std::string& stateHex = StateHex,
                      std::vector<std::string> usage = {olderUsage(0x0301), olderUsage(0x0302), UsageHex}) {
  return makerCard(Aid, files(stateHex, std::move(usage)), 0x0F);
}

class OrvoDESv2Card : public MakerCardRig {
 protected:
  std::shared_ptr<OrvoDESv2::CardReader> makeReader(std::shared_ptr<NFC::SAM> sam) {
    auto reader = OrvoDESv2::CardReader::make(m_tag, std::move(sam), 0xA9C002);
    clearJournals();
    return reader;
  }
  std::shared_ptr<OrvoDESv2::CardReader> readerWithSam() { return makeReader(insertMakerSam()); }
};

// ---- Reading ----

TEST_F(OrvoDESv2Card, ReadsEveryFieldOfAHandWrittenCard) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  const std::map<std::string, Variant> expected{
      {"state/status", 2u},
      {"state/statusTimestamp", "2024-03-15T10:20:30Z"},
      {"state/statusDeviceType", 7u},
      {"state/statusDeviceId", 0x1234u},
      {"state/cardType/hasEPurse", true},
      {"state/cardType/hasPeriodPass0", true},
      {"state/cardType/hasPeriodPass1", false},
      {"state/cardType/hasStoredJourneys", true},
      {"state/cardType/personalized", true},
      {"state/passengerType", 3u},
      {"info/version", 1u},
      {"info/issuerId", 0x0102u},
      {"info/issueTimestamp", "2023-01-02T03:04:06Z"},
      {"info/expiryDate", "2030-12-31"},
      {"info/passengerTypeExpiryDate", "2025-06-30"},
      {"info/passengerId", 0x0A0B0C0Du},
      {"periodPass/_size", 1u},
      {"periodPass/0/productId", 0x0321u},
      {"periodPass/0/status", 1u},
      {"periodPass/0/issueTimestamp", "2024-01-01T00:00:00Z"},
      {"periodPass/0/activationTimestamp", "2024-01-02T08:00:00Z"},
      {"periodPass/0/days", 30u},
      {"storedJourneys/productId", 0x0500u},
      {"storedJourneys/status", 2u},
      {"storedJourneys/issueTimestamp", "2024-02-29T12:30:00Z"},
      {"storedJourneys/activationTimestamp", "1990-01-01T00:00:00Z"},
      {"storedJourneys/journeys", 10u},
      {"transactionCounter", 0xFFF0u},
      {"balance", 1000u},
      {"remainingJourneys", 12u},
  };
  for (const auto& [k, v] : expected) {
    EXPECT_TRUE(d.exists(k)) << k;
    EXPECT_EQ(d.get(k), v) << k << " = " << d.get(k).toString();
  }
  EXPECT_EQ(d.size(), expected.size()) << d.toString();
  EXPECT_EQ(card->name(), "OrvoDESv2");

  // Select, authenticate key 1 (two frames), five data files, three values; nothing else.
  EXPECT_EQ(commandCodes(),
            (std::vector<uint8_t>{0x5A, 0x0A, 0xAF, 0xBD, 0xBD, 0xBD, 0xBD, 0x6C, 0x6C, 0x6C}));
  EXPECT_EQ(m_card->journal().commands()[1], (Bytes{0x0A, 0x01}));
}

TEST_F(OrvoDESv2Card, PassOneAloneReadsAsAnArrayOfTwo) {
  // Flags: pass 1 only.
  placeCard(
      personalisedCard("026F448F5207341204"
                       "03"));
  auto reader = readerWithSam();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("periodPass/_size"), Variant(2u));
  EXPECT_TRUE(card->data().exists("periodPass/1/productId"));
  EXPECT_FALSE(card->data().exists("periodPass/0/productId"));
  EXPECT_FALSE(card->data().exists("balance"));
  EXPECT_FALSE(card->data().exists("remainingJourneys"));
}

TEST_F(OrvoDESv2Card, AskingFiveLogsOfThreeGivesThreeNewestFirst) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(5, 0);
  ASSERT_TRUE(card) << reader->error().what();
  const VariantMap& d = card->data();
  EXPECT_EQ(d.get("usageLog/_size"), Variant(3u));
  EXPECT_FALSE(d.exists("topupLog/_size"));
  const std::map<std::string, Variant> newest{{"deviceType", 5u},
                                              {"deviceId", 0x0201u},
                                              {"productType", 1u},
                                              {"productId", 0x0321u},
                                              {"timestamp", "2024-03-15T10:20:30Z"},
                                              {"transactionCounter", 0xFFF0u},
                                              {"balanceBefore", 1200u},
                                              {"balanceAfter", 1000u},
                                              {"journeysBefore", 13u},
                                              {"journeysAfter", 12u},
                                              {"routeId", 42u},
                                              {"routeExecutionId", 7u},
                                              {"fromStopId", 100u},
                                              {"toStopId", 200u}};
  for (const auto& [k, v] : newest) EXPECT_EQ(d.get("usageLog/0/" + k), v) << k;
  EXPECT_EQ(d.get("usageLog/1/deviceId"), Variant(0x0302u));
  EXPECT_EQ(d.get("usageLog/2/deviceId"), Variant(0x0301u));
  EXPECT_FALSE(d.exists("usageLog/3/deviceId"));
}

TEST_F(OrvoDESv2Card, ExchangesOfAReadWithTenLogs) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(olderUsage(0x0400 + i));
  placeCard(personalisedCard(StateHex, nine));
  auto reader = readerWithSam();
  auto card = reader->read(10, 0);
  ASSERT_TRUE(card) << reader->error().what();
  // A cyclic file of ten keeps nine: the settings say so and no tenth record is asked for.
  EXPECT_EQ(card->data().get("usageLog/_size"), Variant(9u));
  // Settings, select, authentication, the ten reads of a read without logs, nine records.
  EXPECT_EQ(cardExchanges(), 1u + 10u + 9u);
  std::printf("read with 10 logs asked: %zu card, %zu SAM exchanges\n", cardExchanges(), samExchanges());
}

// ---- Writing ----

TEST_F(OrvoDESv2Card, WritingWhatWasReadSendsNoChange) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  const VariantMap read = card->data();
  // The same data three ways: as read, through JSON, and with numbers given as signed.
  VariantMap signedNumbers = read;
  for (const std::string& k : read.keys())
    if (read.get(k).type() == Variant::UInt)
      signedNumbers.set(k, Variant(static_cast<long long>(read.get(k).toUInt64())));
  clearJournals();
  ASSERT_TRUE(reader->write(read)) << reader->error().what();
  // Right after the read only the commit goes out; it ends what this side remembers.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xC7}));
  EXPECT_EQ(samExchanges(), 0u);
  std::printf("write of unchanged data: %zu card, %zu SAM exchanges\n", cardExchanges(), samExchanges());
  for (const VariantMap& data : {fromJson(read.toJson()), signedNumbers}) {
    clearJournals();
    ASSERT_TRUE(reader->write(data)) << reader->error().what();
    // Select and key 1 again, then the commit: no data, value or record command.
    EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF, 0xC7}));
  }
}

TEST_F(OrvoDESv2Card, BalanceGoesUpByCreditAfterKeyTwoAndDownByDebitUnderTheKeyInUse) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  ASSERT_TRUE(reader->read(0, 0));
  VariantMap data;
  data.set("balance", Variant(1150u));
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x0A, 0xAF, 0x0C, 0xC7}));
  EXPECT_EQ(m_card->journal().commands()[0], (Bytes{0x0A, 0x02}));
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 1150);

  data.set("balance", Variant(1090u));
  clearJournals();
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  // The commit ended what this side remembers, so select and key 1 again; the selection
  // dropped the cached value, read before the one debit.
  EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0x5A, 0x0A, 0xAF, 0x6C, 0xDC, 0xC7}));
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 1090);
}

TEST_F(OrvoDESv2Card, TransactionCounterOnlyGoesDown) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  ASSERT_TRUE(reader->read(0, 0));
  VariantMap data;
  data.set("transactionCounter", Variant(0xFFEFu));
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["5"]["value"], 0xFFEF);

  // Behind the card's: planned on an older reading of the card (the card would refuse the credit
  // too: key 2 has no right on the counter). Refused so before anything changes the card.
  data.set("transactionCounter", Variant(0xFFF5u));
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().code(), 202);
  EXPECT_EQ(reader->error().what(),
            "writeTransactionCounter: transactionCounter: the card changed since it was read: read it again");
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["5"]["value"], 0xFFEF);
}

TEST_F(OrvoDESv2Card, AGroupGivenIncompleteFailsWithTheMissingKeyAndSendsNothing) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  VariantMap data = card->data();
  data.erase("state/passengerType");
  data.set("balance", Variant(5u));
  clearJournals();
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(), "writeCardState: Key not found: state/passengerType");
  EXPECT_FALSE(sent(0x3D));
  EXPECT_FALSE(sent(0xDC));
  EXPECT_EQ((fileHex(Aid, 0)), StateHex);
}

TEST_F(OrvoDESv2Card, AFailedWriteLeavesNothingCachedThatTheCardDropped) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  ASSERT_TRUE(reader->read(0, 0));
  VariantMap data;
  data.set("balance", Variant(900u));
  data.set("usageLog/_size", Variant(1u));
  data.set("usageLog/0/timestamp", Variant("2024-03-15T10:20:30Z"));
  EXPECT_FALSE(reader->write(data));
  EXPECT_EQ(reader->error().what(), "writeUsageLog: Key not found: usageLog/0/deviceType");
  // The debit was never committed.
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 1000);

  data.erase("usageLog");
  ASSERT_TRUE(reader->write(data)) << reader->error().what();
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 900);
}

// ---- A host's record given back ----

// A sale as a host makes it from the record it read: the purse and the log as read, the purse
// down by `amount`, the transaction counted, one new entry at index 0 and the entries read given
// back behind it.
VariantMap saleOver(const VariantMap& read, unsigned amount, unsigned device) {
  VariantMap data = read;
  const unsigned balance = read.get("balance").toUInt();
  const unsigned counter = read.get("transactionCounter").toUInt() - 1;
  data.set("balance", Variant(balance - amount));
  data.set("transactionCounter", Variant(counter));
  data.erase("usageLog");
  const unsigned entries = read.get("usageLog/_size").toUInt();
  VariantMap entry = read.get("usageLog/0").toMap();
  entry.set("deviceId", Variant(device));
  entry.set("transactionCounter", Variant(counter));
  entry.set("balanceBefore", Variant(balance));
  entry.set("balanceAfter", Variant(balance - amount));
  data.set("usageLog/0", Variant(entry));
  for (unsigned i = 0; i < entries; ++i)
    data.set("usageLog/" + std::to_string(i + 1), read.get("usageLog/" + std::to_string(i)));
  data.set("usageLog/_size", Variant(entries + 1));
  return data;
}

// The host read five entries of each log; the write goes through the tap's own reader, through
// one that read the card without logs, or through a new one (the host's retry after a failure,
// the reader of the next SAM server).
enum class Through { TapsReader, ReaderWithoutLogs, NewReader };
const std::pair<Through, const char*> Readers[] = {{Through::TapsReader, "the tap's reader"},
                                                   {Through::ReaderWithoutLogs, "a reader without the logs"},
                                                   {Through::NewReader, "a new reader"}};

class OrvoDESv2GivenBack : public OrvoDESv2Card {
 protected:
  // The issued card in the field, read by the host's reader; run again, anew.
  void SetUp() override {
    placeCard(personalisedCard());
    m_sam = insertMakerSam();
    auto host = makeReader(m_sam);
    auto card = host->read(5, 5);
    ASSERT_TRUE(card) << host->error().what();
    m_read = card->data();
    m_host = host;
  }
  std::shared_ptr<OrvoDESv2::CardReader> through(Through how) {
    if (how == Through::TapsReader) return m_host;
    auto reader = makeReader(m_sam);
    if (how == Through::ReaderWithoutLogs) {
      EXPECT_TRUE(reader->read(0, 0)) << reader->error().what();
    }
    clearJournals();
    return reader;
  }
  std::vector<std::string> entryDevices() {
    auto reader = makeReader(m_sam);
    auto card = reader->read(10, 10);
    EXPECT_TRUE(card) << reader->error().what();
    std::vector<std::string> devices;
    for (unsigned i = 0; card && i < card->data().get("usageLog/_size").toUInt(); ++i)
      devices.push_back(card->data().get("usageLog/" + std::to_string(i) + "/deviceId").toString());
    return devices;
  }
  std::shared_ptr<NFC::MifareSAM> m_sam;
  std::shared_ptr<OrvoDESv2::CardReader> m_host;
  VariantMap m_read;
};

TEST_F(OrvoDESv2GivenBack, ASaleGivingBackTheEntriesReadIsWrittenOnceThroughEveryReader) {
  for (const auto& [how, name] : Readers) {
    SCOPED_TRACE(name);
    SetUp();
    auto reader = through(how);
    const auto written = reader->write(saleOver(m_read, 150, 0x0901));
    ASSERT_TRUE(written) << reader->error().what();
    EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 850);
    // One record appended: the entries given back are the card's already.
    EXPECT_EQ(entryDevices(), (std::vector<std::string>{"2305", "513", "770", "769"}));
  }
}

// The commit lost before the card: the card read back holds the old purse and the old log, which
// the entries given back are part of. Through any reader it holds nothing of the write, and the
// same write made again is made once.
TEST_F(OrvoDESv2GivenBack, ASaleWhoseCommitIsLostIsNothingWrittenThroughEveryReader) {
  for (const auto& [how, name] : Readers) {
    SCOPED_TRACE(name);
    SetUp();
    auto reader = through(how);
    const VariantMap sale = saleOver(m_read, 150, 0x0901);
    m_card->faults().injectAtCommand(Sim::Fault::silence(), 0xC7);
    EXPECT_FALSE(reader->write(sale));
    EXPECT_NE(reader->error().what().find("nothing was written"), std::string::npos) << reader->error().what();
    EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 1000);
    tapAgain();
    auto again = makeReader(m_sam);
    ASSERT_TRUE(again->write(sale)) << again->error().what();
    EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 850);
    EXPECT_EQ(entryDevices(), (std::vector<std::string>{"2305", "513", "770", "769"}));
  }
}

// The host read the card, which then left and took another device's sale: the host's sale, planned
// on the balance and the log it read, is refused naming the log before anything changes, through
// every reader the card meets on its return.
TEST_F(OrvoDESv2GivenBack, ASalePlannedBeforeAnotherDevicesSaleIsRefusedAndTheCardKept) {
  for (const Through how : {Through::ReaderWithoutLogs, Through::NewReader}) {
    SetUp();
    SCOPED_TRACE(how == Through::NewReader ? "a new reader" : "a reader without the logs");
    auto other = makeReader(m_sam);
    auto otherRead = other->read(5, 5);
    ASSERT_TRUE(otherRead);
    ASSERT_TRUE(other->write(saleOver(otherRead->data(), 200, 0x0A01))) << other->error().what();
    tapAgain();
    const Json afterOther = cardState();
    auto reader = through(how);
    EXPECT_FALSE(reader->write(saleOver(m_read, 150, 0x0901)));
    EXPECT_EQ(reader->error().what(), "writeUsageLog: usageLog: the card changed since it was read: read it again");
    EXPECT_TRUE(reader->refusedTheData());
    EXPECT_FALSE(sent(0xDC) || sent(0x0C) || sent(0x3B) || sent(0xC7) || sent(0x3D));
    EXPECT_EQ(cardState(), afterOther);
    // Read again, the host's sale is made over the card as it is.
    auto read = reader->read(5, 5);
    ASSERT_TRUE(read);
    ASSERT_TRUE(reader->write(saleOver(read->data(), 150, 0x0901))) << reader->error().what();
    EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 650);
  }
}

// What a sale costs through the tap's reader that read the card with its log, the host giving
// back what it read, whatever the log holds: the debits of the counter and the purse, the record
// (two frames, enciphered), the commit; each enciphered command one SAM exchange. The card is not
// read again, nor asked for its records (the read cost 20 card exchanges).
TEST_F(OrvoDESv2Card, ExchangesOfASaleThroughTheTapsReader) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(olderUsage(0x0400 + i));
  const struct {
    const char* name;
    std::vector<std::string> entries;
    unsigned read;
  } shapes[] = {{"three entries, five read", {olderUsage(0x0301), olderUsage(0x0302), UsageHex}, 5},
                {"nine entries (the log full), five read", nine, 5},
                {"nine entries (the log full), all read", nine, 10}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    placeCard(personalisedCard(StateHex, shape.entries));
    auto reader = readerWithSam();
    auto card = reader->read(shape.read, shape.read);
    ASSERT_TRUE(card) << reader->error().what();
    const VariantMap sale = saleOver(card->data(), 150, 0x0901);
    clearJournals();
    ASSERT_TRUE(reader->write(sale)) << reader->error().what();
    std::printf("sale, %s: %zu card, %zu SAM exchanges\n", shape.name, cardExchanges(), samExchanges());
    EXPECT_EQ(commandCodes(), (std::vector<uint8_t>{0xDC, 0xDC, 0x3B, 0xAF, 0xC7}));
    EXPECT_EQ(samExchanges(), 3u);
  }
}

// The log full (nine entries, its cyclic file's capacity), read whole: the sale's answer is the
// card as it now holds the log (nine entries, the oldest gone), and a second sale planned on it, or
// on a record that still lists the entry the card dropped, never writes that entry again.
TEST_F(OrvoDESv2Card, AFullLogIsAnsweredAsTheCardHoldsItAndADroppedEntryIsNeverNew) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(olderUsage(0x0400 + i));
  const auto devices = [&](const VariantMap& record) {
    std::vector<unsigned> list;
    for (unsigned i = 0; i < record.get("usageLog/_size").toUInt(); ++i)
      list.push_back(record.get("usageLog/" + std::to_string(i) + "/deviceId").toUInt());
    return list;
  };
  // The oldest record the card holds first: 0x0400 is the oldest, read last.
  std::vector<unsigned> read;
  for (int i = 8; i >= 0; --i) read.push_back(0x0400 + i);
  for (const bool givesTheDroppedEntry : {false, true}) {
    SCOPED_TRACE(givesTheDroppedEntry ? "the second sale planned on a list with the dropped entry"
                                      : "the second sale planned on the first one's answer");
    placeCard(personalisedCard(StateHex, nine));
    auto reader = readerWithSam();
    auto card = reader->read(10, 10);
    ASSERT_TRUE(card) << reader->error().what();
    ASSERT_EQ(devices(card->data()), read);
    const auto first = reader->write(saleOver(card->data(), 150, 0x0901));
    ASSERT_TRUE(first) << reader->error().what();
    std::vector<unsigned> held{0x0901};
    held.insert(held.end(), read.begin(), read.end() - 1);
    EXPECT_EQ(devices(first->data()), held);
    // A host that keeps what it read lists the dropped entry behind the first sale's.
    VariantMap planned = first->data();
    if (givesTheDroppedEntry) {
      planned = saleOver(card->data(), 150, 0x0901);
      planned.set("balance", first->data().get("balance"));
      planned.set("transactionCounter", first->data().get("transactionCounter"));
    }
    const auto second = reader->write(saleOver(planned, 100, 0x0902));
    ASSERT_TRUE(second) << reader->error().what();
    held.insert(held.begin(), 0x0902);
    held.pop_back();
    EXPECT_EQ(devices(second->data()), held);
    auto after = makeReader(insertMakerSam(1))->read(10, 10);
    ASSERT_TRUE(after);
    EXPECT_EQ(devices(after->data()), held);
    EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 750);
  }
}

// A second sale on the same tap planned on the first one's answer is made; one planned on the
// read before the first is refused.
TEST_F(OrvoDESv2GivenBack, ASecondSaleIsMadeOnlyWhenPlannedOnTheFirstOnesAnswer) {
  auto first = m_host->write(saleOver(m_read, 150, 0x0901));
  ASSERT_TRUE(first) << m_host->error().what();
  EXPECT_FALSE(m_host->write(saleOver(m_read, 100, 0x0902)));
  EXPECT_NE(m_host->error().what().find("the card changed since it was read"), std::string::npos)
      << m_host->error().what();
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 850);
  ASSERT_TRUE(m_host->write(saleOver(first->data(), 100, 0x0902))) << m_host->error().what();
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 750);
  EXPECT_EQ(entryDevices(), (std::vector<std::string>{"2306", "2305", "513", "770", "769"}));
}

// ---- Personalisation and round trips ----

class OrvoDESv2Created : public OrvoDESv2Card {
 protected:
  // The data of the hand-written card, given as a caller would.
  static VariantMap products() {
    return fromJson(nlohmann::json::parse(R"({
      "state": {"status": 2, "statusTimestamp": "2024-03-15T10:20:30Z", "statusDeviceType": 7,
                "statusDeviceId": 4660, "passengerType": 3,
                "cardType": {"hasEPurse": true, "hasPeriodPass0": true, "hasPeriodPass1": false,
                             "hasStoredJourneys": true, "personalized": true}},
      "info": {"version": 1, "issuerId": 258, "issueTimestamp": "2023-01-02T03:04:06Z",
               "expiryDate": "2030-12-31", "passengerTypeExpiryDate": "2025-06-30", "passengerId": 168496141},
      "periodPass": [{"productId": 801, "status": 1, "issueTimestamp": "2024-01-01T00:00:00Z",
                      "activationTimestamp": "2024-01-02T08:00:00Z", "days": 30}],
      "storedJourneys": {"productId": 1280, "status": 2, "issueTimestamp": "2024-02-29T12:30:00Z",
                         "activationTimestamp": "1990-01-01T00:00:00Z", "journeys": 10},
      "balance": 250, "remainingJourneys": 12, "transactionCounter": 65520,
      "usageLog": [{"deviceType": 5, "deviceId": 513, "productType": 1, "productId": 801,
                    "timestamp": "2024-03-15T10:20:31Z", "transactionCounter": 65520,
                    "balanceBefore": 1200, "balanceAfter": 1000, "journeysBefore": 13, "journeysAfter": 12,
                    "routeId": 42, "routeExecutionId": 7, "fromStopId": 100, "toStopId": 200}]
    })"));
  }
};

TEST_F(OrvoDESv2Created, ANewCardIsPersonalisedThenWrittenAndReadBack) {
  placeCard();
  auto reader = readerWithSam();
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  const VariantMap& fresh = created->data();
  EXPECT_EQ(fresh.get("state/status"), Variant(1u));
  for (const char* flag :
       {"hasEPurse", "hasPeriodPass0", "hasPeriodPass1", "hasStoredJourneys", "personalized"})
    EXPECT_EQ(fresh.get(std::string("state/cardType/") + flag), Variant(false)) << flag;
  EXPECT_EQ(fresh.get("transactionCounter"), Variant(65535u));

  // The card now holds the maker's keys, diversified by its UID, and the file table.
  const Json state = cardState();
  EXPECT_EQ(upper(state["picc"]["keys"][0]["value"]), cardKeyHex(PiccMasterEntry));
  const Json& app = state["applications"][Aid];
  EXPECT_EQ(upper(app["keys"][0]["value"]), cardKeyHex(AppMasterEntry));
  EXPECT_EQ(upper(app["keys"][1]["value"]), cardKeyHex(ReadEntry));
  EXPECT_EQ(upper(app["keys"][2]["value"]), cardKeyHex(WriteEntry));
  struct Expected {
    const char* file;
    int type, commSet, access;
  };
  for (const Expected& f :
       {Expected{"0", 1, 3, 0x1120}, Expected{"1", 0, 3, 0x1220}, Expected{"4", 1, 3, 0x1120},
        Expected{"5", 2, 3, 0x1FF0}, Expected{"6", 2, 3, 0x1120}, Expected{"9", 4, 3, 0x1120}}) {
    EXPECT_EQ(app["files"][f.file]["type"], f.type) << f.file;
    EXPECT_EQ(app["files"][f.file]["commSet"], f.commSet) << f.file;
    EXPECT_EQ(app["files"][f.file]["access"], f.access) << f.file;
  }
  EXPECT_EQ(app["files"]["5"]["upper"], 0xFFFF);
  EXPECT_EQ(app["files"]["7"]["upper"], 0x7FFFFFFF);
  EXPECT_EQ(app["files"]["8"]["maxRecords"], 10);

  VariantMap data = products();
  data.set("transactionCounter", Variant(65520u));
  auto written = reader->write(data);
  ASSERT_TRUE(written) << reader->error().what();
  EXPECT_EQ(written->data(), data);

  // Byte for byte what the tables say.
  EXPECT_EQ((fileHex(Aid, 0)), StateHex);
  EXPECT_EQ((fileHex(Aid, 1)), InfoHex);
  EXPECT_EQ((fileHex(Aid, 2)), Pass0Hex);
  EXPECT_EQ((fileHex(Aid, 4)), StoredHex);
  const Json records = cardState()["applications"][Aid]["files"]["8"]["records"];
  ASSERT_EQ(records.size(), 1u);
  // Odd seconds are stored one second earlier.
  EXPECT_EQ(upper(records[0]), UsageHex);

  auto fresh2 = OrvoDESv2::CardReader::make(m_tag, insertMakerSam(1), 0);
  auto back = fresh2->read(1, 1);
  ASSERT_TRUE(back) << fresh2->error().what();
  VariantMap expected = data;
  expected.set("usageLog/0/timestamp", Variant("2024-03-15T10:20:30Z"));
  // No top-up record is there: none is read and no count is set.
  EXPECT_EQ(back->data().toJson(), expected.toJson());
}

// A create makes the card holding its data, byte for byte as their write does, before the
// card reads at all; data the card cannot show as given leave the card in use as it was.
TEST_F(OrvoDESv2Created, ACreateWithDataMakesTheCardHoldingThemOrLeavesTheCardAsItWas) {
  placeCard(personalisedCard());
  const Json inUse = cardState();
  auto reader = readerWithSam();
  for (const auto& [what, key, change] :
       std::vector<std::tuple<const char*, const char*, std::function<void(VariantMap&)>>>{
           {"a purse its flag leaves out", "balance",
            [](VariantMap& d) { d.set("state/cardType/hasEPurse", Variant(false)); }},
           {"a balance alone", "balance",
            [](VariantMap& d) {
              d = VariantMap{};
              d.set("balance", Variant(250u));
            }},
           {"a state of the status alone", "balance",
            [](VariantMap& d) {
              d.erase("state");
              d.set("state/status", Variant(1u));
            }},
           {"null", "balance", [](VariantMap& d) { d.set("balance", Variant()); }},
           {"an entry the count leaves out", "usageLog/7", [](VariantMap& d) {
              d.set("usageLog/7/deviceType", Variant(5u));
            }}}) {
    SCOPED_TRACE(what);
    VariantMap data = products();
    change(data);
    clearJournals();
    EXPECT_FALSE(reader->create(false, data));
    EXPECT_NE(reader->error().what().find(key), std::string::npos) << reader->error().what();
    EXPECT_EQ(cardState(), inUse);
  }
  auto made = reader->create(false, products());
  ASSERT_TRUE(made) << reader->error().what();
  // The card the data's write makes of a new one.
  EXPECT_EQ((fileHex(Aid, 0)), StateHex);
  EXPECT_EQ((fileHex(Aid, 1)), InfoHex);
  EXPECT_EQ((fileHex(Aid, 2)), Pass0Hex);
  EXPECT_EQ((fileHex(Aid, 4)), StoredHex);
  EXPECT_EQ(fileState(Aid, 5)["value"], 65520);
  EXPECT_EQ(fileState(Aid, 6)["value"], 250);
  const Json records = fileState(Aid, 8)["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(upper(records[0]), UsageHex);
  auto back = OrvoDESv2::CardReader::make(m_tag, insertMakerSam(1), 0)->read(1, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data().get("balance"), Variant(250u));
  EXPECT_EQ(back->data().get("state/status"), Variant(2u));
}

// A value the answer would show and the next read would not: refused by name, nothing sent.
TEST_F(OrvoDESv2Card, AChangeToAFileItsFlagLeavesOutOfTheReadIsRefusedByName) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card);
  for (const auto& [key, change] : std::vector<std::pair<const char*, std::function<void(VariantMap&)>>>{
           {"balance",
            [](VariantMap& d) {
              d.set("state/cardType/hasEPurse", Variant(false));
              d.set("balance", Variant(900u));
            }},
           {"periodPass/1/days", [](VariantMap& d) {
              d.set("periodPass/1/productId", Variant(5u));
              d.set("periodPass/1/status", Variant(1u));
              d.set("periodPass/1/issueTimestamp", Variant("2024-01-01T00:00:00Z"));
              d.set("periodPass/1/activationTimestamp", Variant("2024-01-01T00:00:00Z"));
              d.set("periodPass/1/days", Variant(7u));
            }}}) {
    SCOPED_TRACE(key);
    VariantMap data = card->data();
    change(data);
    clearJournals();
    EXPECT_FALSE(reader->write(data));
    EXPECT_NE(reader->error().what().find(std::string(key).substr(0, 12)), std::string::npos)
        << reader->error().what();
    EXPECT_EQ(commandCodes(), std::vector<uint8_t>{});
  }
  // Turned off with the value as it is: the card keeps it, the read leaves it out.
  VariantMap off = card->data();
  off.set("state/cardType/hasEPurse", Variant(false));
  ASSERT_TRUE(reader->write(off)) << reader->error().what();
  EXPECT_FALSE(reader->read(0, 0)->data().exists("balance"));
}

// Log entries the count leaves out would not be written: refused by name, nothing sent.
TEST_F(OrvoDESv2Card, ALogEntryTheCountLeavesOutIsRefusedByName) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  auto card = reader->read(5, 0);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->data().get("usageLog/_size"), Variant(3u));
  const VariantMap newest = card->data().get("usageLog/0").toMap();
  for (const auto& [key, change] : std::vector<std::pair<const char*, std::function<void(VariantMap&)>>>{
           {"usageLog/7", [&](VariantMap& d) {
              for (const auto& [field, value] : newest) d.set("usageLog/7/" + field, value);
              d.set("usageLog/7/deviceId", Variant(9u));
            }},
           {"usageLog/0", [](VariantMap& d) {
              d.erase("usageLog/_size");
              d.set("usageLog/0/deviceId", Variant(9u));
            }}}) {
    SCOPED_TRACE(key);
    VariantMap data = card->data();
    change(data);
    clearJournals();
    EXPECT_FALSE(reader->write(data));
    EXPECT_EQ(reader->error().what().rfind(std::string("write: ") + key + "/", 0), 0u) << reader->error().what();
    EXPECT_EQ(cardExchanges(), 0u);
  }
}

// An index no log holds, of ten digits or more than 64 bits, is refused by name beside a debit,
// before the purse moves (the entry was dropped unseen, and the debited card answered as failed).
TEST_F(OrvoDESv2Card, ALogIndexBeyondEveryCountIsRefusedByNameBeforeThePurseMoves) {
  placeCard(personalisedCard());
  auto reader = readerWithSam();
  ASSERT_TRUE(reader->read(0, 0));
  for (const char* index : {"1000000000", "18446744073709551616"}) {
    SCOPED_TRACE(index);
    VariantMap data;
    data.set(std::string("usageLog/") + index + "/deviceId", Variant(9u));
    data.set("balance", Variant(550u));
    clearJournals();
    EXPECT_FALSE(reader->write(data));
    EXPECT_EQ(reader->error().what().rfind(std::string("write: usageLog/") + index + "/deviceId: ", 0), 0u)
        << reader->error().what();
    EXPECT_EQ(cardExchanges(), 0u);
  }
  const auto after = reader->read(0, 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data().get("balance"), Variant(1000u));
}

TEST_F(OrvoDESv2Created, AUsedCardIsFormattedWithItsMasterKey) {
  // Applications only with the card master key: not a card prepared for several layouts.
  Json image = personalisedCard();
  image["picc"]["keySettings"] = 0x0Bu;
  placeCard(image);
  auto reader = readerWithSam();
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_EQ(created->data().get("state/status"), Variant(1u));
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 0);
}

// A card this service created keeps the card's default key settings (free create and delete)
// under the maker's card master key, as a prepared card does: create formats it all the same,
// and never answers with the record the card held.
TEST_F(OrvoDESv2Created, ACardThisServiceCreatedIsFormattedByTheNextCreate) {
  placeCard();
  {
    auto issuer = readerWithSam();
    ASSERT_TRUE(issuer->create(false)) << issuer->error().what();
    VariantMap data = products();
    data.set("transactionCounter", Variant(65520u));
    ASSERT_TRUE(issuer->write(data)) << issuer->error().what();
  }
  ASSERT_EQ(cardState()["picc"]["keySettings"], 0x0F);
  auto reader = OrvoDESv2::CardReader::make(m_tag, insertMakerSam(1), 0);
  clearJournals();
  TestSupport::LogCapture log;
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_TRUE(sent(0xFC));  // format
  EXPECT_EQ(log.text().find("PXW card detected"), std::string::npos);
  EXPECT_EQ(created->data().get("state/status"), Variant(1u));
  EXPECT_EQ(created->data().get("transactionCounter"), Variant(65535u));
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["6"]["value"], 0);
  EXPECT_EQ(cardState()["applications"][Aid]["files"]["8"]["records"].size(), 0u);
}

TEST_F(OrvoDESv2Created, OnAPreparedMultiApplicationCardOnlyTheApplicationIsAdded) {
  // Card master key not the default, free create and delete; another layout already there.
  const std::string piccKey = "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8";
  Json other{
      {"keySettings", 0x0Fu}, {"keySettings2", 0x01u}, {"keys", {zeroKey()}}, {"files", Json::object()}};
  placeCard(cardImage(piccKey, 0x0F, {{"F01010", other}}));
  auto reader = readerWithSam();
  TestSupport::LogCapture log;
  auto created = reader->create(false);
  ASSERT_TRUE(created) << reader->error().what();
  EXPECT_EQ(created->data().get("state/status"), Variant(1u));
  const Json state = cardState();
  EXPECT_EQ(upper(state["picc"]["keys"][0]["value"]), piccKey);
  EXPECT_TRUE(state["applications"].contains("F01010"));
  EXPECT_TRUE(state["applications"].contains(Aid));
  EXPECT_FALSE(sent(0xFC));  // no format

  // With the application there, create only reads.
  clearJournals();
  auto again = OrvoDESv2::CardReader::make(m_tag, insertMakerSam(1), 0);
  clearJournals();
  ASSERT_TRUE(again->create(false)) << again->error().what();
  EXPECT_FALSE(sent(0xCA));  // no CreateApplication
  EXPECT_NE(log.text().find("WARN: Application already present. Skipping creation."), std::string::npos);
}

TEST_F(OrvoDESv2Created, WithoutASamCreateRefusesAndReadUsesTheFallbackKey) {
  // A development card: every key zero, files readable with key 0.
  Json image = makerCard(Aid, files(StateHex, {}), 0x0F);
  Json& app = image["applications"][Aid];
  app["keys"] = {zeroKey(), zeroKey(), zeroKey()};
  for (auto& [number, file] : app["files"].items()) file["access"] = 0x0000u;
  image["picc"]["keys"] = {zeroKey()};
  placeCard(image);
  auto reader = makeReader(nullptr);
  EXPECT_FALSE(reader->create(false));
  EXPECT_EQ(reader->error().what(), "create: No active SAM");
  TestSupport::LogCapture log;
  auto card = reader->read(0, 0);
  ASSERT_TRUE(card) << reader->error().what();
  EXPECT_EQ(card->data().get("balance"), Variant(1000u));
  EXPECT_NE(log.text().find("fallback key"), std::string::npos);
}

// ---- Factory ----

TEST_F(OrvoDESv2Card, TheFactoryHandsTheFirstMifareSamOfItsList) {
  OrvoDESv2::registerLayout();
  placeCard(personalisedCard());
  auto sam = insertMakerSam(1);
  // An empty entry and a SAM of another kind first in the list are passed over.
  m_driver->insertSam(0, std::make_shared<Sim::QjSam>());
  auto qjChannel = std::make_shared<NFC::ISO7816>(m_driver, 0);
  Bytes atr;
  ASSERT_TRUE(qjChannel->powerOn(&atr));
  RFID::CardReaderFactory::Sams sams{nullptr, std::make_shared<NFC::QJsam>(qjChannel, atr), sam};
  auto reader = RFID::CardReaderFactory::createFromTemplateName("OrvoDESv2", m_tag, sams, 0);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->read(0, 0)) << reader->error().what();
}

}  // namespace OrvoDESv2_test
}  // namespace
}  // namespace CardsTest
