// Irva's DESFire card against the card and QJ SAM models: hand-written file images read field
// by field, and writes checked on the card's committed memory and on the card's and the SAM's
// journals.
// ctest-labels: qj

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Korvel/Cards/IrvaDESv1/CardReader.h"
#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Enumerations.h"
#include "Korvel/Cards/IrvaDESv1/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "Korvel/SAM/QJMqttHandler.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "QjCardImages.h"
#include "core/String.h"
#include "sim/models/common/Crypto.h"
#include "tests/support/LogCapture.h"

namespace CardsTest {
namespace {
namespace IrvaDESv1_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

using namespace IrvaImage;

// Joins the rig's simulated card and QJ SAM to Irva's reader. The small accessors look into the
// card model's state directly, so the tests compare what the card holds with what the reader says
// about it.
class IrvaCard : public QjCardRig {
 protected:
  void SetUp() override { IrvaDESv1::registerLayout(); }

  // Puts down a new card and inserts a new SAM on each call, so a loop that calls it starts every
  // pass from the same balances and counters. The reader is made directly, without the factory.
  std::shared_ptr<IrvaDESv1::CardReader> reader(const Json& image = irvaCard()) {
    placeCard(image);
    m_qj = insertQjSam();
    return IrvaDESv1::CardReader::make(m_tag, m_qj);
  }

  std::string file(int number) const { return fileHex(Aid, number); }
  uint32_t value(int number) const {
    return cardState()["applications"][Aid]["files"][std::to_string(number)]["value"].get<uint32_t>();
  }
  // Records come oldest first, so back() is the one appended last, while the reader's own log
  // lists start with the newest.
  std::vector<std::string> records(int number) const {
    return cardState()["applications"][Aid]["files"][std::to_string(number)]["records"]
        .get<std::vector<std::string>>();
  }

  // The SAM from the last reader() call, kept so that a test can make a second reader on the same
  // SAM.
  std::shared_ptr<NFC::QJsam> m_qj;
};

TEST_F(IrvaCard, ReadsEveryFileFromHandWrittenImages) {
  auto card = reader()->read(1, 1);
  ASSERT_TRUE(card);
  const VariantMap& d = card->data();
  // Values are compared as text, which covers numbers, flags, dates and names alike. The dates of
  // the profile are packed into two bytes as seven bits of years since 1990, four of month and
  // five of day: 2E2F gives 23, 1 and 15, which is 2013-01-15. A field of 0000 reads as
  // 1990-01-01.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"cardInfo/version", "1"},
      {"cardInfo/cardType/prepaid", "true"},
      {"cardInfo/cardType/pass", "false"},
      {"cardInfo/cardType/postPayment", "false"},
      {"cardInfo/cardType/autoReload", "true"},
      {"cardInfo/mediaType", "mifareClassic"},
      {"cardInfo/userClass/customer", "true"},
      {"cardInfo/userClass/maintenance", "false"},
      {"cardInfo/userClass/staff", "false"},
      {"cardInfo/staffType", "busDriver"},
      {"cardInfo/algorithm", "3DES"},
      {"cardInfo/keyVersion", "1"},
      {"cardInfo/idCenter", "1"},
      {"cardInfo/provider", "7"},
      {"cardInfo/cardId", CardId},
      {"cardInfo/alterCardId", "A1B2C3D4E5"},
      {"cardInfo/issueDate", "2024-01-15"},
      {"cardInfo/expireDate", "2030-12-31"},
      {"cardInfo/userCode", "5"},
      {"cardInfo/cardState", "active"},
      {"cardInfo/controlFlag", "ABCD"},
      {"cardInfo/regionCode", "12"},
      {"cardInfo/deposit", "50"},
      {"cardInfo/maxBalance", "100000"},
      {"cardInfo/maxTransAmount", "4294967295"},
      {"cardInfo/productCode", "258"},
      {"cardInfo/extraInfo", "true"},
      {"profileInfo/issueStatus", "reIssuedCharged"},
      {"profileInfo/issueStatusCode", "2"},
      {"profileInfo/startDate", "2013-01-15"},
      {"profileInfo/expireDate", "1990-01-01"},
      {"profileInfo/language", "Greek"},
      {"profileInfo/profileCode", "senior"},
      {"profileInfo/IRVAdiscProfile/code", "3"},
      {"profileInfo/IRVAdiscProfile/expireDate", "2025-06-30"},
      {"profileInfo/FerrovydiscProfile/code", "9"},
      {"profileInfo/FerrovydiscProfile/expireDate", "2013-01-15"},
      {"profileInfo/saleStatus", "sale"},
      {"profileInfo/saleStatusCode", "1"},
      {"profileInfo/agencyId", "17"},
      {"profileInfo/profileId", "12345678"},
      {"profileInfo/birthDate", "1980-02-29"},
      {"products/0/mapVersion", "3"},
      {"products/0/ferrovy/allowPassInIRVA", "true"},
      {"products/0/productType", "M"},
      {"products/0/regionCode", "12"},
      {"products/0/agencyId", "2"},
      {"products/0/groupId", "3"},
      {"products/0/productCode", "4"},
      {"products/0/issueDate", "2024-03-15T10:20:30Z"},
      {"products/0/useStartDate", "true"},
      {"products/0/startDate", "2024-03-16"},
      {"products/0/permtDaysCnt", "30"},
      {"products/0/permtTripsCnt", "100"},
      {"products/0/permitMins", "90"},
      {"products/0/zone/type", "normal"},
      {"products/0/zone/allowedCount", "5"},
      {"products/0/zone/start", "0"},
      {"products/0/zone/end", "0"},
      {"products/0/expDaysCnt", "365"},
      {"products/0/deviceId", "168496141"},
      {"products/0/discountCode", "7"},
      {"products/0/ferrovy/startStationId", "258"},
      {"products/0/ferrovy/stopStationId", "513"},
      {"products/0/productNr", "0"},
      {"products/1/mapVersion", "2"},
      {"products/1/ferrovy/allowPassInIRVA", "false"},
      {"products/1/productType", "B"},
      {"products/1/useStartDate", "false"},
      {"products/1/zone/type", "limited"},
      {"products/1/zone/allowedCount", "0"},
      {"products/1/zone/start", "3"},
      {"products/1/zone/end", "7"},
      {"products/1/productNr", "1"},
      {"counter", "10"},
      {"balance", "1500"},
      {"productCount0", "20"},
      {"productCount1", "0"},
      {"prodStartDate0", "2024-03-16T06:00:00Z"},
      {"busTramInfo/statusCode", "1"},
      {"busTramInfo/transGroupCode", "2"},
      {"busTramInfo/transTypeCode", "3"},
      {"busTramInfo/routeId", "291"},
      {"busTramInfo/stopId", "1110"},
      {"busTramInfo/vehicleId", "4660"},
      {"busTramInfo/driverConsoleId", "22136"},
      {"busTramInfo/loginTime", "2024-03-15T05:00:00Z"},
      {"topupLog/_size", "1"},
      {"topupLog/0/transType", "2"},
      {"topupLog/0/balance", "1003"},
      {"topupLog/0/transSN", "3"},
      {"topupLog/0/amount", "500"},
      {"topupLog/0/samId", "0102030405060708"},
      {"topupLog/0/samTransSN", "9"},
      {"topupLog/0/loadingTime", "2024-03-01T08:30:00Z"},
      {"topupLog/0/discProfileCode", "1"},
      {"topupLog/0/productCode", "6"},
      {"usageLog/_size", "1"},
      {"usageLog/0/mapVersion", "2"},
      {"usageLog/0/checkOut", "true"},
      {"usageLog/0/accumulatedCnt", "5"},
      {"usageLog/0/serialNo", "2"},
      {"usageLog/0/groupCode", "2"},
      {"usageLog/0/typeCode", "7"},
      {"usageLog/0/terminalId", "16909060"},
      {"usageLog/0/transPassType", "5"},
      {"usageLog/0/transPassSlotNo", "2"},
      {"usageLog/0/passInfo/detailId", "4"},
      {"usageLog/0/useDate", "2024-03-15T07:45:10Z"},
      {"usageLog/0/useAmount", "250"},
      {"usageLog/0/passInfo/remainTrips", "11"},
      {"usageLog/0/vehicleId", "4660"},
      {"usageLog/0/startTrip/date", "2024-03-15T07:30:00Z"},
      {"usageLog/0/startTrip/samId", "153"},
      {"usageLog/0/startTrip/stasionId", "772"},
      {"usageLog/0/accTripCount", "1"},
      {"usageLog/0/accTripAmount", "564"},
      {"usageLog/0/airport/pass1/checkIn", "true"},
      {"usageLog/0/airport/pass1/checkOut", "false"},
      {"usageLog/0/airport/pass2/checkIn", "false"},
      {"usageLog/0/airport/pass2/checkOut", "true"},
      {"samMetadata/samTransSN", "40"},
      {"samMetadata/valueBal", "10000"},
  };
  for (const auto& [key, text] : expected) {
    // Existence is asserted first, so a key the reader left out is reported as missing and not as
    // a wrong value.
    ASSERT_TRUE(d.exists(key)) << key;
    EXPECT_EQ(d[key].toString(), text) << key;
  }
  // The two product slots carry no size key, unlike the logs, and this usage record brings no zone
  // group with it.
  EXPECT_FALSE(d.exists("products/_size"));
  EXPECT_FALSE(d.exists("usageLog/0/passInfo/zone"));
}

// The size reported is the smallest of three numbers: the records asked for, the records on the
// card, and nine. Asking for 12 of ten usages gives 9, asking for five of three top-ups gives 3,
// and asking for none leaves the size key out.
TEST_F(IrvaCard, LogListsEndAtTheFirstMissingRecordAndAtNine) {
  std::vector<std::string> many;
  // The number passed to usageHex() comes back as serialNo. With ten records and newest first,
  // index 0 shows 10 and index 8 shows 2, so record 1 is the one the limit drops.
  for (int i = 1; i <= 10; ++i) many.push_back(usageHex(i));
  const struct {
    unsigned usage, topup;
    const char* usageSize;
    const char* topupSize;
  } cases[] = {{0, 0, nullptr, nullptr}, {12, 5, "9", "3"}, {2, 1, "2", "1"}};
  for (const auto& c : cases) {
    auto card = reader(irvaCard({topupHex(1), topupHex(2), topupHex(3)}, many))->read(c.usage, c.topup);
    ASSERT_TRUE(card);
    const VariantMap& d = card->data();
    EXPECT_EQ(d.exists("usageLog/_size"), c.usageSize != nullptr);
    EXPECT_EQ(d.exists("topupLog/_size"), c.topupSize != nullptr);
    if (c.usageSize) {
      EXPECT_EQ(d["usageLog/_size"].toString(), c.usageSize);
    }
    if (c.topupSize) {
      EXPECT_EQ(d["topupLog/_size"].toString(), c.topupSize);
    }
    if (c.usage == 12) {
      EXPECT_EQ(d["usageLog/0/serialNo"].toString(), "10");  // newest first
      EXPECT_EQ(d["usageLog/8/serialNo"].toString(), "2");
      EXPECT_EQ(d["topupLog/2/transSN"].toString(), "1");
    }
  }
}

// Guards the cost of a read. The fixed part is 1 + 1 + 1 + 2 + 6 + 1 = 12 exchanges. Log records
// cost one exchange each, and a list that ends early costs one more for the record that is not
// there; nine usages reach the limit, so no tenth is asked for.
TEST_F(IrvaCard, ReadTakesOneExchangePerFileAndFiveBalanceQueries) {
  std::vector<std::string> many;
  for (int i = 1; i <= 10; ++i) many.push_back(usageHex(i));
  const struct {
    unsigned usage, topup;
    size_t card;
  } cases[] = {
      // Select, CARD_INFO, HOLDER_PROFILE, PASS_ISSUE in two frames (64 bytes), six values, UTIL1.
      {0, 0, 12},
      // And three top-ups plus the missing fourth, nine usages.
      {9, 9, 12 + 4 + 9},
  };
  for (const auto& c : cases) {
    auto irva = reader(irvaCard({topupHex(1), topupHex(2), topupHex(3)}, many));
    // Cleared after the reader is made, so that whatever placing the card and inserting the SAM
    // sent is not counted.
    clearJournals();
    ASSERT_TRUE(irva->read(c.usage, c.topup));
    EXPECT_EQ(cardExchanges(), c.card) << c.usage;
    const auto commands = samCommands();
    ASSERT_EQ(commands.size(), 5u);
    // The five queries differ only in P2, which runs from 1 to 5 in order. The closing 04 is the
    // expected length, a four-byte answer to each.
    for (uint8_t p2 = 1; p2 <= 5; ++p2)
      EXPECT_EQ(toHex(commands[p2 - 1]), "805B00" + toHex(Bytes{p2}) + "04");
  }
}

// The card holds a value that counts down from 2100000000, and the reader shows the difference:
// 2100000000 - 2099999990 = 10. The subtraction is unsigned in 32 bits, so a file one above the
// start gives 4294967295 and not -1.
TEST_F(IrvaCard, CounterCountsTransactionsUpAndWraps) {
  for (const auto& [fileValue, counter] : std::vector<std::pair<uint32_t, std::string>>{
           {2099999990u, "10"}, {2100000000u, "0"}, {2100000001u, "4294967295"}}) {
    auto card = reader(irvaCard({}, {}, fileValue))->read(0, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->data()["counter"].toString(), counter);
  }
}

// The SAM only adds its own balances to a read. Without one the card is still returned, the
// samMetadata keys are left out, and the log tells why.
TEST_F(IrvaCard, ReadsWithoutASamAndSaysSo) {
  placeCard(irvaCard());
  TestSupport::LogCapture log;
  auto card = IrvaDESv1::CardReader::make(m_tag, nullptr)->read(0, 0);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->data().exists("samMetadata/valueBal"));
  EXPECT_NE(log.text().find("Failed to get samMetadata after successful card reading!"), std::string::npos);
}

// This side never personalises the card: create says so, and leaves a card in use as it is.
TEST_F(IrvaCard, CreateIsRefusedByNameAndSendsNothing) {
  expectCreateRefusedUnchanged(*reader(), "IrvaDESv1");
}

TEST_F(IrvaCard, FactoryGivesTheFirstQjSam) {
  placeCard(irvaCard());
  auto qj = insertQjSam();
  // The null entry in front has to be passed over to reach the QJ SAM behind it.
  auto made = RFID::CardReaderFactory::createFromTemplateName("IrvaDESv1", m_tag, {nullptr, qj}, 0);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "IrvaDESv1");
  ASSERT_TRUE(made->read(0, 0));
  // Only a reader that really holds the SAM can fill this key, so it shows which entry of the list
  // the factory took.
  EXPECT_TRUE(made->activeCard()->data().exists("samMetadata/valueBal"));
}

// ---- Writes ----

class IrvaWrite : public IrvaCard {
 protected:
  // Every write test starts here, because a write is judged against the card this same reader last
  // read. Three top-up records are read and no usages, and the journals are emptied afterwards, so
  // what they show later belongs to the write alone. If the read fails, the test is marked as
  // failed and gets an empty map.
  VariantMap readCard(const Json& image = irvaCard()) {
    m_reader = reader(image);
    auto card = m_reader->read(0, 3);
    EXPECT_TRUE(card);
    clearJournals();
    m_qjModel->journal().clear();
    return card ? card->data() : VariantMap{};
  }
  std::shared_ptr<RFID::Card> write(const VariantMap& data) { return m_reader->write(data); }
  // The top-up group of a new top-up, as a caller fills it.
  static void topup(VariantMap& data, unsigned type, int64_t balance, int64_t amount) {
    // Only the fields named here are set. The others of record 0, such as samTransSN, keep what
    // the read put there, so the result is a changed copy of the newest record. Tests that want
    // another transSN or samId must set it after this call.
    data.set("topupLog/_size", Variant(1u));
    data.set("topupLog/0/transType", Variant(type));
    data.set("topupLog/0/balance", Variant(static_cast<long long>(balance)));
    data.set("topupLog/0/transSN", Variant(7u));
    data.set("topupLog/0/amount", Variant(static_cast<long long>(amount)));
    data.set("topupLog/0/samId", Variant("0102030405060708"));
    data.set("topupLog/0/loadingTime", Variant("2024-03-20T09:00:00Z"));
  }
  // What the SAM's reload debit (80 54) received: IDcenter, VKSET, trt, the card id, transCnt,
  // amount, the card's cryptogram and the native command.
  void expectReloadRequest(uint8_t trt, uint32_t transSN, uint32_t amount, const Bytes& command) {
    // Looks up the data of the SAM's 54 command. The offsets are: 2 for trt, 3 to 10 for the card
    // id, 11 to 14 for the transaction count, 15 to 18 for the amount, 19 to 26 for the
    // cryptogram, and from 27 on the card command.
    const Bytes debit = samData(0x54);
    // Keeps the iterators below inside the data. It only leaves this helper, and the calling test
    // goes on with a failure noted.
    ASSERT_GE(debit.size(), 27u);
    EXPECT_EQ(debit[2], trt);
    EXPECT_EQ(toHex(Bytes(debit.begin() + 3, debit.begin() + 11)), CardId);
    EXPECT_EQ(toHex(Bytes(debit.begin() + 11, debit.begin() + 15)), toHex(be32(transSN)));
    EXPECT_EQ(toHex(Bytes(debit.begin() + 15, debit.begin() + 19)), toHex(be32(amount)));
    // The eight cryptogram bytes before offset 27 are passed over, and everything after them must
    // be the native command alone.
    EXPECT_EQ(toHex(Bytes(debit.begin() + 27, debit.end())), toHex(command));
  }
  // Most significant byte first, the order the SAM uses: 2000 becomes 000007D0. The card's own
  // commands carry their numbers the other way round.
  static Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
  // The signature the SAM model gives a reload: its first 28 answer bytes signed.
  std::string expectedSignature(uint8_t trt, uint32_t transSN, uint32_t amount, uint32_t samBalanceAfter) {
    // Rebuilds the signed bytes: four of header with trt in third place, eight of SAM id and four
    // numbers of four bytes, which makes 4 + 8 + 16 = 28. The signature is the first four bytes of
    // their CMAC, eight hex digits in the record.
    Bytes record{0x01, 0x01, trt, 0x01};
    const Bytes samId = m_qjModel->samId();
    record.insert(record.end(), samId.begin(), samId.end());
    // The SAM's transaction number starts at 40 and goes up with the reload, so 41 holds only for
    // the first reload of a newly inserted SAM.
    for (uint32_t v : {41u, samBalanceAfter, transSN, amount}) {
      const Bytes b = be32(v);
      record.insert(record.end(), b.begin(), b.end());
    }
    const Bytes mac = Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, m_qjModel->keys().sign, record);
    return toHex(Bytes(mac.begin(), mac.begin() + 4));
  }

  // Has to be the reader that did the read, since its write works out the changes from the card it
  // remembers.
  std::shared_ptr<IrvaDESv1::CardReader> m_reader;
};

TEST_F(IrvaWrite, PurseTopUpIsAuthorisedByTheSamAndMacedWithItsAnswer) {
  VariantMap data = readCard();
  // The purse and the top-up record are both given the new balance of 2000: the 1500 on the card
  // plus the amount of 500.
  data.set("balance", Variant(2000u));
  topup(data, 2, 2000, 500);
  auto card = write(data);
  ASSERT_TRUE(card) << m_reader->error().what();
  // Credit of 500 on file 05, the SAM told transSN - 1 and the new balance.
  expectReloadRequest(2, 6, 2000, fromHex("0C05F4010000"));
  EXPECT_EQ(value(0x05), 2000u);
  // For a purse top-up the SAM is charged with the new balance and not with the amount added:
  // 10000 - 2000 = 8000.
  EXPECT_EQ(m_qjModel->balances().valueBal, 8000u);
  EXPECT_EQ(card->data()["topUpSign"].toString(), expectedSignature(2, 6, 2000, 8000));
  // The data given, plus the additions and the transaction counter the card now holds.
  EXPECT_EQ(card->data()["counter"].toString(), "11");
  // One debit of the down-counting file, 2099999990 to 2099999989, is what moves the counter from
  // 10 to 11.
  EXPECT_EQ(value(0x1A), 2099999989u);
  // One top-up record appended: header, type 2, balance 2000, transSN 7, amount 500, ...
  const auto topups = records(0x14);
  ASSERT_EQ(topups.size(), 4u);
  // The first 15 bytes: 0824, type 02, then 000007D0, 00000007 and 000001F4 for balance, number
  // and amount.
  EXPECT_EQ(topups.back().substr(0, 30), "082402000007D000000007000001F4");
}

// A QJ SAM whose reload answers come back `delta` bytes off, as a remote SAM (or whoever
// answers in its place) may send them.
class OffLengthReloadSam : public NFC::QJsam {
 public:
  using QJsam::QJsam;
  ErrorCode debitSAMforCardReload(uint8_t center, uint8_t keySet, uint8_t trt, const Bytes& divInput,
                                  const Bytes& transCnt, const Bytes& amount, const Bytes& cryptogram,
                                  const Bytes& command, Bytes& out) override {
    // The real SAM does its work first, debit included, and only the length of its answer is
    // altered afterwards.
    const ErrorCode code = QJsam::debitSAMforCardReload(center, keySet, trt, divInput, transCnt, amount,
                                                        cryptogram, command, out);
    // The sum is done in int so that a delta of -1 can shorten the answer. A longer answer is
    // filled up with EE bytes after the genuine ones.
    out.resize(static_cast<size_t>(static_cast<int>(out.size()) + delta), 0xEE);
    return code;
  }
  int delta = 0;
};

// The signature and the card command's MAC are taken from the reload answer only when it has
// the reload's own length: a shorter or longer one never reaches the card.
TEST_F(IrvaWrite, AReloadAnswerOfAnyOtherLengthNeverReachesTheCard) {
  // Answers of 51, 53 and 60 bytes. The genuine bytes still stand at the front of the longer two,
  // so a check for a minimum length alone would let those through.
  for (const int delta : {-1, 1, 8}) {
    SCOPED_TRACE(delta);
    placeCard(irvaCard());
    // insertQjSam() hands back the base type. The cast holds because the class was named in the
    // same call.
    auto sam = std::static_pointer_cast<OffLengthReloadSam>(insertQjSam<OffLengthReloadSam>());
    sam->delta = delta;
    m_reader = IrvaDESv1::CardReader::make(m_tag, sam);
    auto read = m_reader->read(0, 0);
    ASSERT_TRUE(read) << m_reader->error().what();
    VariantMap data = read->data();
    data.set("balance", Variant(2000u));
    topup(data, 2, 2000, 500);
    const Json before = cardState()["applications"];
    EXPECT_FALSE(write(data));
    EXPECT_EQ(m_reader->error().what(),
              "authForReload: Reload answer of " + std::to_string(52 + delta) + " bytes, 52 expected");
    // The files are as they were before the write, although the SAM had already answered the
    // reload.
    EXPECT_EQ(cardState()["applications"], before);
  }
}

TEST_F(IrvaWrite, ProductReloadWritesTheProductAndMovesItsValues) {
  // Product 1 gets 20 trips (bytes 15-16) and its counter; product 0 a new start date
  // (bytes 11-12, 2024-03-20 = 4474) and its start-date file.
  const std::string product1 = Product1Hex.substr(0, 30) + "0014" + Product1Hex.substr(34);
  // Byte 11 starts at digit 22. The date 4474 splits into 34, 3 and 20: 1990 + 34 = 2024, March,
  // day 20.
  const std::string product0 = Product0Hex.substr(0, 22) + "4474" + Product0Hex.substr(26);
  const struct {
    unsigned type;
    uint8_t trt;
    const char* productKey;
    Variant productValue;
    const char* valueKey;
    Variant value;
    // The card command the SAM has to see: 3D, file 10, then offset and length in three bytes
    // each, lowest first. Product 1 starts at byte 32, so its offset is 200000, and product 0 has
    // 000000. Both are written whole, with a length of 32.
    std::string command;
    std::string passIssue;
    int valueFile;
    // What the value file holds afterwards. A start time is packed into 32 bits, here with years
    // counted from 2010: 14 at bit 26, month 3 at bit 22, day 20 at bit 17 and hour 6 at bit 12
    // add up to 954753024, which is 2024-03-20T06:00:00Z.
    uint32_t fileValue;
  } cases[] = {
      {9, 9, "products/1/permtTripsCnt", Variant(20u), "productCount1", Variant(20u),
       "3D10200000200000" + product1, Product0Hex + product1, 0x0D, 20u},
      {11, 11, "products/0/startDate", Variant("2024-03-20"), "prodStartDate0",
       Variant("2024-03-20T06:00:00Z"), "3D10000000200000" + product0, product0 + Product1Hex, 0x0E,
       954753024u},
  };
  for (const auto& c : cases) {
    VariantMap data = readCard();
    data.set(c.productKey, c.productValue);
    data.set(c.valueKey, c.value);
    // The top-up's balance is 0 and plays no part here. A product reload charges the SAM with the
    // amount, 10000 - 1200 = 8800, where a purse top-up charges it with the new balance.
    topup(data, c.type, 0, 1200);
    auto card = write(data);
    ASSERT_TRUE(card) << c.type << ": " << m_reader->error().what();
    expectReloadRequest(c.trt, 6, 1200, fromHex(c.command));
    EXPECT_EQ(file(0x10), c.passIssue) << c.type;
    // The value file has to move in the same write as the product, or the card would hold a
    // product whose counter or start time does not match it.
    EXPECT_EQ(value(c.valueFile), c.fileValue) << c.type;
    EXPECT_EQ(card->data()["topUpSign"].toString(), expectedSignature(c.trt, 6, 1200, 8800)) << c.type;
    EXPECT_EQ(m_qjModel->balances().valueBal, 8800u) << c.type;
  }
}

// Products 0 and 1 stay as read, so there is no product command for the SAM to authorise. Type 10
// still lets the counter and the start time of product 0 move, without a debit and therefore
// without a signature.
TEST_F(IrvaWrite, WithoutAChangedProductTheTypeMovesTheChangedValuesWithoutAReload) {
  VariantMap data = readCard();
  data.set("productCount0", Variant(25u));
  data.set("prodStartDate0", Variant("2024-03-20T06:00:00Z"));
  topup(data, 10, 0, 0);
  TestSupport::LogCapture log;
  auto card = write(data);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_FALSE(samSent(0x54));
  EXPECT_EQ(value(0x0C), 25u);
  EXPECT_EQ(value(0x0E), 954753024u);
  EXPECT_FALSE(card->data().exists("topUpSign"));
  EXPECT_NE(log.text().find("No topUpSign data found!"), std::string::npos);
}

// The type decides which value files a write may move. A changed value outside that set is an
// error naming its key, and is not dropped silently, because the caller would then take it for
// written.
TEST_F(IrvaWrite, AValueChangeTheTypeDoesNotWriteFailsBeforeAnythingIsCommitted) {
  const struct {
    const char* name;
    unsigned type;
    const char* key;
    Variant value;
  } cases[] = {{"type 0 with a counter", 0, "productCount0", Variant(21u)},
               {"type 9 with a start date", 9, "prodStartDate1", Variant("2024-05-01T00:00:00Z")},
               {"type 2 with a counter", 2, "productCount1", Variant(3u)},
               {"type 0 with a balance", 0, "balance", Variant(1600u)}};
  for (const auto& c : cases) {
    VariantMap data = readCard();
    const Json before = cardState();
    data.set(c.key, c.value);
    topup(data, c.type, 1500, 0);
    // A change that would be accepted by itself. The unchanged files show that it is not committed
    // when another part of the same write is refused.
    data.set("profileInfo/agencyId", Variant(99u));
    EXPECT_FALSE(write(data)) << c.name;
    EXPECT_NE(m_reader->error().what().find(c.key), std::string::npos) << c.name << m_reader->error().what();
    EXPECT_EQ(cardState()["applications"], before["applications"]) << c.name;
  }
}

TEST_F(IrvaWrite, ProfileIsWrittenAsItsTwoRangesAndTheReservedBytesStay) {
  VariantMap data = readCard();
  data.set("profileInfo/language", Variant("English"));
  // Giving "unknown" in place of a named status writes FF, as the expected bytes show. A status
  // that was read as "unknown" and left alone keeps its own byte instead.
  data.set("profileInfo/saleStatus", Variant("unknown"));
  data.set("profileInfo/issueStatus", Variant("terminated"));
  data.set("profileInfo/profileId", Variant(7u));
  data.set("topupLog/_size", Variant(3u));
  // Changing only the type makes record 0 differ from the newest one on the card, which is enough
  // to append a record. Type 0 needs no payment, so the SAM is not asked for a reload.
  data.set("topupLog/0/transType", Variant(0u));
  TestSupport::LogCapture log;
  ASSERT_TRUE(write(data)) << m_reader->error().what();
  // In order: two leading bytes, issue status 03, the two profile dates, language 2C, profile code
  // 04, the two discount entries with their dates, sale status FF, agency 11, reserved bytes,
  // profile id, birth date with its decimal digits as they are read, and reserved bytes again.
  EXPECT_EQ(file(0x04),
            "B230"
            "03"
            "2E2F"
            "0000"
            "2C"
            "04"
            "03"
            "46DE"
            "09"
            "2E2F"
            "FF"
            "11" +
                ReservedA +
                "00000007"
                "19800229" +
                ReservedB);
  EXPECT_NE(log.text().find("WARN: Received 3 TopUp records. Only 1 will be written to card"),
            std::string::npos);
  const auto topups = records(0x14);
  // Six hex digits are the two header bytes and the type. Everything behind them comes from the
  // record that was read.
  ASSERT_EQ(topups.size(), 4u);
  // The newest record read back, with the new type.
  EXPECT_EQ(topups.back(), "082400" + topupHex(3).substr(6));
  EXPECT_FALSE(samSent(0x54));
}

// A write sends only the differences between the data given and the card last read. The data
// carries a type 2 top-up, which would otherwise mean a payment, but balance and record match the
// card, so nothing is left to do.
TEST_F(IrvaWrite, TheRecordReadWrittenBackSendsNothingAndSpendsNothing) {
  VariantMap data = readCard();
  // As read back: type 2 with the balance the card holds and the newest top-up record.
  TestSupport::LogCapture log;
  auto card = write(data);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_EQ(cardExchanges(), 0u);
  // The second byte of a command is its instruction. Only balance queries are allowed here, as
  // they spend nothing.
  for (const Bytes& command : samCommands()) EXPECT_EQ(command[1], 0x5B) << toHex(command);  // balance only
  EXPECT_EQ(m_qjModel->balances().valueBal, 10000u);
  EXPECT_EQ(value(0x1A), 2099999990u);
  EXPECT_EQ(records(0x14).size(), 3u);
  EXPECT_FALSE(card->data().exists("topUpSign"));
  EXPECT_NE(log.text().find("No topUpSign data found!"), std::string::npos);
}

// One debit covers the whole write however many files change, and a write needs no top-up for it.
// The file goes from 2099999990 to 2099999989 and then to 2099999988, one step for each of the two
// writes.
TEST_F(IrvaWrite, EveryWriteThatChangesTheCardDebitsTheCounterOnce) {
  VariantMap data = readCard();
  data.set("profileInfo/agencyId", Variant(12u));
  auto card = write(data);
  ASSERT_TRUE(card) << m_reader->error().what();
  EXPECT_FALSE(samSent(0x54));
  EXPECT_EQ(value(0x1A), 2099999989u);
  EXPECT_EQ(card->data()["counter"].toString(), "11");
  EXPECT_EQ(records(0x14).size(), 3u);  // the top-up records read back are on the card already
  // Without any top-up group, the next change.
  data = card->data();
  // Takes every key of the top-up group away, the size included, so the second write arrives
  // without the group and not with an empty one.
  for (const std::string& key : data.keys())
    if (key.rfind("topupLog/", 0) == 0) data.erase(key);
  data.set("profileInfo/agencyId", Variant(13u));
  ASSERT_TRUE(write(data)) << m_reader->error().what();
  EXPECT_EQ(value(0x1A), 2099999988u);
  // A missing top-up group appends nothing and deletes nothing.
  EXPECT_EQ(records(0x14).size(), 3u);
  EXPECT_EQ(value(0x05), 1500u);
}

TEST_F(IrvaWrite, EverythingIsCheckedBeforeTheSamSpendsItsBudget) {
  // A reload of product 1 (20 trips) whose write then fails a check: the SAM's budget and
  // transaction number stay, and nothing reaches the card.
  const struct {
    const char* name;
    const char* key;
    Variant value;
  } cases[] = {{"a profile date that is no date", "profileInfo/startDate", Variant("2013-02-30")},
               {"a top-up record the card cannot hold", "topupLog/0/samId", Variant("XYZ")},
               {"a start date the type does not move", "prodStartDate0", Variant("2024-05-01T00:00:00Z")}};
  for (const auto& c : cases) {
    VariantMap data = readCard();
    const Json before = cardState();
    data.set("products/1/permtTripsCnt", Variant(20u));
    data.set("productCount1", Variant(20u));
    topup(data, 9, 0, 1200);
    // Comes after topup(), which fills in topupLog/0/samId itself and would overwrite the case's
    // value.
    data.set(c.key, c.value);
    EXPECT_FALSE(write(data)) << c.name;
    EXPECT_FALSE(samSent(0x54)) << c.name;
    EXPECT_EQ(m_qjModel->balances().valueBal, 10000u) << c.name;
    // A reload would have raised this to 41 and taken 1200 from the balance. Both unchanged means
    // the check failed before the SAM was asked.
    EXPECT_EQ(m_qjModel->balances().samTransSN, 40u) << c.name;
    EXPECT_EQ(cardState()["applications"], before["applications"]) << c.name;
  }
}

// One write carries at most one changed product, and only with a type meant for products. With
// products 0 and 1 both changed under type 9, the error names the key of product 1. Types 0 and 2
// carry no product at all.
TEST_F(IrvaWrite, AProductChangeTheTypeCannotCarryFailsNamingIt) {
  const struct {
    const char* name;
    unsigned type;
    bool both;  // product 0 changed as well as product 1
    const char* named;
  } cases[] = {{"two products with type 9", 9, true, "products/1/permtTripsCnt"},
               {"a product with type 0", 0, false, "products/1/permtTripsCnt"},
               {"a product with type 2", 2, false, "products/1/permtTripsCnt"}};
  for (const auto& c : cases) {
    VariantMap data = readCard();
    const Json before = cardState();
    data.set("products/1/permtTripsCnt", Variant(20u));
    if (c.both) data.set("products/0/discountCode", Variant(9u));
    topup(data, c.type, 1500, 1200);
    EXPECT_FALSE(write(data)) << c.name;
    EXPECT_NE(m_reader->error().what().find(c.named), std::string::npos)
        << c.name << ": " << m_reader->error().what();
    EXPECT_FALSE(samSent(0x54)) << c.name;
    EXPECT_EQ(cardState()["applications"], before["applications"]) << c.name;
  }
}

TEST_F(IrvaWrite, ProfileCodesTheTablesDoNotNameKeepTheirBytes) {
  // Issue status 9, language 0x99, profile code 12 and sale status 7 read as "unknown" texts.
  std::string profile = ProfileHex;
  // Digit 4 is byte 2, the issue status. Digit 14 covers bytes 7 and 8, language 99 and profile
  // code 0C, which is 12. Digit 30 is byte 15, the sale status.
  profile.replace(4, 2, "09");
  profile.replace(14, 4, "990C");
  profile.replace(30, 2, "07");
  VariantMap data = readCard(irvaCard({topupHex(1)}, {}, 2099999990u, profile));
  EXPECT_EQ(data["profileInfo/issueStatus"].toString(), "unknown");
  EXPECT_EQ(data["profileInfo/language"].toString(), "unknown");
  // The only change, to a byte right behind the sale status. Turning the "unknown" texts back into
  // codes would put FF over the 09 and the 07, so fields that did not change have to keep the
  // card's bytes.
  data.set("profileInfo/agencyId", Variant(0x22u));
  ASSERT_TRUE(write(data)) << m_reader->error().what();
  std::string expected = profile;
  expected.replace(32, 2, "22");
  EXPECT_EQ(file(0x04), expected);
}

TEST_F(IrvaWrite, TransactionNumberZeroHasNoNumberBeforeItForTheSam) {
  VariantMap data = readCard();
  const Json before = cardState();
  data.set("balance", Variant(2000u));
  topup(data, 2, 2000, 500);
  // The SAM is sent transSN - 1. For 0 that would wrap to 4294967295 in 32 bits, so the write is
  // refused with the key's name before any reload is asked for.
  data.set("topupLog/0/transSN", Variant(0u));
  EXPECT_FALSE(write(data));
  EXPECT_NE(m_reader->error().what().find("topupLog/0/transSN"), std::string::npos)
      << m_reader->error().what();
  EXPECT_FALSE(samSent(0x54));
  EXPECT_EQ(m_qjModel->balances().valueBal, 10000u);
  EXPECT_EQ(cardState()["applications"], before["applications"]);
}

// The type is looked at before anything else goes out: the card sees no exchange and the SAM no
// reload.
TEST_F(IrvaWrite, UnsupportedTypeSendsNothingAfterTheRead) {
  VariantMap data = readCard();
  topup(data, 5, 0, 0);
  EXPECT_FALSE(write(data));
  EXPECT_EQ(m_reader->error().what(), "write: Unsupported transaction type received!");
  EXPECT_EQ(cardExchanges(), 0u);
  EXPECT_FALSE(samSent(0x54));
}

// Every failure of the layout carries the QJ SAM's balance: a refusal of the data by the checks
// of keys and values every layout shares as much as one of its own, and a create.
TEST_F(IrvaWrite, EveryRefusalCarriesTheSamsBalance) {
  // Compares the numbers inside the error with the SAM model's state. The balances are asserted to
  // be present first, since an error without them carries null and the lookups below would have
  // nothing to find.
  const auto expectBalance = [&](const RFID::Error& error, const std::string& named) {
    EXPECT_NE(error.what().find(named), std::string::npos) << error.what();
    const nlohmann::json metadata = error.samMetadata();
    ASSERT_TRUE(metadata.is_object() && metadata.contains("valueBal") && metadata.contains("samTransSN"))
        << error.what() << ": " << metadata;
    EXPECT_EQ(metadata["valueBal"], m_qjModel->balances().valueBal) << metadata;
    EXPECT_EQ(metadata["samTransSN"], m_qjModel->balances().samTransSN) << metadata;
  };
  const struct {
    const char* name;
    // Applied to data freshly read, so the one change made here is the reason for the refusal.
    std::function<void(VariantMap&)> change;
    const char* named;
  } cases[] = {
      {"unknown key", [](VariantMap& d) { d.set("bogusField", Variant(5u)); }, "bogusField"},
      {"unknown key given {}", [](VariantMap& d) { d["bogusGroup"] = Variant("{}", Variant::Map); }, "bogusGroup"},
      {"value the key's codec refuses", [](VariantMap& d) { d.set("balance", Variant("abc")); }, "balance"},
      {"the layout's own refusal", [](VariantMap& d) { topup(d, 5, 0, 0); }, "Unsupported transaction type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantMap data = readCard();
    const Json before = cardState();
    c.change(data);
    EXPECT_FALSE(write(data));
    expectBalance(m_reader->error(), c.named);
    EXPECT_EQ(cardState()["applications"], before["applications"]);
  }
  VariantMap unknown;
  unknown.set("bogusField", Variant(1u));
  auto creator = reader();
  // With unknown data the create is refused for the key. Without data it goes on to the layout's
  // own refusal, and both errors have to bring the balances.
  EXPECT_FALSE(creator->create(false, unknown));
  expectBalance(creator->error(), "bogusField");
  EXPECT_FALSE(creator->create(false));
  expectBalance(creator->error(), "does not personalise");
}

TEST_F(IrvaWrite, AFailureAtAnyStepCommitsNothing) {
  // The SAM loses a key; the card refuses the n-th command.
  const struct {
    const char* name;
    uint8_t missingEntry;
  } cases[] = {{"reload key", 0x35}, {"profile key", 0x33}, {"counter key", 0x34}};
  for (const auto& c : cases) {
    VariantMap data = readCard();
    const Json before = cardState();
    // Removed only after the read, so the failure falls into the write. The next pass inserts a
    // new SAM, and the key is back.
    m_qjModel->keys().cardMaster.erase(c.missingEntry);
    // The purse, the profile and the counter all change in this one write, so each of the three
    // missing keys stops it at a different step.
    data.set("balance", Variant(1600u));
    data.set("profileInfo/agencyId", Variant(12u));
    topup(data, 2, 1600, 100);
    EXPECT_FALSE(write(data)) << c.name;
    // C7 is the card's commit command. Changes stay pending until it is sent, so a write that
    // fails earlier leaves the files as they were.
    EXPECT_FALSE(sent(0xC7)) << c.name;
    EXPECT_EQ(cardState()["applications"], before["applications"]) << c.name;
  }
}

// A commit whose answer does not come back is settled by reading the card back at once: the
// write is answered done when the card took it; a card that cannot be read back (power lost
// during the commit) leaves it unconfirmed, saying the card may hold it.
TEST_F(IrvaWrite, ACommitThatMayNotHaveHappenedIsSettledByTheCardAndTheNextReadShowsOneWholeCard) {
  // Reads a new card each time and prepares the same top-up from 1500 to 1700, so that every pass
  // sends the same sequence of commands.
  const auto purseTopup = [&] {
    VariantMap data = readCard();
    data.set("balance", Variant(1700u));
    topup(data, 2, 1700, 200);
    return data;
  };
  // Where the commit falls among the card exchanges of this write.
  VariantMap data = purseTopup();
  // An undisturbed write first, to learn from the journal at which exchange the commit is sent.
  // Working the position out keeps the test valid when the number of commands before it changes.
  ASSERT_TRUE(write(data));
  const auto codes = commandCodes();
  const size_t commitAt = std::find(codes.begin(), codes.end(), 0xC7) - codes.begin();
  // find() gives end() when there is no commit, which makes the position equal to the size. The
  // check stops the test before a fault is placed where it would never strike.
  ASSERT_LT(commitAt, codes.size());

  const struct {
    const char* name;
    bool tear;  // power lost during the commit; else the commit is made and its answer lost
    // Balance and counter have to agree on one side of the commit: 1500 with 10 if it was undone,
    // 1700 with 11 if it was made. A mixed pair would mean half a write.
    const char* balance;
    const char* counter;
  } cases[] = {{"torn", true, "1500", "10"}, {"answer lost", false, "1700", "11"}};
  for (const auto& c : cases) {
    data = purseTopup();
    if (c.tear)
      m_card->faults().tearAtWrite(1);
    else
      m_card->faults().inject(Sim::Fault::lostAnswer(), commitAt);
    EXPECT_EQ(write(data) != nullptr, !c.tear) << c.name << ": " << m_reader->error().what();
    if (c.tear) {
      const std::string error = m_reader->error().what();
      EXPECT_EQ(error.rfind("write: unconfirmed: ", 0), 0u) << error;
      EXPECT_NE(error.find("may hold the write"), std::string::npos) << error;
    }
    m_card->faults().clear();
    // Puts the card's remaining state down as a new card, as after taking it off the terminal and
    // back. The new reader knows nothing of the write, so what it reads comes from the card alone.
    placeCard(cardState());
    auto card = IrvaDESv1::CardReader::make(m_tag, m_qj)->read(0, 0);
    ASSERT_TRUE(card) << c.name;
    EXPECT_EQ(card->data()["balance"].toString(), c.balance) << c.name;
    EXPECT_EQ(card->data()["counter"].toString(), c.counter) << c.name;
  }
}

// The card's answer to a change of the paid top-up is lost, or the change never reaches the
// card: the card shows what it took, and the write completes without the SAM paying for what
// the card holds. Only a top-up command that never reached the card is paid again: the first
// payment's MAC held for a session the card has left.
TEST_F(IrvaWrite, ATopUpWhoseAnswerIsLostIsNotPaidTwice) {
  const auto purseTopup = [](VariantMap data) {
    data.set("balance", Variant(2000u));
    topup(data, 2, 2000, 500);
    return data;
  };
  // The balance in the record is the 1500 already on the card, since the purse does not move in a
  // product reload. The SAM charges the 1200.
  const auto productReload = [](VariantMap data) {
    data.set("products/1/permtTripsCnt", Variant(20u));
    data.set("productCount1", Variant(20u));
    topup(data, 9, data["balance"].toUInt(), 1200);
    return data;
  };
  struct Case {
    const char* name;
    std::function<VariantMap(VariantMap)> change;
    std::vector<uint8_t> commands;  // the command hit: the last of these, found in turn
    Sim::Fault fault;
    // How often the SAM is charged. It is 1 where the card took the paid command and 2 where that
    // command was lost on the way.
    unsigned payments;
  };
  const Case cases[] = {
      {"purse credit, answer lost", purseTopup, {0x0C}, Sim::Fault::lostAnswer(), 1},
      {"purse credit, command lost", purseTopup, {0x0C}, Sim::Fault::silence(), 2},
      {"product write, answer lost", productReload, {0x3D}, Sim::Fault::lostAnswer(), 1},
      {"product write, command lost", productReload, {0x3D}, Sim::Fault::silence(), 2},
      {"counter move after it, answer lost", productReload, {0x3D, 0x0C}, Sim::Fault::lostAnswer(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write undisturbed: where its command falls, what it leaves, what the SAM is paid.
    ASSERT_TRUE(write(c.change(readCard()))) << m_reader->error().what();
    const auto codes = commandCodes();
    size_t at = 0, found = 0;
    // Finds the codes one after another: for 3D and 0C, the first 0C behind the 3D and not an
    // earlier one. The comma keeps both updates under the if, so `at` ends on the last code of the
    // list.
    for (size_t i = 0; i < codes.size() && found < c.commands.size(); ++i)
      if (codes[i] == c.commands[found]) at = i, ++found;
    ASSERT_EQ(found, c.commands.size());
    const Json after = cardState()["applications"];
    // What one undisturbed write costs: 2000 for the purse, its new balance, and 1200 for the
    // product.
    const uint32_t price = 10000 - m_qjModel->balances().valueBal;

    const VariantMap data = c.change(readCard());
    m_card->faults().inject(c.fault, at);
    auto written = write(data);
    ASSERT_TRUE(written) << m_reader->error().what();
    // The whole application has to match the undisturbed run, so a repeated command may not credit
    // the purse twice, append a second record or debit the counter again.
    EXPECT_EQ(cardState()["applications"], after);
    // With two payments the purse case ends at 10000 - 2 * 2000 = 6000 and the product case at
    // 10000 - 2 * 1200 = 7600.
    EXPECT_EQ(m_qjModel->balances().valueBal, 10000 - c.payments * price);
    EXPECT_EQ(written->data()["topUpSign"].toString().size(), 8u);
    // The same data given again (a caller whose answer went astray) changes and pays nothing.
    m_card->faults().clear();
    // The reader must now hold the written card as its last known state. Measured against the old
    // one, the same data would look like a new top-up and be paid again.
    EXPECT_TRUE(write(data)) << m_reader->error().what();
    EXPECT_EQ(cardState()["applications"], after);
    EXPECT_EQ(m_qjModel->balances().valueBal, 10000 - c.payments * price);
  }
}

// A QJ SAM of another device whose serving device runs the QJ command handler on the rig's QJ
// SAM, in place of the client, until it stops answering.
class ServedQjSam : public RFID::QJMqttAdapter {
 public:
  // The base class needs a client, a topic and a slot, but requests do not go through that client,
  // because exchange() below is overridden to answer them in the process.
  explicit ServedQjSam(std::shared_ptr<NFC::QJsam> served)
      : QJMqttAdapter(std::make_shared<MQTT::Client>("", "Offline"), "served/rfid",
                      nlohmann::json{{"slot", 1}}),
        m_served(std::move(served)) {}
  // The commands it was asked.
  std::vector<std::string> received;
  // Switched off by a test to let the SAM fall silent between two calls, and on again to bring it
  // back.
  bool answers = true;

 protected:
  // Takes the place of the round trip to the other device: the payload is parsed, run on the local
  // SAM and packed as a reply, so both ends of the command format are exercised.
  std::pair<bool, std::string> exchange(const std::string&, const std::string& payload) override {
    const RFID::SamCommand::Request request = RFID::SamCommand::parseRequest(payload).request;
    // Noted before the check for silence, so a request that gets no answer is counted too.
    received.push_back(request.command);
    if (!answers) return {false, ""};
    nlohmann::json data;
    // A handler is made for each request and keeps nothing between them. What has to last, such as
    // the balance, lies in m_served.
    const RFID::Error error = RFID::QJMqttHandler(m_served).command(0, request.command, request.args, data);
    return {true, RFID::SamCommand::compact(RFID::SamCommand::reply(error, data))};
  }

 private:
  std::shared_ptr<NFC::QJsam> m_served;
};

// A write through a QJ SAM of another device that stops answering fails after the one call it
// left unanswered: the SAM is not asked for its balance again (the failure waited for it once),
// and the error goes without it. Answering again, the SAM serves the write.
TEST_F(IrvaWrite, AFailureThroughASamThatStoppedAnsweringAsksItNothingMore) {
  placeCard(irvaCard());
  const auto remote = std::make_shared<ServedQjSam>(insertQjSam());
  m_reader = IrvaDESv1::CardReader::make(m_tag, remote);
  const auto read = m_reader->read(0, 0);
  ASSERT_TRUE(read) << m_reader->error().what();
  // Shows that the remote SAM did answer during the read, so the silence later on is the only
  // change.
  ASSERT_TRUE(read->data().exists("samMetadata/valueBal"));
  VariantMap data = read->data();
  data.set("balance", Variant(2000u));
  topup(data, 2, 2000, 500);
  const Json before = cardState()["applications"];
  remote->answers = false;
  const size_t asked = remote->received.size();
  EXPECT_FALSE(write(data));
  // Just one more request than before the write. A second one would be the query for the balance
  // that an error otherwise carries, and would make the caller wait for another timeout.
  EXPECT_EQ(remote->received.size(), asked + 1) << testing::PrintToString(remote->received);
  EXPECT_NE(m_reader->error().what().find("No answer from the SAM's server served/rfid"), std::string::npos)
      << m_reader->error().what();
  // Null and not old numbers: the balances seen during the read are not passed off as the state at
  // the failure.
  EXPECT_TRUE(m_reader->error().samMetadata().is_null());
  EXPECT_EQ(cardState()["applications"], before);
  remote->answers = true;
  // The same reader and the same data go through once the SAM answers, so the failed attempt left
  // nothing behind that blocks a later write.
  ASSERT_TRUE(write(data)) << m_reader->error().what();
  EXPECT_EQ(value(0x05), 2000u);
}

// ---- Codecs ----

// The signed 32-bit fields (the purse, the logs' amounts and balances) take a whole number in any
// form, one below 0 as its two's complement; -100.0 was refused as "negative number".
TEST(IrvaCodecs, Signed32TakesAWholeNumberInEveryForm) {
  // Encodes into exactly four bytes, highest first, and gives them as hex. A refused value throws
  // out of here, which is what the last check of the test waits for.
  const auto encoded = [](const Variant& value) {
    RFID::CardBytes bytes(4, 0);
    RFID::ByteWriter out(bytes);
    IrvaDESv1::Codec::S32.encode(out, value);
    return LinuxLib::String::toHex(bytes);
  };
  // Two's complement in 32 bits: 4294967296 - 100 = 4294967196, which is FFFFFF9C. The same number
  // as a double has to give the same bytes.
  EXPECT_EQ(encoded(Variant(-100)), "FFFFFF9C");
  EXPECT_EQ(encoded(Variant(-100.0)), "FFFFFF9C");
  EXPECT_EQ(encoded(Variant(-2.5e2)), "FFFFFF06");
  EXPECT_EQ(encoded(Variant(1e6)), "000F4240");
  // Values above the signed maximum are taken as well, up to the largest unsigned one, so this
  // gives the same bytes as -1 would. The accepted range runs from -2147483648 to 4294967295.
  EXPECT_EQ(encoded(Variant(4294967295u)), "FFFFFFFF");
  EXPECT_EQ(encoded(Variant(-2147483648.0)), "80000000");
  // A fraction, one below the lowest and one above the highest value, text with a trailing letter
  // or a leading space, and a null. Each has to throw, so that nothing is rounded, cut off or
  // written as 0.
  for (const Variant& refused : {Variant(100.5), Variant(-2147483649ll), Variant(4294967296.0), Variant("1x"),
                                 Variant(" 1"), Variant()})
    EXPECT_THROW(encoded(refused), std::invalid_argument) << refused.toString();
}

// ---- Enumerations ----

TEST(IrvaEnumerations, BothDirections) {
  using namespace IrvaDESv1;
  // 10 lies just past 9, the highest media type the test finds named. A code outside a table gives
  // "unknown" and no error, so a card with codes not listed here can still be read.
  EXPECT_EQ(mediaTypeToStr(10), "unknown");
  EXPECT_EQ(mediaTypeToStr(9), "NFC");
  EXPECT_EQ(staffTypeToStr(15), "unknown");
  EXPECT_EQ(staffTypeToStr(4), "CIToperator");
  EXPECT_EQ(cardStateToStr(3), "disposed");
  EXPECT_EQ(profileLanguageToStr(113), "Greek");
  EXPECT_EQ(profileCodeToStr(7), "beneficiary");
  EXPECT_EQ(algorithmToStr(0x1A), "3DES");
  EXPECT_EQ(algorithmToStr(0x01), "AES");
  EXPECT_EQ(algorithmToStr(0x00), "unknown");
  EXPECT_EQ(algorithmToStr(0xAA), "unknown");
  // Matching is by exact case, and a text that is not found gives 0 for language and profile code:
  // "greek" and "Student" both end there. For issue and sale status, "unknown" has a code of its
  // own, FF, which keeps it apart from "no sale" with 0.
  const struct {
    uint8_t (*fromStr)(const std::string&);
    const char* text;
    uint8_t value;
  } texts[] = {{profileLanguageFromStr, "Greek", 113}, {profileLanguageFromStr, "greek", 0},
               {issueStatusFromStr, "unknown", 0xFF},  {issueStatusFromStr, "anonymousIssuedCharged", 5},
               {profileCodeFromStr, "student", 6},     {profileCodeFromStr, "Student", 0},
               {saleStatusFromStr, "no sale", 0},      {saleStatusFromStr, "sale", 1},
               {saleStatusFromStr, "unknown", 0xFF}};
  for (const auto& t : texts) EXPECT_EQ(t.fromStr(t.text), t.value) << t.text;
}

}  // namespace IrvaDESv1_test
}  // namespace
}  // namespace CardsTest
