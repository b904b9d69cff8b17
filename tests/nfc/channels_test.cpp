// Driver records and tag-type rule, channels, tags, SAMs, errors and the protocol trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "NFC/Common/Driver.h"
#include "NFC/Common/Error.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/Log.h"
#include "NFC/Common/SAM.h"
#include "NFC/Common/Tag.h"
#include "sim/driver/Driver.h"
#include "sim/driver/ScriptedCard.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using Op = Sim::Driver::Op;

namespace {
namespace channels_test {

struct TagTypeCase {
  uint8_t sak;
  uint16_t atqa;
  bool ats;
  int type;
};

TEST(TagTypeRule, FollowsTheSakAtqaTable) {
  const TagTypeCase cases[] = {
      {0x00, 0x0044, false, 0x0040}, {0x08, 0x0004, false, 0x0004}, {0x08, 0x0004, true, 0x0010},
      {0x09, 0x0004, false, 0x0080}, {0x10, 0x0004, false, 0x0010}, {0x11, 0x0004, false, 0x0020},
      {0x18, 0x0002, false, 0x0008}, {0x18, 0x0002, true, 0x0020},  {0x20, 0x0344, true, 0x0100},
      {0x20, 0x0004, true, 0x0010},  {0x20, 0x0042, true, 0x0020},  {0x20, 0x0001, true, 0x0001},
      {0x20, 0x0006, true, 0x0010},  {0x28, 0x0344, true, 0x0001},  {0x88, 0x0004, false, 0x0001},
  };
  for (const TagTypeCase& c : cases)
    EXPECT_EQ(NFC::Selection::typeOf(c.sak, c.atqa, c.ats), c.type)
        << "SAK " << int(c.sak) << " ATQA " << c.atqa << " ATS " << c.ats;
}

TEST(DriverRecords, DefaultsAreEmpty) {
  const NFC::Driver::Info info;
  EXPECT_EQ(info.type, NFC::Driver::Type::Unknown);
  EXPECT_TRUE(info.model.empty() && info.manufacturer.empty() && info.firmware.empty());
  EXPECT_EQ(info.numberOfLEDs, 0);
  EXPECT_EQ(info.numberOfSlots, 0);

  Sim::Driver neverOpened;
  EXPECT_EQ(neverOpened.info().type, NFC::Driver::Type::Unknown);
  EXPECT_TRUE(neverOpened.info().manufacturer.empty());
}

TEST(NfcError, DefaultAndRecorded) {
  const NFC::Error none;
  EXPECT_EQ(none.operation(), "");
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.what(), "");
  const NFC::Error failed("makeDevice", -1, "NFC device not found");
  EXPECT_EQ(failed.operation(), "makeDevice");
  EXPECT_EQ(failed.code(), -1);
  EXPECT_EQ(failed.what(), "NFC device not found");
}

// A driver with two slots and a scripted card in the field, already found by a search.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_card =
        std::make_shared<Sim::ScriptedCard>(Sim::CardIdentity{fromHex("04112233445566"), 0x0044, 0x00, {}});
    m_driver->placeCard(m_card);
    int type = 0;
    NFC::Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    EXPECT_EQ(type, 0x0040);
    m_driver->clearCalls();
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<Sim::ScriptedCard> m_card;
};

TEST_F(ChannelTest, PiccTraceShowsLengthAndHex) {
  TestSupport::LogCapture log;
  NFC::ISO14443 channel(m_driver);
  m_card->answer(fromHex("0A"));
  NFC::Bytes rx;
  EXPECT_TRUE(channel.TDX3(fromHex("A2040102030449B1"), rx));
  EXPECT_EQ(rx, fromHex("0A"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[ISO14443]  > (  8) A2040102030449B1", "[ISO14443]  < (  1) 0A"}));
}

TEST_F(ChannelTest, EmptyFrameAndFailedExchangeStillTrace) {
  TestSupport::LogCapture log;
  NFC::ISO14443 channel(m_driver);
  m_driver->setFailedExchangeAnswer(fromHex("9999"));
  NFC::Bytes rx;
  EXPECT_FALSE(channel.TDX3({}, rx));  // the script is empty: the card stays silent
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ISO14443]  > (  0) ", "[ISO14443]  < (  2) 9999"}));
}

TEST_F(ChannelTest, MaskedBytesNeverReachTheTrace) {
  TestSupport::LogCapture log;
  NFC::ISO14443 channel(m_driver);
  m_card->answer(fromHex("A1B2C3D4"));
  NFC::Bytes rx;
  EXPECT_TRUE(channel.TDX3(fromHex("1B12345678ABCD"), rx, {NFC::Log::Mask::from(1), NFC::Log::Mask::all()}));
  EXPECT_EQ(rx, fromHex("A1B2C3D4"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[ISO14443]  > (  7) 1B************", "[ISO14443]  < (  4) ********"}));
}

TEST(NfcLog, MaskCoversAClippedRun) {
  const NFC::Bytes frame = fromHex("0011223344");
  EXPECT_EQ(NFC::Log::maskedHex(frame, NFC::Log::Mask::none()), "0011223344");
  EXPECT_EQ(NFC::Log::maskedHex(frame, {1, 2}), "00****3344");
  EXPECT_EQ(NFC::Log::maskedHex(frame, NFC::Log::Mask::from(3)), "001122****");
  EXPECT_EQ(NFC::Log::maskedHex(frame, {7, 2}), "0011223344");
  EXPECT_EQ(NFC::Log::maskedHex(fromHex("06"), NFC::Log::Mask::all().unlessShorterThan(2)), "06");
  EXPECT_EQ(NFC::Log::maskedHex(fromHex("0607"), NFC::Log::Mask::all().unlessShorterThan(2)), "****");
}

TEST(NfcLog, PduTraces) {
  TestSupport::LogCapture log;
  const NFC::Bytes data(16, 0xAB);
  NFC::Log::outgoingPDU(NFC::Driver::TPDUHeader{0x80, 0x1C, 0x00, 0x00, 0x10}, &data);
  NFC::Log::outgoingPDU(NFC::Driver::TPDUHeader{0x00, 0xC0, 0x00, 0x00, 0x08}, nullptr);
  const NFC::Bytes two = fromHex("0102");
  NFC::Log::outgoingPDU(NFC::Driver::APDUHeader{0x80, 0x60, 0x00, 0x00, 2, 0, true, false}, &two);
  NFC::Log::outgoingPDU(NFC::Driver::APDUHeader{0x80, 0xC1, 0x05, 0x00, 3, 0, false, false}, &two,
                        NFC::Log::Mask::all());
  NFC::Log::incomingPDU(nullptr, 0x9000);
  const NFC::Bytes answer = fromHex("CAFE");
  NFC::Log::incomingPDU(&answer, 0x6A82);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ISO7816]   > ( 21) 801C000010ABABABABABABABABABABABABABABABAB",
                             "[ISO7816]   > (  5) 00C0000008",
                             "[ISO7816]   > (  8) 8060000002010200",
                             "[ISO7816]   > (  7) 80C1050003****",
                             "[ISO7816]   < (  2) 9000",
                             "[ISO7816]   < (  4) CAFE6A82",
                         }));
}

TEST(NfcLog, ModulesHaveTwelveCharacterPrefixesAndCanBeSwitchedOff) {
  using M = NFC::Log::Module;
  const std::pair<M, std::string> prefixes[] = {
      {M::NFCReader, "[NFCReader] "}, {M::NFCCrypto, "[NFCCrypto] "}, {M::Card, "[Card]      "},
      {M::SAM, "[SAM]       "},       {M::ISO7816, "[ISO7816]   "},   {M::ISO14443, "[ISO14443]  "},
  };
  for (const auto& [module, prefix] : prefixes) {
    EXPECT_EQ(NFC::Log::prefix(module), prefix);
    EXPECT_EQ(prefix.size(), 12u);
  }

  TestSupport::LogCapture log;
  NFC::Log::disable(M::ISO14443);
  NFC::Log::outgoingPICC(fromHex("3004"));
  NFC::Log::print(M::NFCReader, "Found '%s' device : %s", "Sim", "1.0");
  NFC::Log::print(M::SAM, std::string("100% ready"));
  NFC::Log::enable(M::ISO14443);
  NFC::Log::incomingPICC(fromHex("0A"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[NFCReader] Found 'Sim' device : 1.0",
                                                   "[SAM]       100% ready", "[ISO14443]  < (  1) 0A"}));
}

// Slot channels and SAMs, with a scripted SAM in slot 0.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_driver->insertSam(0, m_sam, m_atr);
    m_slot = std::make_shared<NFC::ISO7816>(m_driver, 0);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<Sim::ScriptedCard> m_sam = std::make_shared<Sim::ScriptedCard>(Sim::CardIdentity{});
  NFC::Bytes m_atr = fromHex("3B7218000000AADD");
  std::shared_ptr<NFC::ISO7816> m_slot;
};

TEST_F(SlotTest, PowerCycleAndStates) {
  EXPECT_EQ(m_slot->state(), NFC::Driver::SlotPoweredOff);
  NFC::Bytes atr;
  ASSERT_TRUE(m_slot->powerOn(&atr));
  EXPECT_EQ(atr, m_atr);
  EXPECT_EQ(m_slot->state(), NFC::Driver::SlotPoweredOn);
  EXPECT_TRUE(m_slot->powerOff());
  EXPECT_EQ(m_slot->state(), NFC::Driver::SlotPoweredOff);
  EXPECT_EQ(NFC::ISO7816(m_driver, 1).state(), NFC::Driver::SlotEmpty);
}

TEST_F(SlotTest, SlotsOutsideTheDriverAreRefusedBeforeTheDriver) {
  for (int slot : {2, -1, 100}) {
    NFC::ISO7816 channel(m_driver, slot);
    NFC::Bytes rx, atr;
    int sw = 0;
    NFC::Driver::TPDUHeader tpdu{0x80, 0xCA, 0, 0, 0};
    NFC::Driver::APDUHeader apdu{0x80, 0x60, 0, 0, 0, 0, true, false};
    EXPECT_EQ(channel.state(), NFC::Driver::SlotEmpty);
    EXPECT_FALSE(channel.powerOn(&atr));
    EXPECT_FALSE(channel.powerOff());
    EXPECT_FALSE(channel.setCommSettings({}));
    EXPECT_FALSE(channel.transceive(fromHex("FF0000"), rx));
    EXPECT_FALSE(channel.exchangeTPDU(tpdu, nullptr, &rx, sw));
    EXPECT_FALSE(channel.exchangeAPDU(apdu, nullptr, &rx, sw));
  }
  EXPECT_TRUE(m_driver->calls().empty());
}

TEST_F(SlotTest, ApduReachesTheSamAndTracesWithMask) {
  ASSERT_TRUE(m_slot->powerOn(nullptr));
  m_sam->answer(fromHex("01029000"));
  TestSupport::LogCapture log;
  NFC::Driver::APDUHeader header{0x80, 0xC1, 0x05, 0x00, 4, 0, true, false};
  const NFC::Bytes data = fromHex("00112233");
  NFC::Bytes response;
  int sw = 0;
  ASSERT_TRUE(
      m_slot->exchangeAPDU(header, &data, &response, sw, {NFC::Log::Mask::from(1), NFC::Log::Mask::none()}));
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(response, fromHex("0102"));
  EXPECT_EQ(m_sam->journal().last().command, fromHex("80C105000400112233"
                                                     "00"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ISO7816]   > ( 10) 80C105000400******00",
                                                   "[ISO7816]   < (  4) 01029000"}));
}

TEST_F(SlotTest, KeyLoadingCommandsAreMaskedEvenWhenTheCallerForgets) {
  ASSERT_TRUE(m_slot->powerOn(nullptr));
  TestSupport::LogCapture log;
  const NFC::Bytes keyEntry = fromHex(std::string(96, 'A') + std::string(26, '0'));  // three keys, attributes
  int sw = 0;
  m_sam->answer(fromHex("9000"));
  NFC::Driver::APDUHeader changeKeyEntry{0x81, 0xC1, 0x05, 0xFF, 61, 0, false, false};
  EXPECT_TRUE(m_slot->exchangeAPDU(changeKeyEntry, &keyEntry, nullptr, sw));
  m_sam->answer(fromHex("9000"));
  NFC::Driver::TPDUHeader addKeySet{0x80, 0x74, 0x01, 0x02, 61};
  EXPECT_TRUE(m_slot->exchangeTPDU(addKeySet, &keyEntry, nullptr, sw));
  m_sam->answer(fromHex("9000"));
  NFC::Driver::TPDUHeader updateKeySet{0x80, 0x76, 0x01, 0x02, 61};
  EXPECT_TRUE(m_slot->exchangeTPDU(updateKeySet, &keyEntry, nullptr, sw));
  m_sam->answer(fromHex("9000"));
  NFC::Driver::APDUHeader other{0x80, 0xC2, 0x00, 0x00, 61, 0, false, false};
  EXPECT_TRUE(m_slot->exchangeAPDU(other, &keyEntry, nullptr, sw));

  const std::string hidden(122, '*');
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ISO7816]   > ( 66) 81C105FF3D" + hidden,
                             "[ISO7816]   < (  2) 9000",
                             "[ISO7816]   > ( 66) 807401023D" + hidden,
                             "[ISO7816]   < (  2) 9000",
                             "[ISO7816]   > ( 66) 807601023D" + hidden,
                             "[ISO7816]   < (  2) 9000",
                             "[ISO7816]   > ( 66) 80C200003D" + TestSupport::toHex(keyEntry),
                             "[ISO7816]   < (  2) 9000",
                         }));
}

TEST_F(SlotTest, TpduCarriesHeaderAndData) {
  ASSERT_TRUE(m_slot->powerOn(nullptr));
  m_sam->answer(fromHex("6108"));
  NFC::Driver::TPDUHeader header{0x80, 0x1C, 0x00, 0x00, 0x02};
  const NFC::Bytes data = fromHex("A1A2");
  int sw = 0;
  ASSERT_TRUE(m_slot->exchangeTPDU(header, &data, nullptr, sw));
  EXPECT_EQ(sw, 0x6108);
  EXPECT_EQ(m_sam->journal().last().command, fromHex("801C000002A1A2"));
}

TEST_F(SlotTest, PpsRequests) {
  ASSERT_TRUE(m_slot->powerOn(nullptr));
  auto sam = NFC::SAM::make(m_slot, m_atr);
  const uint8_t pps1 = 0x18;
  for (const char* echo : {"FF1118F6", "FF1018F7", "FF00FF"}) m_sam->answer(fromHex(echo));
  EXPECT_TRUE(sam->setPPS(NFC::SAM::T1, &pps1));
  EXPECT_TRUE(sam->setPPS(NFC::SAM::T0, &pps1));
  EXPECT_TRUE(sam->setPPS(NFC::SAM::T0, nullptr));
  EXPECT_EQ(m_sam->journal().commands(),
            (std::vector<NFC::Bytes>{fromHex("FF1118F6"), fromHex("FF1018F7"), fromHex("FF00FF")}));

  m_sam->answer(fromHex("FF1118"));
  EXPECT_FALSE(sam->setPPS(NFC::SAM::T1, &pps1)) << "one byte short";
  m_sam->answer(fromHex("FF1118F600"));
  EXPECT_FALSE(sam->setPPS(NFC::SAM::T1, &pps1)) << "one byte long";
  m_sam->answer(fromHex("FF1018F7"));
  EXPECT_FALSE(sam->setPPS(NFC::SAM::T1, &pps1)) << "another protocol";
  m_sam->answer(std::nullopt);
  EXPECT_FALSE(sam->setPPS(NFC::SAM::T1, &pps1)) << "no answer";
}

TEST_F(SlotTest, PlainSamAnswersWithoutTraffic) {
  auto sam = NFC::SAM::make(m_slot, m_atr);
  m_driver->clearCalls();
  EXPECT_EQ(sam->type(), NFC::SAM::Plain);
  EXPECT_EQ(sam->slot(), 0);
  EXPECT_EQ(sam->atr(), m_atr);
  EXPECT_TRUE(sam->check());
  EXPECT_TRUE(sam->setDefaultPPS());
  EXPECT_TRUE(m_driver->calls().empty());
}

TEST_F(SlotTest, LogicalChannelKeepsTwoBits) {
  auto sam = NFC::SAM::make(m_slot, m_atr, NFC::SAM::QJLocal);
  EXPECT_EQ(sam->logicalChannel(), 0);
  const std::pair<uint8_t, uint8_t> cases[] = {{6, 2}, {3, 3}, {4, 0}, {0xFF, 3}};
  for (const auto& [set, kept] : cases) {
    sam->setLogicalChannel(set);
    EXPECT_EQ(sam->logicalChannel(), kept) << int(set);
  }
}

TEST(Tags, KeepWhatTheSearchFound) {
  auto driver = std::make_shared<Sim::Driver>();
  auto channel = std::make_shared<NFC::ISO14443>(driver);
  auto tag = NFC::Tag::make(channel, 0x0001, fromHex("0102030405060708"), fromHex("0675778102"));
  EXPECT_EQ(tag->type(), NFC::Tag::ISO14443A);
  EXPECT_EQ(tag->uid(), fromHex("0102030405060708"));
  EXPECT_EQ(tag->ats(), fromHex("0675778102"));
  EXPECT_EQ(tag->iso14443(), channel);
  EXPECT_EQ(tag->iso14443()->driver(), driver);
}

}  // namespace channels_test
}  // namespace
