// The simulated driver: field, search, card faults, driver failures, SAM slots with the SAM
// models, and what it records for the layers above.
#include <gtest/gtest.h>

#include "NFC/Common/ISO7816.h"
#include "NFC/Common/SAM.h"
#include "sim/driver/Driver.h"
#include "sim/driver/ScriptedCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using Bytes = std::vector<uint8_t>;
using Op = Sim::Driver::Op;

namespace {
namespace sim_driver_test {

// Exercises the simulated reader from both sides: a test places a card or SAM model, arms answers
// or faults, then makes the calls an upper layer would make and compares the results with what
// driver and model recorded. The SimField tests each get a fresh two-slot driver and a scripted
// ISO 14443-4 card, which stay apart until placeCard(). Order matters: a card has to be placed and
// then found by search() before an exchange can succeed, and a card that left needs both steps
// again. The SimSlots tests build their own driver, where a SAM is inserted and powered on before
// it answers.
class SimField : public ::testing::Test {
 protected:
  bool search() { return m_driver.searchTag(m_type, m_uid, m_ats, 0); }

  Sim::Driver m_driver{2};
  std::shared_ptr<Sim::ScriptedCard> m_card = std::make_shared<Sim::ScriptedCard>(
      Sim::CardIdentity{fromHex("04010203040506"), 0x0344, 0x20, fromHex("067577810280")},
      Sim::CardLink::Iso14443_4);
  int m_type = 0;
  Bytes m_uid, m_ats;
};

TEST_F(SimField, SearchFindsTheCardInTheField) {
  // With nothing in the field the search fails, yet the attempt is still counted.
  EXPECT_FALSE(search());
  EXPECT_EQ(m_driver.callCount(Op::SearchTag), 1u) << "a zero time-out makes one attempt";

  m_driver.placeCard(m_card);
  ASSERT_TRUE(search());
  EXPECT_EQ(m_type, 0x0100);
  EXPECT_EQ(m_uid, fromHex("04010203040506"));
  EXPECT_EQ(m_ats, fromHex("067577810280"));
  uint16_t atqa = 0;
  uint8_t sak = 0;
  Bytes ats;
  // The getters are asked after the search and give back the ATQA, SAK and ATS of the identity
  // m_card was built with.
  EXPECT_TRUE(m_driver.ISO14443_getATQA(atqa) && m_driver.ISO14443_getSAK(sak) &&
              m_driver.ISO14443_getATS(ats));
  EXPECT_EQ(atqa, 0x0344);
  EXPECT_EQ(sak, 0x20);
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);

  m_driver.removeCard();
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  EXPECT_FALSE(search());
}

// The card taken away and put back on its own (as a hand does, the reader not told): the reader's
// selection belongs to a session the card lost with its power.
TEST_F(SimField, ACardPlacedAgainIsAbsentToThePresenceCheckAndSilentUntilSearchedAnew) {
  m_driver.placeCard(m_card);
  ASSERT_TRUE(search());
  Bytes rx;
  m_card->answer(fromHex("9100"));
  ASSERT_TRUE(m_driver.ISO14443_TDX4(fromHex("60"), rx));

  m_card->remove();
  m_card->place();
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  // An answer is queued first, so the failure below comes from the lost selection and not from an
  // empty script.
  m_card->answer(fromHex("9100"));
  EXPECT_FALSE(m_driver.ISO14443_TDX4(fromHex("60"), rx));

  ASSERT_TRUE(search());
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);
  m_card->answer(fromHex("9100"));
  EXPECT_TRUE(m_driver.ISO14443_TDX4(fromHex("60"), rx));
}

// A presence check the reader did not answer says nothing of the card.
TEST_F(SimField, APresenceCheckTheReaderDidNotAnswerIsNeitherPresentNorAbsent) {
  m_driver.placeCard(m_card);
  ASSERT_TRUE(search());
  // Two failures are armed, so the check with the card present and the one after its removal both
  // give NoAnswer. The third check reaches the field and reports Absent.
  m_driver.failNext(Op::CheckPresence, 2);
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::NoAnswer);
  m_driver.removeCard();
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::NoAnswer);
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
}

TEST_F(SimField, ExchangesNeedASelectedCardOnItsOwnLink) {
  m_driver.placeCard(m_card);
  Bytes rx;
  // One answer serves three exchanges: the first two are refused before they reach the card, so
  // the answer is still there for the third, and the journal holds that one command.
  m_card->answer(fromHex("00"));
  EXPECT_FALSE(m_driver.ISO14443_TDX4(fromHex("60"), rx)) << "not selected yet";
  ASSERT_TRUE(search());
  EXPECT_FALSE(m_driver.ISO14443_TDX3(fromHex("6000"), rx)) << "an ISO 14443-4 card takes no raw frames";
  EXPECT_TRUE(m_driver.ISO14443_TDX4(fromHex("60"), rx));
  EXPECT_EQ(rx, fromHex("00"));
  EXPECT_EQ(m_card->journal().commands(), (std::vector<Bytes>{fromHex("60")}));
}

TEST_F(SimField, DesfireModelIsFoundAndAnswersNativeCommands) {
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  m_driver.placeCard(card);
  ASSERT_TRUE(search());
  EXPECT_EQ(m_type, 0x0100);
  EXPECT_EQ(m_uid, card->identity().uid);
  EXPECT_FALSE(m_ats.empty());

  Bytes rx;
  ASSERT_TRUE(m_driver.ISO14443_TDX4(fromHex("60"), rx));
  // One status byte and seven bytes of version data make the eight.
  ASSERT_EQ(rx.size(), 8u);
  EXPECT_EQ(rx[0], 0xAF) << "version data follow in two more frames";
  EXPECT_EQ(card->journal().commands(), (std::vector<Bytes>{fromHex("60")}));
}

TEST_F(SimField, CardFaultsReachTheReader) {
  m_driver.placeCard(m_card);
  ASSERT_TRUE(search());
  Bytes rx;

  m_card->answer(fromHex("9100"));
  m_card->faults().inject(Sim::Fault::late(std::chrono::milliseconds(2000)));
  EXPECT_FALSE(m_driver.ISO14443_TDX4(fromHex("6F"), rx)) << "later than the answer time-out";
  // The same delay of 2000 ms that lost the answer above is within the new limit of 5000 ms.
  m_driver.setAnswerTimeout(std::chrono::milliseconds(5000));
  m_card->answer(fromHex("9100"));
  m_card->faults().inject(Sim::Fault::late(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(m_driver.ISO14443_TDX4(fromHex("6F"), rx));

  m_card->answer(fromHex("9100"));
  // This fault takes the card out of the field during the exchange, so the exchange fails and the
  // presence check and the search after it find nothing.
  m_card->faults().inject(Sim::Fault::removal());
  EXPECT_FALSE(m_driver.ISO14443_TDX4(fromHex("6F"), rx));
  EXPECT_EQ(m_driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  EXPECT_FALSE(search()) << "a card that left stays away until the test places it again";
}

TEST_F(SimField, ArmedFailuresHitTheNextCalls) {
  EXPECT_TRUE(m_driver.open("/dev/sim", 9600, nullptr));
  // Failed beeps are not added to beeps(): three calls with two armed failures leave a total of 1.
  m_driver.failNext(Op::Beep, 2);
  EXPECT_FALSE(m_driver.beep(50, 2600, 70, 0));
  EXPECT_FALSE(m_driver.beep(50, 2600, 70, 0));
  EXPECT_TRUE(m_driver.beep(50, 2600, 70, 0));
  EXPECT_EQ(m_driver.beeps(), 1u);

  // Without a count, one call fails. The two calls pass different values, so finding 3 and 4
  // afterwards shows that the second one took effect.
  m_driver.failNext(Op::SetTagTypes);
  EXPECT_FALSE(m_driver.setTagTypes(1, 2));
  EXPECT_TRUE(m_driver.setTagTypes(3, 4));
  EXPECT_EQ(m_driver.lfTagTypes(), 3u);
  EXPECT_EQ(m_driver.hfTagTypes(), 4u);

  std::string reason;
  Sim::Driver closed;
  // A failed open has to fill in the reason and leave the driver closed. The other opens here pass
  // nullptr because they do not read the text.
  closed.failNext(Op::Open);
  EXPECT_FALSE(closed.open("/dev/sim", 9600, &reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(closed.isOpen());
}

TEST_F(SimField, OpenReportsTheConfiguredDevice) {
  // The device description is empty until setInfo() supplies one, here before open(), and it reads
  // back unchanged once the driver is open.
  EXPECT_TRUE(m_driver.info().manufacturer.empty());
  NFC::Driver::Info info;
  info.type = NFC::Driver::Type::USB;
  info.manufacturer = "Terminal Technologies";
  info.model = "Monet";
  m_driver.setInfo(info);
  ASSERT_TRUE(m_driver.open("/dev/sim", 9600, nullptr));
  EXPECT_TRUE(m_driver.isOpen() && m_driver.status());
  EXPECT_EQ(m_driver.info().model, "Monet");
  EXPECT_EQ(m_driver.info().type, NFC::Driver::Type::USB);
  EXPECT_TRUE(m_driver.setLEDs(3) && m_driver.setScreen(NFC::Driver::Screen::CardFound) &&
              m_driver.enableRF());
  EXPECT_EQ(m_driver.leds(), 3);
  EXPECT_EQ(m_driver.screen(), NFC::Driver::Screen::CardFound);
  EXPECT_TRUE(m_driver.rfEnabled());
  EXPECT_TRUE(m_driver.close());
  EXPECT_FALSE(m_driver.status());
}

TEST_F(SimField, FirmwareUpdateRunsTheTestsUpdater) {
  bool reboot = false;
  EXPECT_FALSE(m_driver.updateFirmware("fw.bin", reboot, nullptr)) << "no updater: cannot update";
  // The updater gets the caller's file name, reboot flag and progress callback, and its return
  // value becomes the result of updateFirmware(). Here the name matches, so the call returns true,
  // and the 100 it reports arrives in percent through the caller's lambda.
  m_driver.setFirmwareUpdater(
      [](const std::string& file, bool& rebootRequired, const NFC::Driver::Progress& progress) {
        progress(100, 0, 0);
        rebootRequired = true;
        return file == "fw.bin";
      });
  int percent = 0;
  EXPECT_TRUE(m_driver.updateFirmware("fw.bin", reboot, [&percent](int p, int, int) { percent = p; }));
  EXPECT_TRUE(reboot);
  EXPECT_EQ(percent, 100);
}

TEST(SimSlots, MifareSamModelAnswersApdusAndPps) {
  auto driver = std::make_shared<Sim::Driver>(2);
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  // Slots count from zero, so slot 1 is the second of the two. The ISO7816 object below has to
  // name the same slot.
  driver->insertSam(1, model);
  auto slot = std::make_shared<NFC::ISO7816>(driver, 1);
  EXPECT_EQ(slot->state(), NFC::Driver::SlotPoweredOff);
  Bytes atr;
  ASSERT_TRUE(slot->powerOn(&atr));
  EXPECT_EQ(atr, model->atr());

  auto sam = NFC::SAM::make(slot, atr, NFC::SAM::MifareLocal);
  // ISO 7816-3 places the PPS right after the answer to reset, so it comes ahead of the first
  // APDU.
  const uint8_t pps1 = 0x18;
  EXPECT_TRUE(sam->setPPS(NFC::SAM::T1, &pps1));

  NFC::Driver::APDUHeader getVersion{0x80, 0x60, 0x00, 0x00, 0, 0, true, false};
  Bytes version;
  int sw = 0;
  ASSERT_TRUE(slot->exchangeAPDU(getVersion, nullptr, &version, sw));
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(version.size(), 31u);
  // The command reaches the model as the four header bytes and a single 00. That byte is Le, which
  // in a short APDU asks for up to 256 bytes; there is no Lc because no data are sent.
  EXPECT_EQ(model->journal().last().command, fromHex("8060000000"));

  model->faults().inject(Sim::Fault::forcedStatus(fromHex("6982")));
  ASSERT_TRUE(slot->exchangeAPDU(getVersion, nullptr, &version, sw))
      << "an error status is still an exchange";
  EXPECT_EQ(sw, 0x6982);
  // Silence is not the same as an error status: with no status word to hand back, the exchange
  // itself fails.
  model->faults().inject(Sim::Fault::silence());
  EXPECT_FALSE(slot->exchangeAPDU(getVersion, nullptr, &version, sw));

  EXPECT_TRUE(slot->powerOff());
  EXPECT_FALSE(slot->exchangeAPDU(getVersion, nullptr, &version, sw)) << "a powered-off SAM does not answer";
  // Once the SAM is taken out, the slot reports SlotEmpty and no longer SlotPoweredOff, and
  // power-on fails.
  driver->removeSam(1);
  EXPECT_EQ(slot->state(), NFC::Driver::SlotEmpty);
  EXPECT_FALSE(slot->powerOn(&atr));
}

TEST(SimSlots, SlotsOutsideTheReaderFailEveryOperation) {
  Sim::Driver driver(2);
  // A reader with two slots has slots 0 and 1, so -1 and 2 are the nearest values outside the
  // range on either side.
  for (int slot : {-1, 2}) {
    Bytes rx;
    int sw = 0;
    EXPECT_EQ(driver.ISO7816_slotState(slot), NFC::Driver::SlotEmpty);
    EXPECT_FALSE(driver.ISO7816_powerOn(slot, &rx));
    EXPECT_FALSE(driver.ISO7816_powerOff(slot));
    EXPECT_FALSE(driver.ISO7816_setCommSettings(slot, {}));
    EXPECT_FALSE(driver.ISO7816_transceive(slot, fromHex("FF00FF"), rx));
    EXPECT_FALSE(driver.ISO7816_exchangeTPDU(slot, {}, nullptr, &rx, sw));
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(slot, {}, nullptr, &rx, sw));
  }
}

TEST(SimSlots, QjSamModelTakesTpdus) {
  auto driver = std::make_shared<Sim::Driver>(1);
  auto model = std::make_shared<Sim::QjSam>();
  driver->insertSam(0, model);
  NFC::ISO7816 slot(driver, 0);
  ASSERT_TRUE(slot.powerOn(nullptr));
  const Bytes aid = Sim::QjSam::DefaultAid;
  NFC::Driver::TPDUHeader select{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())};
  int sw = 0;
  // A T=0 TPDU carries data in one direction, so SELECT sends the AID and receives nothing but a
  // status. 61xx says that xx bytes are waiting, and that low byte becomes P3 of the GET RESPONSE
  // below: a status of 0x6110 would make it ask for 16 bytes.
  ASSERT_TRUE(slot.exchangeTPDU(select, &aid, nullptr, sw));
  EXPECT_EQ(sw & 0xFF00, 0x6100);
  NFC::Driver::TPDUHeader getResponse{0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(sw & 0xFF)};
  Bytes info;
  ASSERT_TRUE(slot.exchangeTPDU(getResponse, nullptr, &info, sw));
  EXPECT_EQ(sw, 0x9000);
  // The length is compared with P3 and not with sw, because the second exchange has overwritten
  // sw.
  EXPECT_EQ(info.size(), static_cast<size_t>(getResponse.p3));
  EXPECT_TRUE(model->selected());
}

}  // namespace sim_driver_test
}  // namespace
