// The maker's first stored-value card: its log records byte by byte, the ring of entries,
// and the reader against the card and SAM models: hand-written card images read field by
// field, writes checked in the card's memory, and a card personalised by create.

#include <gtest/gtest.h>

#include "Korvel/Cards/OrvoDESv1/Card.h"
#include "Korvel/Cards/OrvoDESv1/CardReader.h"
#include "Korvel/Cards/OrvoDESv1/LogRecords.h"
#include "Korvel/Cards/OrvoDESv1/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Values/Card.h"
#include "MakerCardRig.h"

namespace CardsTest {
namespace {
namespace OrvoDESv1_test {

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using OrvoDESv1::LogEntry;
using OrvoDESv1::LogHeader;

const std::string Aid = "000003";

std::string zeros(size_t bytes) {
  return std::string(2 * bytes, '0');
}

// ---- Records ----

struct EntryCase {
  std::string id;
  DateTime time;
  int amount;
  std::string hex;
};

TEST(OrvoDESv1Records, LogEntryBytesBothWays) {
  const std::vector<EntryCase> cases{
      {"AB", DateTime(Date(2024, 3, 5), Time(14, 7, 9)), -250, "4142000000050307E80E0709FFFFFF06"},
      // An identifier of 7 characters is cut to 5.
      {"T123456", DateTime(Date(2026, 12, 31), Time(23, 59, 58)), 16777215,
       "54313233341F0C07EA173B3A00FFFFFF"},
      {"", DateTime(Date(2000, 1, 1), Time(0, 0, 0)), 0, "0000000000010107D000000000000000"},
  };
  for (const auto& c : cases) {
    LogEntry entry;
    entry.setTerminalID(c.id);
    entry.setTimestamp(c.time);
    entry.setAmount(c.amount);
    EXPECT_EQ(toHex(entry.toVector()), c.hex) << c.id;
    LogEntry back;
    back.fromVector(fromHex(c.hex));
    EXPECT_EQ(back.terminalID(), c.id.substr(0, 5));
    EXPECT_EQ(back.amount(), c.amount);
    EXPECT_EQ(back.toMap()["timestamp"].toString(), c.time.toString("%Y%m%d%H%M%S"));
  }
}

TEST(OrvoDESv1Records, LogEntryRefusesShortBytesAndTimestampsThatAreNotWhole) {
  LogEntry entry;
  EXPECT_THROW(entry.fromVector(Bytes(15, 0)), std::invalid_argument);
  LinuxLib::VariantMap map{
      {{"amount", Variant(1)}, {"terminalID", Variant("X")}, {"timestamp", Variant("")}}};
  entry.fromMap(map);
  EXPECT_THROW(entry.toVector(), std::invalid_argument);
  map.set("timestamp", "20241332000000");  // month 13
  entry.fromMap(map);
  EXPECT_THROW(entry.toVector(), std::invalid_argument);
}

TEST(OrvoDESv1Records, DayOrMonthZeroReadsAsOne) {
  LogEntry entry;
  entry.fromVector(
      fromHex("4100000000000007E80A0000"
              "00000001"));
  EXPECT_EQ(entry.toMap()["timestamp"].toString(), "20240101100000");
  EXPECT_EQ(OrvoDESv1::cardDate(0, 6, 2025).toString("%Y-%m-%d"), "2025-06-01");
}

TEST(OrvoDESv1Records, LogHeaderBytes) {
  LogHeader header;
  EXPECT_EQ(toHex(header.toVector()), "007300000000");
  header.setSize(2);
  header.setNext(2);
  EXPECT_EQ(toHex(header.toVector()), "007300020002");
  LogHeader back;
  back.fromVector(fromHex("FFFF00720071"));
  EXPECT_EQ(back.capacity(), 65535);
  EXPECT_EQ(back.size(), 114);
  EXPECT_EQ(back.next(), 113);
  EXPECT_THROW(back.fromVector(Bytes(5, 0)), std::invalid_argument);
}

TEST(OrvoDESv1Records, RingSlotOfTheNthNewestEntry) {
  struct Case {
    unsigned next, n, capacity, slot;
  };
  for (const Case& c : {Case{2, 0, 115, 1}, Case{0, 0, 115, 114}, Case{0, 1, 115, 113},
                        Case{114, 0, 115, 113}, Case{5, 120, 115, 114}, Case{0, 0, 1, 0}}) {
    EXPECT_EQ(OrvoDESv1::ringSlot(c.next, c.n, c.capacity), c.slot) << c.next << " " << c.n;
    EXPECT_EQ(OrvoDESv1::slotOffset(c.slot), 6 + 16 * c.slot);
  }
  EXPECT_EQ(OrvoDESv1::slotOffset(114), 1830u);
  EXPECT_THROW(OrvoDESv1::ringSlot(0, 0, 0), std::invalid_argument);
  EXPECT_THROW(OrvoDESv1::ringSlot(115, 0, 115), std::invalid_argument);
}

TEST(OrvoDESv1Records, NewRecordHoldsTheDefaultsAndCopiesStayTyped) {
  auto tag = NFC::Tag::make(nullptr, 0, defaultUid(), {});
  auto card = OrvoDESv1::Card::make(tag);
  EXPECT_EQ(card->name(), "OrvoDESv1");
  EXPECT_EQ(card->balance(), 0u);
  EXPECT_EQ(card->logCapacity(), 115);
  EXPECT_EQ(card->logSize(), 0);
  EXPECT_FALSE(card->blocked());
  EXPECT_EQ(card->lastLogEntry().amount(), 0);
  EXPECT_EQ(card->lastLogEntry().terminalID(), "");
  card->setBlockDate(Date(2024, 3, 5));
  EXPECT_EQ(card->blockDate(), Date(2024, 3, 5));
  EXPECT_EQ(card->data().get("blockInfo/date").toString(), "2024-03-05");
  auto copy = std::dynamic_pointer_cast<OrvoDESv1::Card>(card->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->uidstr(), card->uidstr());
  EXPECT_EQ(copy->data(), card->data());
  copy->data().erase("balance");
  EXPECT_THROW(copy->balance(), std::out_of_range);
}

// ---- Reader on the models ----

// User group 1, "ANNA", serial "S123", expires 2027-06-30.
const std::string PassengerHex =
    "01"
    "414E4E41" +
    zeros(26) + "53313233" + zeros(16) + "1E0607EB";
// Blocked on 2024-03-05.
const std::string BlockHex =
    "050307E8"
    "01" +
    zeros(30);
// The newest entry: terminal "AB", 2024-03-05 14:07:09, -250.
const std::string NewestHex = "4142000000050307E80E0709FFFFFF06";
const std::string OlderHex = "5A00000000010107E8000000000003E8";

// Header and entry slots; the slots not given are zero.
std::string logHex(const std::string& header, const std::map<unsigned, std::string>& slots) {
  std::string hex = header;
  for (unsigned slot = 0; slot < 115; ++slot) hex += slots.count(slot) ? slots.at(slot) : zeros(16);
  return hex;
}

Json files(uint32_t balance, const std::string& log, const std::string& passenger = PassengerHex) {
  Json value = valueFile(0x1120, balance, 0, 0xFFFFFF);
  return Json{{"0", value},
              {"1", dataFile(0, 0x1220, passenger)},
              {"2", dataFile(0, 0x1120, log)},
              {"3", dataFile(0, 0x1120, BlockHex)}};
}

Json card(uint32_t balance = 1000,
          const std::string& log = logHex("007300020002", {{0, OlderHex}, {1, NewestHex}}),
          const std::string& passenger = PassengerHex) {
  return makerCard(Aid, files(balance, log, passenger));
}

class OrvoDESv1Card : public MakerCardRig {
 protected:
  std::shared_ptr<OrvoDESv1::CardReader> reader() {
    auto reader = OrvoDESv1::CardReader::make(m_tag, insertMakerSam());
    clearJournals();
    return reader;
  }
  // Whether the card was asked to authenticate key `key` since the journals were cleared.
  bool authenticated(uint8_t key) const {
    for (const auto& command : m_card->journal().commands())
      if (command.size() >= 2 && command[0] == 0x0A && command[1] == key) return true;
    return false;
  }
  // The committed log file's bytes from `offset`, as upper-case hex.
  std::string logBytes(unsigned offset, unsigned n) const {
    return fileHex(Aid, 2).substr(2 * offset, 2 * n);
  }
};

TEST_F(OrvoDESv1Card, ReadsEveryFieldOfAHandWrittenCard) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read) << r->error().what();
  auto typed = std::dynamic_pointer_cast<OrvoDESv1::Card>(read);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->balance(), 1000u);
  EXPECT_EQ(typed->userGroup(), 1);
  EXPECT_EQ(typed->passengerName(), "ANNA");
  EXPECT_EQ(typed->studentSN(), "S123");
  EXPECT_EQ(read->data().get("cardInfo/expiryDate").toString(), "2027-06-30");
  EXPECT_TRUE(typed->blocked());
  EXPECT_EQ(read->data().get("blockInfo/date").toString(), "2024-03-05");
  EXPECT_EQ(typed->logCapacity(), 115);
  EXPECT_EQ(typed->logSize(), 2);
  EXPECT_EQ(read->data().get("logInfo/next").toInt(), 2);
  EXPECT_EQ(read->data().get("lastLog/amount").toInt(), -250);
  EXPECT_EQ(read->data().get("lastLog/terminalID").toString(), "AB");
  EXPECT_EQ(read->data().get("lastLog/timestamp").toString(), "20240305140709");
  EXPECT_TRUE(authenticated(1));
  EXPECT_FALSE(authenticated(2));
}

TEST_F(OrvoDESv1Card, NewestEntryOfAFullRingIsTheLastSlotAndZeroDayAndMonthReadAsOne) {
  const std::string passenger = "00" + zeros(50) + "000007E9";
  placeCard(card(5, logHex("007300730000", {{114, NewestHex}}), passenger));
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read) << r->error().what();
  EXPECT_EQ(read->data().get("lastLog/terminalID").toString(), "AB");
  EXPECT_EQ(read->data().get("cardInfo/expiryDate").toString(), "2025-01-01");
  EXPECT_EQ(read->data().get("cardInfo/passengerName").toString(), "");
}

TEST_F(OrvoDESv1Card, AnEmptyLogReadsWithTheDefaultEntry) {
  placeCard(card(0, logHex("007300000000", {})));
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read) << r->error().what();
  EXPECT_EQ(read->data().get("lastLog/amount").toInt(), 0);
  EXPECT_EQ(read->data().get("lastLog/terminalID").toString(), "");
  EXPECT_EQ(read->data().get("lastLog/timestamp").toString(), "");
}

// The TCP service's debit: a lower balance and a new entry, the header as read.
VariantMap transaction(VariantMap data, unsigned balance, int amount, const std::string& timestamp) {
  data.set("balance", Variant(balance));
  data.set("lastLog/amount", Variant(amount));
  data.set("lastLog/terminalID", Variant("T1"));
  data.set("lastLog/timestamp", Variant(timestamp));
  return data;
}

TEST_F(OrvoDESv1Card, DebitAppendsTheEntryAndAdvancesTheHeaderWithoutKeyTwo) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  clearJournals();
  auto written = r->write(transaction(read->data(), 700, -300, "20241201101010"));
  ASSERT_TRUE(written) << r->error().what();
  EXPECT_FALSE(authenticated(2));
  EXPECT_TRUE(sent(0xDC));  // debit
  EXPECT_FALSE(sent(0x0C));
  EXPECT_EQ(fileState(Aid, 0)["value"], 700);
  EXPECT_EQ(logBytes(38, 16), "5431000000010C07E80A0A0AFFFFFED4");
  EXPECT_EQ(logBytes(0, 6), "007300030003");
  EXPECT_EQ(written->data().get("logInfo/next").toInt(), 3);
  EXPECT_EQ(written->data().get("logInfo/size").toInt(), 3);

  // Credit: key 2 first; the entry goes to the next slot.
  clearJournals();
  ASSERT_TRUE(r->write(transaction(written->data(), 800, 100, "20241201101011"))) << r->error().what();
  EXPECT_TRUE(authenticated(2));
  EXPECT_TRUE(sent(0x0C));
  EXPECT_EQ(fileState(Aid, 0)["value"], 800);
  EXPECT_EQ(logBytes(54, 16), "5431000000010C07E80A0A0B00000064");
  EXPECT_EQ(logBytes(0, 6), "007300040004");
}

// The entry given is the newest on the card already: the write moves the purse and appends
// nothing, so that a balance-only write of the record read adds no copy of its newest entry.
TEST_F(OrvoDESv1Card, AnEntryEqualToTheNewestIsNotAppendedAgain) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  auto first = r->write(transaction(read->data(), 850, -150, "20241201101010"));
  ASSERT_TRUE(first) << r->error().what();
  auto second = r->write(transaction(first->data(), 700, -150, "20241201101010"));
  ASSERT_TRUE(second) << r->error().what();
  EXPECT_EQ(fileState(Aid, 0)["value"], 700);
  EXPECT_EQ(logBytes(0, 6), "007300030003");
  EXPECT_EQ(logBytes(54, 16), zeros(16));
  // A balance-only write of a fresh read: the purse moves, the log stays.
  VariantMap data = OrvoDESv1::CardReader::make(m_tag, insertMakerSam(1))->read(0, 0)->data();
  data.set("balance", Variant(600u));
  auto reader2 = OrvoDESv1::CardReader::make(m_tag, insertMakerSam(1));
  ASSERT_TRUE(reader2->write(data)) << reader2->error().what();
  EXPECT_EQ(fileState(Aid, 0)["value"], 600);
  EXPECT_EQ(logBytes(0, 6), "007300030003");
  // Written back as read, nothing moves and no entry is added.
  auto again = r->write(second->data());
  ASSERT_TRUE(again) << r->error().what();
  EXPECT_EQ(logBytes(0, 6), "007300030003");
}

// Hosts that hold whole numbers as doubles send them with a fraction part: the record read,
// given back with {"balance":900,"lastLog":{"amount":-100.0,...}}. Each is the number it is: the
// purse and the new entry take -100.0, -2.5e2 and 1000000.0 (a double whose text has an
// exponent, "1e+06") as -100, -250 and 1000000, never the digits their text starts with (-100.0
// was written as -1).
TEST_F(OrvoDESv1Card, AmountsSentAsDoublesAreWrittenAsThoseAmounts) {
  placeCard(card());
  const struct {
    const char* change;
    unsigned balance;
    int amount;
    unsigned slot;
    const char* amountHex;
  } steps[] = {
      {R"({"balance":900,"lastLog":{"amount":-100.0,"terminalID":"T1","timestamp":"20241201101010"}})", 900,
       -100, 2, "FFFFFF9C"},
      {R"({"balance":650.0,"lastLog":{"amount":-2.5e2,"terminalID":"T1","timestamp":"20241201101011"}})", 650,
       -250, 3, "FFFFFF06"},
      {R"({"balance":1.00065e6,"lastLog":{"amount":1000000.0,"terminalID":"T1","timestamp":"20241201101012"}})",
       1000650, 1000000, 4, "000F4240"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    auto r = reader();
    const auto read = r->read(0, 0);
    ASSERT_TRUE(read);
    nlohmann::json request = read->data().toJson();
    request.merge_patch(nlohmann::json::parse(step.change));
    const auto written = r->write(RFID::cardDataFromJson(request));
    ASSERT_TRUE(written) << r->error().what();
    EXPECT_EQ(fileState(Aid, 0)["value"], step.balance);
    EXPECT_EQ(logBytes(OrvoDESv1::slotOffset(step.slot) + 12, 4), step.amountHex);
    const auto back = reader()->read(0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data().get("lastLog/amount"), Variant(step.amount));
    EXPECT_EQ(back->data().get("balance"), Variant(step.balance));
  }
}

TEST_F(OrvoDESv1Card, AppendingToAFullRingWrapsToSlotZero) {
  placeCard(card(50, logHex("007300730072", {{113, NewestHex}})));
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  auto written = r->write(transaction(read->data(), 40, -10, "20241201101010"));
  ASSERT_TRUE(written) << r->error().what();
  EXPECT_EQ(logBytes(1830, 16), "5431000000010C07E80A0A0AFFFFFFF6");
  EXPECT_EQ(logBytes(0, 6), "007300730000");
}

TEST_F(OrvoDESv1Card, BalanceAtItsLimits) {
  placeCard(card(0xFFFFF0));
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  VariantMap data = read->data();
  data.set("balance", Variant(0xFFFFFFu));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  EXPECT_EQ(fileState(Aid, 0)["value"], 0xFFFFFF);
  // Above the upper limit the card refuses, and with no commit the value stays.
  data.set("balance", Variant(0x1000000u));
  EXPECT_FALSE(r->write(data));
  EXPECT_EQ(fileState(Aid, 0)["value"], 0xFFFFFF);
  // Down to exactly zero.
  ASSERT_TRUE(r->read(0, 0));
  data.set("balance", Variant(0u));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  EXPECT_EQ(fileState(Aid, 0)["value"], 0);
}

TEST_F(OrvoDESv1Card, NameIsCutAtThirtyAndFilledWithZeroBytes) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  VariantMap data = read->data();
  data.set("cardInfo/passengerName", Variant(std::string(31, 'N')));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  EXPECT_TRUE(authenticated(2));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "4E";
  EXPECT_EQ(fileHex(Aid, 1).substr(2, 62), thirty + "53");
  data.set("cardInfo/passengerName", Variant("JO"));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  EXPECT_EQ(fileHex(Aid, 1).substr(2, 60), "4A4F" + zeros(28));
  ASSERT_EQ(r->read(0, 0)->data().get("cardInfo/passengerName").toString(), "JO");
}

TEST_F(OrvoDESv1Card, AnEntryWithAMissingKeyOrALogWithoutCapacityFailsWithItsOwnError) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  VariantMap data = transaction(read->data(), 1000, -1, "20241201101010");
  data.erase("lastLog/amount");
  EXPECT_FALSE(r->write(data));
  EXPECT_EQ(r->error().what(), "writeLogEntry: Key not found: lastLog/amount");

  data = transaction(read->data(), 1000, -1, "20241201101010");
  data.set("logInfo/capacity", Variant(0u));
  EXPECT_FALSE(r->write(data));
  EXPECT_EQ(r->error().what(), "write: Invalid value of logInfo/capacity: 0 outside 1..115; nothing was written");
  EXPECT_EQ(logBytes(0, 6), "007300020002");
}

// Text where a number goes is refused by name, never taken as 0: a header of size 0 would lose
// the entries behind it, an entry of 0 would be a transaction that never was.
TEST_F(OrvoDESv1Card, TextWhereANumberGoesIsRefusedNeverTakenAsZero) {
  placeCard(card());
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read);
  const std::string log = fileHex(Aid, 2);
  for (const char* key : {"logInfo/size", "logInfo/next", "lastLog/amount", "balance"}) {
    SCOPED_TRACE(key);
    VariantMap data = transaction(read->data(), 900, -100, "20241201101010");
    data.set(key, Variant("abc"));
    clearJournals();
    EXPECT_FALSE(r->write(data));
    EXPECT_NE(r->error().what().find(std::string("Invalid value of ") + key), std::string::npos)
        << r->error().what();
    EXPECT_EQ(fileHex(Aid, 2), log);
    EXPECT_EQ(fileState(Aid, 0)["value"], 1000);
  }
  auto again = reader()->read(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get("lastLog/amount").toInt(), -250);
  EXPECT_EQ(again->data().get("lastLog/terminalID").toString(), "AB");
}

// A create works its data out before it makes the card new: data its write cannot take leave
// the card in use as it was; data with a whole meaning make a new card holding them, the rest
// of each group as a new card holds it.
TEST_F(OrvoDESv1Card, ACreateWhoseDataCannotBeWrittenLeavesTheCardAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Variant>> data;
    const char* refusedKey;  // none: the create is done
  };
  const Case cases[] = {
      {"balance null", {{"balance", Variant()}}, "balance"},
      {"balance text", {{"balance", Variant("abc")}}, "balance"},
      {"size beyond capacity",
       {{"logInfo/capacity", Variant(10)}, {"logInfo/size", Variant(11)}, {"logInfo/next", Variant(0)}},
       "logInfo/size"},
      {"next beyond capacity",
       {{"logInfo/capacity", Variant(10)}, {"logInfo/size", Variant(0)}, {"logInfo/next", Variant(50)}},
       "logInfo/next"},
      {"entry without its time", {{"lastLog/amount", Variant(5)}, {"lastLog/terminalID", Variant("T1")}},
       "lastLog/timestamp"},
      {"passenger's name alone", {{"cardInfo/passengerName", Variant("X")}}, nullptr},
      {"entry without its header",
       {{"balance", Variant(250u)},
        {"lastLog/amount", Variant(250)},
        {"lastLog/terminalID", Variant("T1")},
        {"lastLog/timestamp", Variant("20241201101010")}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    placeCard(card());
    auto r = reader();
    const Json before = cardState();
    VariantMap data;
    for (const auto& [key, value] : c.data) data.set(key, value);
    const auto made = r->create(false, data);
    if (c.refusedKey) {
      EXPECT_FALSE(made);
      EXPECT_NE(r->error().what().find(c.refusedKey), std::string::npos) << r->error().what();
      EXPECT_EQ(cardState(), before);
      continue;
    }
    ASSERT_TRUE(made) << r->error().what();
    auto read = reader()->read(0, 0);
    ASSERT_TRUE(read);
    for (const auto& [key, value] : c.data)
      EXPECT_EQ(read->data().get(key).toString(), value.toString()) << key;
    // What the data leave out is as on a new card.
    if (!data.exists("balance")) {
      EXPECT_EQ(read->data().get("balance").toUInt(), 0u);
    }
    EXPECT_EQ(read->data().get("cardInfo/studentSN").toString(), "");
  }
}

TEST_F(OrvoDESv1Card, CreateMakesACardItsReadAndWriteUse) {
  placeCard();
  auto r = reader();
  auto created = r->create(false);
  ASSERT_TRUE(created) << r->error().what();
  EXPECT_TRUE(std::dynamic_pointer_cast<OrvoDESv1::Card>(created));
  EXPECT_EQ(created->data().get("logInfo/capacity").toInt(), 115);
  EXPECT_EQ(created->data().get("balance").toUInt(), 0u);

  // The card master key, as the application master key, from entry 0x11.
  EXPECT_EQ(upper(cardState()["picc"]["keys"][0]["value"]), cardKeyHex(AppMasterEntry));
  const Json app = cardState()["applications"][Aid];
  EXPECT_EQ(upper(app["keys"][0]["value"]), cardKeyHex(AppMasterEntry));
  EXPECT_EQ(upper(app["keys"][1]["value"]), cardKeyHex(ReadEntry));
  EXPECT_EQ(upper(app["keys"][2]["value"]), cardKeyHex(WriteEntry));
  struct Expected {
    const char* file;
    int type, access;
  };
  for (const Expected& f : {Expected{"0", 2, 0x1120}, Expected{"1", 0, 0x1220}, Expected{"2", 0, 0x1120},
                            Expected{"3", 0, 0x1120}}) {
    EXPECT_EQ(app["files"][f.file]["type"], f.type) << f.file;
    EXPECT_EQ(app["files"][f.file]["commSet"], 3) << f.file;
    EXPECT_EQ(app["files"][f.file]["access"], f.access) << f.file;
  }
  EXPECT_EQ(app["files"]["0"]["upper"], 0xFFFFFF);
  EXPECT_EQ(logBytes(0, 6), "007300000000");

  VariantMap data = transaction(created->data(), 500, 500, "20261214120000");
  data.set("cardInfo/passengerName", Variant("EVA"));
  data.set("cardInfo/expiryDate", Variant("2030-01-31"));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  auto again = OrvoDESv1::CardReader::make(m_tag, insertMakerSam(1))->read(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data().get("balance").toUInt(), 500u);
  EXPECT_EQ(again->data().get("cardInfo/passengerName").toString(), "EVA");
  EXPECT_EQ(again->data().get("cardInfo/expiryDate").toString(), "2030-01-31");
  EXPECT_EQ(again->data().get("lastLog/amount").toInt(), 500);
  EXPECT_EQ(again->data().get("logInfo/size").toInt(), 1);
}

// Personalize and Block on a card that has never paid: the record read carries the empty
// newest entry of an empty log, which is no entry to append.
TEST_F(OrvoDESv1Card, PassengerAndBlockWritesOnACardWithAnEmptyLog) {
  placeCard(card(0, logHex("007300000000", {})));
  auto r = reader();
  auto read = r->read(0, 0);
  ASSERT_TRUE(read) << r->error().what();
  VariantMap data = read->data();
  data.set("cardInfo/passengerName", Variant("EVA"));
  data.set("blockInfo/blocked", Variant(false));
  ASSERT_TRUE(r->write(data)) << r->error().what();
  EXPECT_EQ(fileHex(Aid, 1).substr(2, 6), "455641");
  EXPECT_EQ(fileHex(Aid, 3).substr(8, 2), "00");
  EXPECT_EQ(logBytes(0, 22), "007300000000" + zeros(16));

  // A new entry whose timestamp does not parse is refused, naming it, before any file changes.
  const std::string passenger = fileHex(Aid, 1);
  data = transaction(r->read(0, 0)->data(), 0, 5, "20241332000000");
  data.set("cardInfo/passengerName", Variant("OTTO"));
  EXPECT_FALSE(r->write(data));
  EXPECT_NE(r->error().what().find("lastLog/timestamp"), std::string::npos) << r->error().what();
  EXPECT_EQ(fileHex(Aid, 1), passenger);
  EXPECT_EQ(logBytes(0, 6), "007300000000");
}

// A read gives the numbers a new record holds signed as signed ones, so that a record read
// and a record made compare key by key.
TEST_F(OrvoDESv1Card, NumbersReadHaveTheTypesOfANewRecord) {
  placeCard(card());
  auto read = reader()->read(0, 0);
  ASSERT_TRUE(read);
  const VariantMap fresh = OrvoDESv1::Card::make(m_tag)->data();
  for (const char* key :
       {"cardInfo/userGroup", "logInfo/capacity", "logInfo/size", "logInfo/next", "lastLog/amount"})
    EXPECT_EQ(read->data().get(key).type(), fresh.get(key).type()) << key;
}

// The SAM of a device that serves only this layout: the entries of the card's keys, no
// transport key and no maker's card master key.
std::map<uint8_t, Bytes> cardKeysOnly() {
  std::map<uint8_t, Bytes> keys;
  for (const uint8_t entry : {AppMasterEntry, ReadEntry, WriteEntry}) keys[entry] = makerSamKeys().at(entry);
  return keys;
}

// Another layout's application, to show what a create leaves alone and what it formats away.
Json otherApplication() {
  return Json{
      {"keySettings", 0x0Fu}, {"keySettings2", 0x01u}, {"keys", {zeroKey()}}, {"files", Json::object()}};
}

// Create on a card that holds the application under its keys makes its files anew and leaves
// the rest of the card alone, whichever card master key it has; a card without the
// application is formatted. Each starts afresh.
TEST_F(OrvoDESv1Card, CreateOnACardInUseStartsItAfresh) {
  struct Case {
    const char* name;
    uint8_t masterEntry;  // the card master key's entry
    bool ownApplication;
  };
  for (const Case& c : {Case{"made by create and written", AppMasterEntry, true},
                        Case{"made before, maker's card master key", PiccMasterEntry, true},
                        Case{"another layout's card", AppMasterEntry, false}}) {
    SCOPED_TRACE(c.name);
    if (c.ownApplication && c.masterEntry == AppMasterEntry) {
      placeCard();
      auto first = reader();
      auto created = first->create(false);
      ASSERT_TRUE(created) << first->error().what();
      VariantMap data = transaction(created->data(), 500, 500, "20261214120000");
      data.set("cardInfo/passengerName", Variant("EVA"));
      ASSERT_TRUE(first->write(data)) << first->error().what();
      Json image = cardState();
      image["applications"]["F01010"] = otherApplication();
      placeCard(image);
    } else {
      Json image = c.ownApplication ? card() : cardImage(cardKeyHex(c.masterEntry), 0x0B, Json::object());
      image["picc"]["keys"][0] = key(cardKeyHex(c.masterEntry));
      image["applications"]["F01010"] = otherApplication();
      placeCard(image);
    }
    auto r = reader();
    auto created = r->create(false);
    ASSERT_TRUE(created) << r->error().what();
    EXPECT_EQ(sent(0xFC), !c.ownApplication) << "format";
    EXPECT_EQ(cardState()["applications"].contains("F01010"), c.ownApplication);
    EXPECT_EQ(upper(cardState()["picc"]["keys"][0]["value"]), cardKeyHex(c.masterEntry));
    EXPECT_EQ(created->data().get("balance").toUInt(), 0u);
    EXPECT_EQ(created->data().get("cardInfo/passengerName").toString(), "");
    EXPECT_EQ(created->data().get("logInfo/size").toInt(), 0);
    EXPECT_EQ(fileState(Aid, 0)["value"], 0);
    EXPECT_EQ(logBytes(0, 6), "007300000000");
  }
}

// A device whose SAM holds the card's keys alone (0x11 to 0x13) makes its own cards afresh;
// a card that would need the transport key 0x0E (a new one, or one without the application) is
// refused, naming it, before anything on it changes.
TEST_F(OrvoDESv1Card, CreateWithTheCardsKeysAloneNeverLeavesACardHalfMade) {
  struct Case {
    const char* name;
    Json image;
    bool made;
  };
  Json otherLayout = cardImage(cardKeyHex(AppMasterEntry), 0x0B, Json::object());
  otherLayout["applications"]["F01010"] = otherApplication();
  Json own = card();
  own["picc"]["keys"][0] = key(cardKeyHex(AppMasterEntry));
  for (const Case& c : {Case{"its own card", own, true}, Case{"another layout's card", otherLayout, false},
                        Case{"a new card", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    placeCard(c.image);
    const Json before = cardState();
    auto r = OrvoDESv1::CardReader::make(m_tag, insertSamWithKeys(cardKeysOnly(), 0));
    auto created = r->create(false);
    if (c.made) {
      ASSERT_TRUE(created) << r->error().what();
      EXPECT_EQ(created->data().get("balance").toUInt(), 0u);
      EXPECT_EQ(logBytes(0, 6), "007300000000");
      continue;
    }
    EXPECT_FALSE(created);
    EXPECT_NE(r->error().what().find("SAM key entry 0x0E"), std::string::npos) << r->error().what();
    EXPECT_EQ(cardState(), before);
  }
}

// The card leaves the field at each command of a create; at the next tap the next create
// completes the card, whether it was new or held the application already.
TEST_F(OrvoDESv1Card, ACreateTornAnywhereIsCompletedByTheNextCreate) {
  for (const bool inUse : {false, true}) {
    SCOPED_TRACE(inUse ? "a card in use" : "a new card");
    placeCard(inUse ? card() : Json(nullptr));
    const Json before = cardState();
    ASSERT_TRUE(reader()->create(false));
    const size_t exchanges = cardExchanges();
    for (size_t k = 0; k < exchanges; ++k) {
      SCOPED_TRACE("removed before exchange " + std::to_string(k + 1));
      m_card->loadState(before);
      tapAgain();
      auto torn = reader();
      m_card->faults().inject(Sim::Fault::removal(), k);
      torn->create(false);
      tapAgain();
      auto next = reader();
      auto created = next->create(false);
      ASSERT_TRUE(created) << next->error().what();
      EXPECT_EQ(created->data().get("balance").toUInt(), 0u);
      EXPECT_EQ(created->data().get("cardInfo/passengerName").toString(), "");
      EXPECT_EQ(logBytes(0, 6), "007300000000");
    }
  }
}

// The card leaves the field after each command of a debit: the next read shows purse and
// log in step, the old transaction or the new one, and the next debit goes through.
TEST_F(OrvoDESv1Card, ADebitTornAnywhereLeavesPurseAndLogInStep) {
  placeCard(card(1000, logHex("007300730072", {{113, NewestHex}, {114, OlderHex}})));
  auto r = reader();
  VariantMap data = transaction(r->read(0, 0)->data(), 700, -300, "20241201101010");
  const Json before = cardState();
  clearJournals();
  ASSERT_TRUE(r->write(data)) << r->error().what();
  const size_t exchanges = cardExchanges();
  for (size_t k = 0; k < exchanges; ++k) {
    SCOPED_TRACE("removed before exchange " + std::to_string(k + 1));
    m_card->loadState(before);
    tapAgain();
    auto torn = reader();
    ASSERT_TRUE(torn->read(0, 0));
    m_card->faults().inject(Sim::Fault::removal(), k);
    torn->write(data);
    tapAgain();
    auto next = reader();
    auto read = next->read(0, 0);
    ASSERT_TRUE(read) << next->error().what();
    const unsigned balance = read->data().get("balance").toUInt();
    const bool old = balance == 1000 && read->data().get("lastLog/amount").toInt() == -250 &&
                     logBytes(0, 6) == "007300730072" && logBytes(1830, 16) == OlderHex;
    const bool moved = balance == 700 && read->data().get("lastLog/amount").toInt() == -300 &&
                       logBytes(0, 6) == "007300730000";
    EXPECT_TRUE(old || moved) << "balance " << balance << ", header " << logBytes(0, 6) << ", newest "
                              << read->data().get("lastLog/amount").toInt();
    if (old) {
      ASSERT_TRUE(next->write(data)) << next->error().what();
      EXPECT_EQ(fileState(Aid, 0)["value"], 700);
      EXPECT_EQ(logBytes(0, 6), "007300730000");
    }
  }
}

TEST_F(OrvoDESv1Card, TheFactoryBuildsItForItsTemplateName) {
  OrvoDESv1::registerLayout();
  placeCard(card());
  RFID::CardReaderFactory::Sams sams{insertMakerSam()};
  auto r = RFID::CardReaderFactory::createFromTemplateName("OrvoDESv1", m_tag, sams, 0x123456);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->read(0, 0)) << r->error().what();
}

}  // namespace OrvoDESv1_test
}  // namespace
}  // namespace CardsTest
