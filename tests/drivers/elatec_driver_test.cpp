// The Elatec TWN driver against the reader's device model on a pseudo terminal.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>

#include "NFC/Common/Tag.h"
#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "sim/driver/ScriptedCard.h"
#include "tests/support/ElatecFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedSam.h"

using ElatecTest::Bytes;
using ElatecTest::ReaderOnPty;
using ElatecTWN::Driver;
using TestSupport::fromHex;
using TestSupport::toHex;
using Strings = std::vector<std::string>;

namespace {
namespace elatec_driver_test {

// The K field is what getSdkVersionInt() turns into a number: K1.04 becomes 104 and K4.06 becomes
// 406. The two versions stand on either side of a change in the length of the SAM communication
// settings, so swapping one for the other changes the bytes expected below.
const char* kOldFirmware = "TWN4/B1.06/K1.04/PRS1.01";
const char* kNewFirmware = "TWN4/B1.64/K4.06/PRS1.04";

// The default USB type 1 makes info() report a USB reader, while 0 makes it a serial one. The UID
// bytes come back as the text "0102A0B0" in info().deviceUID.
Sim::ElatecTwn::Identity identity(const std::string& version, uint8_t usbType = 1) {
  Sim::ElatecTwn::Identity id;
  id.version = version;
  id.usbType = usbType;
  id.uid = fromHex("0102A0B0");
  return id;
}

// Holds one simulated reader and one driver connected to it. SetUp() connects them with the new
// firmware, and a test that needs another identity or an empty field calls openOn() again, which
// swaps the reader and reopens the same driver.
class ElatecDriver : public ::testing::Test {
 protected:
  void openOn(Sim::ElatecTwn::Identity id) {
    bench = std::make_unique<ReaderOnPty>(std::move(id));
    // A failed ASSERT leaves just this function. In SetUp() that also skips the test body, but a
    // test that calls openOn() itself runs on after the failure.
    ASSERT_TRUE(driver.open(bench->device->devicePath(), 9600, nullptr));
    // Reading calls() also empties the record, so this drops the start-up functions and a test
    // begins with an empty list.
    bench->calls();
  }
  void SetUp() override { openOn(identity(kNewFirmware)); }

  // The cards share one UID, so tests tell them apart by SAK, ATQA and ATS. Mind the order: SAK
  // comes before ATQA here, but CardIdentity takes ATQA first.
  std::shared_ptr<Sim::ScriptedCard> addCard(uint8_t sak, uint16_t atqa, const std::string& ats,
                                             Sim::CardLink link = Sim::CardLink::Iso14443_4,
                                             uint8_t readerType = Sim::ElatecTwn::TagIso14443A) {
    auto card = std::make_shared<Sim::ScriptedCard>(
        Sim::CardIdentity{fromHex("04A1B2C3D4E5F6"), atqa, sak, fromHex(ats)}, link);
    // The model answers while the test is blocked inside a driver call, so changes to it go
    // through locked(). The callback's result is passed back, which later tests use to read LEDs
    // and beeps.
    bench->device->locked([&](Sim::ElatecTwn& r) { r.addCard(card, readerType); });
    return card;
  }
  // The ATR given here is what ISO7816_powerOn() has to hand back unchanged. The scripted SAM
  // echoes what it receives, so the exchange tests can read the sent APDU out of the response.
  void insertSam(int slot) {
    bench->device->locked([&](Sim::ElatecTwn& r) {
      r.insertSam(slot, std::make_shared<TestSupport::ScriptedSam>(), fromHex("3B7218000AADD0"));
    });
  }

  // Members are destroyed in reverse order, so the driver goes first, while the reader's pseudo
  // terminal still exists. Swapping these two lines would pull the line away from an open driver.
  std::unique_ptr<ReaderOnPty> bench;
  Driver driver;
};

TEST_F(ElatecDriver, OpensWithTheStartUpFunctionsAndReportsTheReader) {
  struct Case {
    uint8_t usbType;
    NFC::Driver::Type type;
  } cases[] = {{1, NFC::Driver::Type::USB}, {0, NFC::Driver::Type::Serial}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.usbType));
    ReaderOnPty reader(identity(kNewFirmware, c.usbType));
    Driver fresh;
    EXPECT_EQ(fresh.info().type, NFC::Driver::Type::Unknown);
    EXPECT_EQ(fresh.info().firmware, "");
    // Function 0005 appears twice in the record below: detection uses the USB-type question as its
    // probe, and the driver asks it again at the end to fill in info().type.
    ASSERT_TRUE(fresh.open(reader.device->devicePath(), 9600, nullptr));
    // Detection's probe, LEDs initialised and off, version, UID, USB type.
    EXPECT_EQ(reader.calls(), (Strings{"0005", "041007", "041207", "0004FF", "0008", "0005"}));
    const NFC::Driver::Info info = fresh.info();
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.model, "Elatec");
    // The manufacturer is the version text up to its first slash. A version without a slash is
    // taken whole, as AVersionWithoutFieldsHasNoSdkNumber checks.
    EXPECT_EQ(info.manufacturer, "TWN4");
    EXPECT_EQ(info.firmware, kNewFirmware);
    EXPECT_EQ(info.deviceUID, "0102A0B0");
    EXPECT_EQ(info.numberOfLEDs, 2);
    EXPECT_EQ(info.numberOfSlots, 2);
    EXPECT_EQ(info.appUpdateResult, "n/a");
    EXPECT_EQ(info.sysUpdateResult, "n/a");
    EXPECT_EQ(fresh.ISO7816_slots(), 2);
  }
}

TEST_F(ElatecDriver, OpenFailuresSayWhy) {
  Driver missing;
  std::string error;
  EXPECT_FALSE(missing.open("/nonexistent/ttyACM9", 9600, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(missing.isOpen());

  ReaderOnPty dead;
  // A removed reader stops answering but its terminal stays, so the port opens and it is the
  // initialisation that fails. This separates the second error text from the first, which is the
  // system's own message for a missing path.
  dead.device->locked([](Sim::ElatecTwn& r) { r.remove(); });
  Driver silent;
  EXPECT_FALSE(silent.open(dead.device->devicePath(), 9600, &error));
  EXPECT_EQ(error, "Could not initialize device");
  // The port had been opened by then, so this checks that a failed initialisation does not leave
  // the driver half open.
  EXPECT_FALSE(silent.isOpen());
}

// Mask bit 0 drives reader LED 0x04, bit 2 drives 0x02 and bit 3 drives 0x01; adding bit 1 changes
// nothing here. The driver sends function 0413 with the bits that differ. Going from mask 3 to
// mask 8 means 0x04 to 0x01, and 0x04 XOR 0x01 is 0x05, hence 041305. The steps build on one
// another, so their order matters.
TEST_F(ElatecDriver, MapsTheLedMaskOntoTheReadersLedsAndTogglesOnlyChanges) {
  struct Step {
    uint8_t mask;
    Strings calls;
    uint8_t leds;
  } steps[] = {
      {1, {"041304"}, 0x04}, {1, {}, 0x04},         {3, {}, 0x04},
      {8, {"041305"}, 0x01}, {0, {"041301"}, 0x00}, {4, {"041302"}, 0x02},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(int(step.mask));
    EXPECT_TRUE(driver.setLEDs(step.mask));
    // An empty list is the expected result when the LEDs already show the wanted state: the call
    // still succeeds but nothing is sent.
    EXPECT_EQ(bench->calls(), step.calls);
    EXPECT_EQ(bench->device->locked([](Sim::ElatecTwn& r) { return r.leds(); }), step.leds);
  }
}

TEST_F(ElatecDriver, SimpleFunctionsGoOutAsTheReaderExpectsThem) {
  // Numbers wider than a byte go out low byte first: 50 is 32, 2600 is 0x0A28 and so 280A, and 70
  // is 4600. The two tag type masks below become four bytes apiece, 01000000 and 80000000.
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
  EXPECT_TRUE(driver.setTagTypes(0x1, 0x80));
  EXPECT_TRUE(driver.enableRF());
  EXPECT_TRUE(driver.disableRF());
  EXPECT_TRUE(driver.reset());
  EXPECT_FALSE(driver.setScreen(NFC::Driver::Screen::Searching));
  // Five operations succeed but four functions are recorded, because enableRF() and disableRF()
  // together cause one frame, 0501. The refused setScreen() sends nothing.
  EXPECT_EQ(bench->calls(), (Strings{"040732280A46000000", "05020100000080000000", "0501", "0001"}));
  EXPECT_EQ(bench->device->locked([](Sim::ElatecTwn& r) { return r.beeps(); }), 1);
}

// SAK alone does not settle the type. SAK 08 is a Classic 1K without an ATS, but a Plus 2K with
// the ATS listed here. SAK 20 is split by ATQA: 0344 gives DESFire, 0004 Plus 2K and 0042 Plus 4K.
// Combinations the driver does not recognise, such as SAK 28, fall back to plain ISO14443A.
TEST_F(ElatecDriver, DerivesTheTagTypeFromSakAtqaAndAts) {
  struct Case {
    const char* name;
    uint8_t sak;
    uint16_t atqa;
    const char* ats;
    int type;
  } cases[] = {
      {"Ultralight", 0x00, 0x0044, "", NFC::Tag::MifareUltralight},
      {"DESFire", 0x20, 0x0344, "067577810280", NFC::Tag::MifareDESFire},
      {"Classic 1K", 0x08, 0x0004, "", NFC::Tag::MifareClassic1K},
      {"Plus 2K in SL1", 0x08, 0x0004, "0C75778002", NFC::Tag::MifarePlus2K},
      {"Classic 4K", 0x18, 0x0002, "", NFC::Tag::MifareClassic4K},
      {"Mini", 0x09, 0x0004, "", NFC::Tag::MifareMini},
      {"SAK 20 ATQA 0004", 0x20, 0x0004, "0575", NFC::Tag::MifarePlus2K},
      {"SAK 20 ATQA 0042", 0x20, 0x0042, "0575", NFC::Tag::MifarePlus4K},
      {"SAK 20 ATQA 0001", 0x20, 0x0001, "0575", NFC::Tag::ISO14443A},
      {"SAK 28", 0x28, 0x0004, "", NFC::Tag::ISO14443A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader per case keeps the previous case's card out of the field; otherwise the
    // search could find the wrong one.
    openOn(identity(kNewFirmware));
    addCard(c.sak, c.atqa, c.ats);
    int type = 0;
    // The ATS starts out filled so that a card without one must be seen to clear it, not just
    // leave it alone.
    Bytes uid, ats = fromHex("EE");
    ASSERT_TRUE(driver.searchTag(type, uid, ats, 0));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(toHex(uid), "04A1B2C3D4E5F6");
    EXPECT_EQ(toHex(ats), c.ats);
    // One search is followed by three questions, which supply the ATS, ATQA and SAK that the type
    // is derived from.
    EXPECT_EQ(bench->calls(), (Strings{"0500FF", "1200FF", "1204", "1205"}));
  }
}

TEST_F(ElatecDriver, TheSelectionCarriesTheCardsAtqaAndSak) {
  addCard(0x20, 0x0344, "067577810280");
  NFC::Selection card;
  ASSERT_EQ(driver.searchCard(card, 0), NFC::Driver::Search::Found);
  EXPECT_EQ(card.atqa, 0x0344);
  EXPECT_EQ(card.sak, 0x20);
  uint16_t atqa = 0;
  // Asking the driver directly must agree with the value carried in the selection, in the same
  // byte order.
  EXPECT_TRUE(driver.ISO14443_getATQA(atqa));
  EXPECT_EQ(atqa, 0x0344);
}

TEST_F(ElatecDriver, ATagOfAnotherTechnologyIsUnknownWithoutFurtherQuestions) {
  // The card carries DESFire values but the reader announces it as type 0x40. If the driver looked
  // at SAK and ATQA regardless, the result would be DESFire instead of Unknown.
  addCard(0x20, 0x0344, "0575", Sim::CardLink::Iso14443_4, 0x40);
  int type = 0;
  Bytes uid, ats = fromHex("EE");
  ASSERT_TRUE(driver.searchTag(type, uid, ats, 0));
  EXPECT_EQ(type, NFC::Tag::Unknown);
  // The stale EE has to be cleared here too, although the reader was not asked for an ATS.
  EXPECT_TRUE(ats.empty());
  EXPECT_EQ(bench->calls(), (Strings{"0500FF"}));
}

TEST_F(ElatecDriver, SearchTriesOnceWithoutTimeOutAndAgainUntilTheTimeOut) {
  int type = 0;
  Bytes uid, ats;
  // A time-out of 0 still means one complete search, not an immediate return.
  EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
  EXPECT_EQ(bench->calls(), (Strings{"0500FF"}));

  const auto start = std::chrono::steady_clock::now();
  // Long enough for a second search even when one exchange is slow under load.
  constexpr int timeout = 600;
  EXPECT_FALSE(driver.searchTag(type, uid, ats, timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
  // The reader answers at once: between two searches the driver pauses, it does not poll.
  const size_t searches = bench->calls().size();
  EXPECT_GT(searches, 1u);
  // The upper limit allows one search per pause that fits in the time-out, plus the one made
  // before the first pause.
  EXPECT_LE(searches, size_t(timeout / Driver::kEmptySearchPauseMs + 1));
}

TEST_F(ElatecDriver, ExchangesFramesWithTheSelectedCard) {
  auto desfire = addCard(0x20, 0x0344, "0575", Sim::CardLink::Iso14443_4);
  int type = 0;
  Bytes uid, ats, rx;
  ASSERT_TRUE(driver.searchTag(type, uid, ats, 0));
  bench->calls();
  // The card object is shared with the running model, so its answer is queued under the device's
  // lock. The answer serves one exchange; the second TDX4 below finds none and meets silence.
  bench->device->locked([&](Sim::ElatecTwn&) { desfire->answer(fromHex("00A1A2")); });
  EXPECT_TRUE(driver.ISO14443_TDX4(fromHex("60"), rx));
  EXPECT_EQ(toHex(rx), "00A1A2");
  // After function 1203 come the length 01, the frame 60 and the largest answer accepted, FF.
  EXPECT_EQ(bench->calls(), (Strings{"12030160FF"}));
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);
  // Silence from the card is a failed exchange; a layer-3 frame does not reach a layer-4 card.
  EXPECT_FALSE(driver.ISO14443_TDX4(fromHex("60"), rx));
  EXPECT_FALSE(driver.ISO14443_TDX3(fromHex("3000"), rx));
  // Taking the first card away does double duty: it makes the presence check report Absent, and it
  // leaves the field free for the Ultralight added next.
  bench->device->locked([&](Sim::ElatecTwn&) { desfire->remove(); });
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  bench->calls();

  auto ultralight = addCard(0x00, 0x0044, "", Sim::CardLink::Iso14443_3);
  ASSERT_TRUE(driver.searchTag(type, uid, ats, 0));
  bench->calls();
  bench->device->locked([&](Sim::ElatecTwn&) { ultralight->answer(fromHex("0A")); });
  EXPECT_TRUE(driver.ISO14443_TDX3(fromHex("A2050102030499AA"), rx));
  EXPECT_EQ(toHex(rx), "0A");
  // The length byte 08 counts the caller's whole frame, including its last two bytes, and the
  // driver passes those eight bytes on unchanged.
  EXPECT_EQ(bench->calls(), (Strings{"120708A2050102030499AAFF3000"}));
  Bytes atqb;
  EXPECT_FALSE(driver.ISO14443_getATQB(atqb));
}

TEST_F(ElatecDriver, SlotStatesFollowPowerAndAskTheReaderOnlyWhenUnknown) {
  insertSam(0);
  insertSam(1);
  // Slot numbers on both sides of the valid range 0 to 1 count as empty, and they are rejected
  // before a question is sent.
  EXPECT_EQ(driver.ISO7816_slotState(2), NFC::Driver::SlotEmpty);
  EXPECT_EQ(driver.ISO7816_slotState(-1), NFC::Driver::SlotEmpty);
  EXPECT_TRUE(bench->calls().empty());

  EXPECT_EQ(driver.ISO7816_slotState(0), NFC::Driver::SlotPoweredOn);
  EXPECT_EQ(bench->calls(), (Strings{"100120FF00"}));
  // The first answer is remembered, so asking again causes no traffic. Powering on or off updates
  // the same memory, which is why slot 1 below needs no question at all.
  EXPECT_EQ(driver.ISO7816_slotState(0), NFC::Driver::SlotPoweredOn);
  EXPECT_TRUE(bench->calls().empty());

  Bytes atr;
  ASSERT_TRUE(driver.ISO7816_powerOn(1, &atr));
  EXPECT_EQ(toHex(atr), "3B7218000AADD0");
  ASSERT_TRUE(driver.ISO7816_powerOff(1));
  // Dropping the power-on and power-off calls lets the final check see just the traffic of
  // slotState() itself.
  bench->calls();
  EXPECT_EQ(driver.ISO7816_slotState(1), NFC::Driver::SlotPoweredOff);
  EXPECT_TRUE(bench->calls().empty());
}

TEST_F(ElatecDriver, AnEmptySlotStaysEmpty) {
  EXPECT_EQ(driver.ISO7816_slotState(1), NFC::Driver::SlotEmpty);
  Bytes atr;
  EXPECT_FALSE(driver.ISO7816_powerOn(1, &atr));
  // Powering off reports failure for a slot without a card, so callers cannot treat a false result
  // as a card that is still powered.
  EXPECT_FALSE(driver.ISO7816_powerOff(1));
}

TEST_F(ElatecDriver, RefusesSlotsTheReaderDoesNotHave) {
  NFC::Driver::CommSettings settings;
  NFC::Driver::TPDUHeader tpdu;
  NFC::Driver::APDUHeader apdu;
  Bytes rx, atr;
  int sw = 0;
  // The values lie directly below, directly above and far beyond the two slots. The range check
  // has to come before the request is built, since the record must stay empty at the end.
  for (int slot : {-1, 2, 0xDF}) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(driver.ISO7816_powerOn(slot, &atr));
    EXPECT_FALSE(driver.ISO7816_powerOff(slot));
    EXPECT_FALSE(driver.ISO7816_setCommSettings(slot, settings));
    EXPECT_FALSE(driver.ISO7816_transceive(slot, fromHex("FF1118F6"), rx));
    EXPECT_FALSE(driver.ISO7816_exchangeTPDU(slot, tpdu, nullptr, &rx, sw));
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(slot, apdu, nullptr, &rx, sw));
  }
  EXPECT_TRUE(bench->calls().empty());
}

// The hex text is copied to the start of protocolData and the rest keeps its default. std::copy
// checks no bounds, so the text must not hold more bytes than that array; the callers pass seven.
// Parameter 5 becomes the second byte of the encoded settings.
NFC::Driver::CommSettings samSettings(int protocol, const std::string& protocolData) {
  NFC::Driver::CommSettings settings;
  settings.protocol = protocol;
  settings.parameter = 5;
  Bytes data = fromHex(protocolData);
  std::copy(data.begin(), data.end(), settings.protocolData.begin());
  return settings;
}

// The encoding is protocol, parameter, two 16-bit words and seven bytes of protocol data, 13 bytes
// in all. For the newer firmware one zero byte follows, giving 14. Protocols 0 and 1 are both
// tried on both versions.
TEST_F(ElatecDriver, CommunicationSettingsFitTheFirmware) {
  struct Case {
    const char* version;
    NFC::Driver::CommSettings settings;
    std::string sent;  // after the function code and slot byte
    int sdk;
  } cases[] = {
      {kOldFirmware,
       samSettings(1,
                   "18000043"
                   "00FE00"),
       "01050000000018000043"
       "00FE00",
       104},
      {kOldFirmware,
       samSettings(0,
                   "1800000A"
                   "000000"),
       "0005000000001800000A"
       "000000",
       104},
      {kNewFirmware,
       samSettings(1,
                   "18000043"
                   "00FE00"),
       "01050000000018000043"
       "00FE0000",
       406},
      {kNewFirmware,
       samSettings(0,
                   "1800000A"
                   "000000"),
       "0005000000001800000A"
       "00000000",
       406},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.sent);
    openOn(identity(c.version));
    insertSam(0);
    EXPECT_EQ(driver.getSdkVersionInt(), c.sdk);
    // Power-on comes first, and its call is then dropped so that the comparison below sees the
    // settings frame alone.
    ASSERT_TRUE(driver.ISO7816_powerOn(0, nullptr));
    bench->calls();
    // The model refuses settings of the wrong length for its firmware, as the reader does.
    EXPECT_TRUE(driver.ISO7816_setCommSettings(0, c.settings));
    EXPECT_EQ(bench->calls(), (Strings{"100320" + c.sent}));
  }

  NFC::Driver::CommSettings other = samSettings(2,
                                                "18000043"
                                                "00FE00");
  // For protocol 2 the protocol data is left out even though it was filled in, leaving 02, 05, the
  // two words high byte first, and the zero byte. That last byte is there because the loop ended
  // with the driver open on the newer firmware.
  other.word1 = 0x1234;
  other.word2 = 0xABCD;
  EXPECT_EQ(toHex(driver.commSettingsBytes(other)), "02051234ABCD00");
}

TEST_F(ElatecDriver, AVersionWithoutFieldsHasNoSdkNumber) {
  // The K field is far too long for an int, so the number has to become 0 instead of overflowing
  // or throwing.
  openOn(identity("TWN4/B1.64/K12345678901234567890123.06/PRS1.04"));
  EXPECT_EQ(driver.getSdkVersionInt(), 0) << "a version of more digits than an int holds";
  openOn(identity("TWN4 Multitech"));
  EXPECT_EQ(driver.info().manufacturer, "TWN4 Multitech");
  EXPECT_EQ(driver.getSdkVersionInt(), 0);
  // With SDK number 0 the settings take the 13-byte form of the older firmware, without the extra
  // zero byte.
  EXPECT_EQ(toHex(driver.commSettingsBytes(samSettings(1,
                                                       "18000043"
                                                       "00FE00"))),
            "01050000000018000043"
            "00FE00");
}

TEST_F(ElatecDriver, ExchangesSamCommandsWithTheirHeaders) {
  insertSam(0);
  ASSERT_TRUE(driver.ISO7816_powerOn(0, nullptr));
  bench->calls();

  // P1 and P2 keep their defaults and go out as zeros. With sendLe set, Le is sent even though its
  // value is 0, which explains the last 00 in the echoed APDU.
  NFC::Driver::APDUHeader apdu;
  apdu.cla = 0x80;
  apdu.ins = 0x60;
  apdu.lc = 3;
  apdu.le = 0;
  apdu.sendLe = true;
  Bytes data = fromHex("010203"), response;
  int sw = 0;
  ASSERT_TRUE(driver.ISO7816_exchangeAPDU(0, apdu, &data, &response, sw));
  // The echoing SAM returns the APDU it received.
  EXPECT_EQ(toHex(response), "806000000301020300");
  // The status word is returned separately and is not part of the response bytes.
  EXPECT_EQ(sw, 0x9000);
  // After slot byte 20 the frame holds the header 80600000, Lc as 0300, Le as 0000, flags 01, data
  // length 0300, the data, and the answer limit FF00. Lengths are low byte first.
  EXPECT_EQ(bench->calls(), (Strings{"1005208060000003000000010300010203FF00"}));

  // sendLe is bit 0 of the flags and auxFlag is bit 1, so the flags byte changes from 01 to 02.
  // Null data gives data length 0000, while Lc still goes out as the 3 left in the header.
  apdu.auxFlag = true;
  apdu.sendLe = false;
  ASSERT_TRUE(driver.ISO7816_exchangeAPDU(0, apdu, nullptr, &response, sw));
  EXPECT_EQ(bench->calls(), (Strings{"100520806000000300000002"
                                     "0000"
                                     "FF00"}));

  // A TPDU header has no Le and no flags: its five bytes are followed by the data length 0200, the
  // data and the limit 8000.
  NFC::Driver::TPDUHeader tpdu{0x80, 0x1C, 0x00, 0x00, 0x02};
  data = fromHex("AABB");
  ASSERT_TRUE(driver.ISO7816_exchangeTPDU(0, tpdu, &data, &response, sw));
  EXPECT_EQ(toHex(response), "801C000002AABB");
  EXPECT_EQ(bench->calls(), (Strings{"100620801C0000020200AABB8000"}));

  Bytes rx;
  ASSERT_TRUE(driver.ISO7816_transceive(0, fromHex("FF1118F6"), rx));
  EXPECT_EQ(toHex(rx), "FF1118F6");
  // Here the length takes two bytes, 0400, but the answer limit is the single byte FF.
  EXPECT_EQ(bench->calls(), (Strings{"1004200400FF1118F6FF"}));
}

TEST_F(ElatecDriver, ErrorStatusAndBrokenAnswersFailTheOperation) {
  // PRS::xfer() returns a device status such as 2 as a positive number, so the driver must accept
  // 0 alone as success, not just any result that is not negative.
  bench->device->locked([](Sim::ElatecTwn& r) { r.faults().inject(Sim::Fault::forcedStatus({0x02})); });
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  bench->device->spoilNextAnswer(Sim::Fault::badCrc());
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  bench->device->spoilNextAnswer(Sim::Fault::shortAnswer(3));
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  // Each fault applies to one answer. This last beep shows that the driver recovers on the same
  // connection, without being reopened.
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
}

TEST_F(ElatecDriver, StatusAsksTheReaderThreeTimesBeforeGivingUp) {
  EXPECT_TRUE(driver.status());
  EXPECT_EQ(bench->calls(), (Strings{"0004FF"}));

  bench->device->locked([](Sim::ElatecTwn& r) { r.faults().inject(Sim::Fault::silence()); });
  EXPECT_TRUE(driver.status());  // the second attempt answers

  bench->device->locked([](Sim::ElatecTwn& r) { r.remove(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(driver.status());
  // Three read timeouts of a second, each followed by a pause of 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3300));
  // A reader that stays silent leaves the driver open. That differs from a line whose other end is
  // closed, which closes the driver, as the dead reader test shows.
  EXPECT_TRUE(driver.isOpen());
}

TEST_F(ElatecDriver, AClosedDriverDoesNothing) {
  insertSam(0);
  EXPECT_TRUE(driver.close());
  EXPECT_FALSE(driver.isOpen());
  int type = 0;
  uint16_t atqa = 0;
  uint8_t sak = 0;
  Bytes uid, ats, rx;
  EXPECT_FALSE(driver.status());
  EXPECT_FALSE(driver.reset());
  EXPECT_FALSE(driver.setLEDs(1));
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  EXPECT_FALSE(driver.enableRF());
  EXPECT_FALSE(driver.searchTag(type, uid, ats, 0));
  EXPECT_FALSE(driver.ISO14443_getATQA(atqa));
  EXPECT_FALSE(driver.ISO14443_getSAK(sak));
  EXPECT_FALSE(driver.ISO14443_TDX4(fromHex("60"), rx));
  // The inserted SAM makes no difference: without a connection the slot counts as empty. The
  // number of slots, by contrast, stays 2 whether or not the reader is open.
  EXPECT_EQ(driver.ISO7816_slotState(0), NFC::Driver::SlotEmpty);
  EXPECT_EQ(driver.ISO7816_slots(), 2);
  // The record was last emptied when the fixture opened the driver, so this also proves that
  // close() itself sends nothing.
  EXPECT_TRUE(bench->calls().empty());
}

}  // namespace elatec_driver_test
}  // namespace

namespace {
namespace elatec_driver_test {

// Measures the calling thread alone, so work done by other threads does not count against the
// search. Seconds and nanoseconds are combined into milliseconds: 1 s and 500000000 ns give 1500.
double threadCpuMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The reader's device side goes away (a USB reader unplugged: the line's other end is closed),
// then comes back on the same path. The path is a link, as udev gives a reader a stable name.
TEST(ElatecDeadReader, FailsLoudlyWaitsAndComesBackOnTheSamePath) {
  TestSupport::TempDir dir;
  const std::filesystem::path path = dir.path() / "ttyReader";
  auto first = std::make_unique<ReaderOnPty>();
  // The driver is given the link, not the terminal's own name. The second reader may get another
  // terminal, and moving the link is what makes it appear on the same path.
  std::filesystem::create_symlink(first->device->devicePath(), path);
  Driver driver;
  ASSERT_TRUE(driver.open(path.string(), 115200, nullptr));

  TestSupport::LogCapture log;
  first.reset();
  // The first exchange after the loss notices the dead line, fails and closes the driver. The log
  // is captured from just before this point so that the error message is caught.
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  EXPECT_FALSE(driver.isOpen());
  EXPECT_FALSE(driver.status());
  EXPECT_NE(log.text().find("[PRS] ERROR: Device I/O error on " + path.string()), std::string::npos)
      << log.text();

  // The search waits out its time-out for the device instead of spinning on the dead line.
  int type = 0;
  Bytes uid, ats;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = threadCpuMillis();
  EXPECT_FALSE(driver.searchTag(type, uid, ats, 600));
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(wall, 600);
  // Waiting should cost almost no processor time, while a loop that retries without sleeping would
  // use about as much as the wall time. Half of it leaves room for a slow machine.
  EXPECT_LT(threadCpuMillis() - cpuStart, wall / 2) << "the search kept a core busy";

  ReaderOnPty second;
  // The card is placed before the link is moved, so the first search that reaches the new reader
  // can already find it.
  second.device->locked([](Sim::ElatecTwn& r) {
    r.addCard(std::make_shared<Sim::ScriptedCard>(Sim::CardIdentity{fromHex("04A1B2C3D4E5F6"), 0x0044, 0x00, {}},
                                                  Sim::CardLink::Iso14443_3));
  });
  // create_symlink() fails if the path exists, so the dangling link has to go first.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(second.device->devicePath(), path);
  // No open() is called here: the search itself reopens the path and starts the reader again, then
  // looks for the card within the remaining time.
  ASSERT_TRUE(driver.searchTag(type, uid, ats, 3000));
  EXPECT_TRUE(driver.isOpen());
  EXPECT_EQ(type, NFC::Tag::MifareUltralight);
  EXPECT_EQ(toHex(uid), "04A1B2C3D4E5F6");
  EXPECT_NE(log.text().find("[ElatecDriver] Device back on " + path.string()), std::string::npos);
}

}  // namespace elatec_driver_test
}  // namespace
