// The reader facade on the Elatec TWN device model: probing and opening, the start beep, tags
// and SAMs of the right class, and the failures it records.

#include "NFC/Reader/Reader.h"

#include <gtest/gtest.h>

#include "NFC/Protocols/Classic.h"
#include "NFC/Protocols/Ultralight.h"
#include "sim/driver/ScriptedCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/ElatecFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedSam.h"

using ElatecTest::ReaderOnPty;
using Sim::Bytes;
using TestSupport::fromHex;
using TestSupport::toHex;
using Strings = std::vector<std::string>;

namespace {
namespace reader_test {

// Gives each test a facade already open on a simulated Elatec reader, with the record of calls
// emptied, so that a test sees only the traffic it causes itself.
class ReaderFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reader.open(bench.device->devicePath(), 115200));
    // Reading the calls also clears them; without this the probe, start-up and beep would lead
    // every list the tests compare.
    bench.calls();
  }

  // Puts a card with a fixed seven-byte UID into the field. The parameters run SAK, then ATQA,
  // while the identity takes ATQA first; an empty ats string means a card without one.
  void addCard(uint8_t sak, uint16_t atqa, const std::string& ats) {
    auto card = std::make_shared<Sim::ScriptedCard>(
        Sim::CardIdentity{fromHex("04112233445566"), atqa, sak, fromHex(ats)}, Sim::CardLink::Iso14443_3);
    bench.device->locked([&](Sim::ElatecTwn& r) { r.addCard(card); });
  }

  // Declared before the reader so that it is destroyed after it: the reader closes while its
  // device still exists.
  ReaderOnPty bench;
  NFC::Reader reader;
};

TEST_F(ReaderFacade, OpensTheElatecReaderWithItsStartBeepAndSlotChannels) {
  ReaderOnPty other;
  NFC::Reader fresh;
  // A facade without a driver answers with empty values and does not fail.
  EXPECT_EQ(fresh.type(), "");
  EXPECT_EQ(fresh.numberOfSlots(), 0);
  EXPECT_FALSE(fresh.isOpen());
  ASSERT_TRUE(fresh.open(other.device->devicePath(), 115200));
  Strings calls = other.calls();
  ASSERT_FALSE(calls.empty());
  // Multi-byte values go low byte first: 280A is 0x0A28, or 2600, and 4600 is 0x0046, or 70.
  EXPECT_EQ(calls.back(), "040732280A46000000");  // volume 50, 2600 Hz, 70 ms on, 0 ms off

  EXPECT_EQ(fresh.type(), "usb");
  EXPECT_EQ(fresh.manufacturer(), "TWN4");
  EXPECT_EQ(fresh.model(), "Elatec");
  EXPECT_EQ(fresh.firmware(), "TWN4/B1.64/NCF4.06/PRS1.04");
  EXPECT_EQ(fresh.deviceUID(), "123456789ABCDEF0");
  EXPECT_EQ(fresh.appUpdateResult(), "n/a");
  EXPECT_EQ(fresh.numberOfLEDs(), 2);
  EXPECT_EQ(fresh.numberOfSlots(), 2);
  EXPECT_TRUE(fresh.iso14443());
  EXPECT_TRUE(fresh.iso7816(0));
  EXPECT_TRUE(fresh.iso7816(1));
  EXPECT_FALSE(fresh.iso7816(2));
  // A slot past the end is not reported as empty, though it has no channel. False here therefore
  // does not prove that a SAM is present.
  EXPECT_FALSE(fresh.isSlotEmpty(2));
  EXPECT_TRUE(fresh.isSlotEmpty(0));
  EXPECT_TRUE(fresh.isOpen());
  EXPECT_EQ(fresh.error().code(), 0);
}

TEST_F(ReaderFacade, RecordsWhyAnOpenFailed) {
  NFC::Reader missing;
  EXPECT_FALSE(missing.open("/nonexistent/ttyACM9", 115200));
  EXPECT_EQ(missing.error().operation(), "makeDevice");
  EXPECT_EQ(missing.error().code(), -1);
  EXPECT_EQ(missing.error().what(), "No such file or directory");

  ReaderOnPty dead;
  // The path can still be opened but nothing answers behind it, so the probe runs through and ends
  // in "NFC device not found" and not in a file error.
  dead.device->locked([](Sim::ElatecTwn& r) { r.remove(); });
  // This constructor opens at once and has no result to return, so success or failure is read from
  // isOpen() and error().
  NFC::Reader silent(dead.device->devicePath(), 115200);
  EXPECT_FALSE(silent.isOpen());
  EXPECT_EQ(silent.error().operation(), "makeDevice");
  EXPECT_EQ(silent.error().what(), "NFC device not found");
  EXPECT_FALSE(silent.iso14443());

  // The driver opens (probe and five start-up functions) but the beep is refused.
  ReaderOnPty mute;
  // The 6 lets six calls through before the refusal: one for the probe and five for start-up,
  // which makes the beep the seventh. The list in OpeningAgainClosesAndProbesFromTheStart shows
  // the same count. If start-up gains or loses a call, this number has to follow.
  mute.device->locked([](Sim::ElatecTwn& r) { r.faults().inject(Sim::Fault::forcedStatus({0x04}), 6); });
  NFC::Reader refused;
  EXPECT_FALSE(refused.open(mute.device->devicePath(), 115200));
  // The operation tells the stage: "makeDevice" when no driver was found, "openDevice" when one
  // was found but refused the beep.
  EXPECT_EQ(refused.error().operation(), "openDevice");
  EXPECT_EQ(refused.error().what(), "Device not responding");
  EXPECT_EQ(refused.type(), "");
}

TEST_F(ReaderFacade, OpeningAgainClosesAndProbesFromTheStart) {
  // Opens the same path with no close() in between; the facade has to let go of the driver it
  // holds by itself.
  ASSERT_TRUE(reader.open(bench.device->devicePath(), 115200));
  // The held driver is closed without a word to the reader; detection and start-up again.
  EXPECT_EQ(bench.calls(),
            (Strings{"0005", "041007", "041207", "0004FF", "0008", "0005", "040732280A46000000"}));
  EXPECT_TRUE(reader.close());
  EXPECT_FALSE(reader.isOpen());
  // Closing a reader that is already closed counts as success.
  EXPECT_TRUE(reader.close());
}

TEST_F(ReaderFacade, BuildsTheTagClassOfTheFoundType) {
  // With no card in the field the search gives a null tag.
  EXPECT_FALSE(reader.searchTag(0));
  addCard(0x00, 0x0044, "");
  std::shared_ptr<NFC::Tag> tag = reader.searchTag(0);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->type(), NFC::Tag::MifareUltralight);
  EXPECT_TRUE(std::dynamic_pointer_cast<NFC::Ultralight>(tag));
  EXPECT_EQ(toHex(tag->uid()), "04112233445566");

  struct Case {
    int type;
    bool classic;
  } cases[] = {
      {NFC::Tag::MifareClassic1K, true}, {NFC::Tag::MifareClassic4K, true}, {NFC::Tag::ISO14443A, false}};
  for (const Case& c : cases) {
    // makeTag() needs no card: it picks the class from the type alone, so types can be tried here
    // that the model does not hold.
    std::shared_ptr<NFC::Tag> made = reader.makeTag(c.type, fromHex("01020304"), {});
    EXPECT_EQ(made->type(), c.type);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<NFC::Classic>(made)), c.classic);
    EXPECT_EQ(made->iso14443(), reader.iso14443());
  }
}

TEST_F(ReaderFacade, ForwardsDeviceOperationsAndRecordsARefusedFilter) {
  // Six operations lead to four calls on the line. The beep shows its arguments in order: 0A is
  // 10, E803 is 1000, 1400 is 20 and 1E00 is 30. Between it and the filter call, enableRF(),
  // disableRF() and setScreen() account for a single call together.
  EXPECT_TRUE(reader.setLEDs(8));
  EXPECT_TRUE(reader.beep(10, 1000, 20, 30));
  EXPECT_TRUE(reader.enableRF());
  EXPECT_TRUE(reader.disableRF());
  reader.setScreen(NFC::Driver::Screen::Error);
  EXPECT_TRUE(reader.setTagTypes(0, 1));
  EXPECT_EQ(bench.calls(), (Strings{"041301", "04070AE80314001E00", "0501", "05020000000001000000"}));
  bool reboot = false;
  EXPECT_FALSE(reader.updateFirmware("/nonexistent/fw.bin", reboot, {}));

  // The same filter was accepted above, so the forced status is the one thing that makes this call
  // fail.
  bench.device->locked([](Sim::ElatecTwn& r) { r.faults().inject(Sim::Fault::forcedStatus({0x02})); });
  EXPECT_FALSE(reader.setTagTypes(0, 1));
  EXPECT_EQ(reader.error().operation(), "setTagTypes");
  EXPECT_EQ(reader.error().what(), "Failed to set allowed Tag types");
}

TEST_F(ReaderFacade, TurnsOnSamsAndBuildsAPlainSamForAnUnknownAtr) {
  // A QJ ATR with the lowest bit of its last byte flipped: a near match must not be taken for a QJ
  // SAM and falls back to the plain class.
  Bytes nearlyQj = Sim::QjSam::Atr;
  nearlyQj.back() ^= 0x01;
  bench.device->locked(
      [&](Sim::ElatecTwn& r) { r.insertSam(1, std::make_shared<TestSupport::ScriptedSam>(), nearlyQj); });
  EXPECT_FALSE(reader.isSlotEmpty(1));
  std::shared_ptr<NFC::SAM> sam = reader.turnOnSam(1);
  ASSERT_TRUE(sam);
  EXPECT_EQ(sam->type(), NFC::SAM::Plain);
  EXPECT_EQ(sam->slot(), 1);
  EXPECT_EQ(toHex(sam->atr()), toHex(nearlyQj));
  EXPECT_TRUE(reader.turnOffSam(1));

  EXPECT_FALSE(reader.turnOnSam(0));  // empty slot
  EXPECT_FALSE(reader.turnOffSam(0));
  // Slot 2 does not exist, yet it gives the same answers as the empty slot 0: a null SAM and
  // false.
  EXPECT_FALSE(reader.turnOnSam(2));
  EXPECT_FALSE(reader.turnOffSam(2));
}

TEST_F(ReaderFacade, BuildsTheSamClassOfTheAtrAndSwitchesItsSlot) {
  auto mifare = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  auto qj = std::make_shared<Sim::QjSam>();
  bench.device->locked([&](Sim::ElatecTwn& r) {
    r.insertSam(0, mifare, mifare->atr());
    r.insertSam(1, qj, qj->atr());
  });
  struct Case {
    int slot;
    NFC::SAM::Type type;
    // The settings the model holds for the slot once the SAM is on. They differ between the two
    // SAMs, which shows that the slot is switched to suit the ATR.
    std::string commSettings;
  } cases[] = {
      {0, NFC::SAM::MifareLocal, "0105000000001800004300FE0000"},
      {1, NFC::SAM::QJLocal, "0005000000001800000A00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    std::shared_ptr<NFC::SAM> sam = reader.turnOnSam(c.slot);
    ASSERT_TRUE(sam);
    EXPECT_EQ(sam->type(), c.type);
    // Read after turnOnSam(), since that call does the switching; the text is made under the
    // model's lock.
    EXPECT_EQ(bench.device->locked([&](Sim::ElatecTwn& r) { return toHex(r.slot(c.slot).commSettings); }),
              c.commSettings);
  }
}

// The NFC trace masks passwords and key loads; the reader's transport below it must not show
// the same frames whole.
TEST_F(ReaderFacade, TheReaderLineShowsNoFrameTheTraceMasks) {
  bench.device->locked([](Sim::ElatecTwn& r) {
    r.addCard(std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11));
    // This SAM answers 9000 to whatever it is sent, so the key entry below goes through as a
    // success.
    r.insertSam(1, std::make_shared<TestSupport::ScriptedSam>([](const Bytes&) { return fromHex("9000"); }),
                fromHex("3B00"));
  });
  // Capture starts before the first secret goes out, so the whole exchange is covered.
  TestSupport::LogCapture log;
  auto ticket = std::dynamic_pointer_cast<NFC::Ultralight>(reader.searchTag(0));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->write(0x12, fromHex("5EC2E7A1")), NFC::Ultralight::None);  // the password page
  uint16_t pack = 0;
  // The same password as the page write, now given as a number, which may be laid out in either
  // byte order on the line.
  EXPECT_EQ(ticket->authenticatePass(0x5EC2E7A1, pack), NFC::Ultralight::None);

  ASSERT_TRUE(reader.turnOnSam(1));
  NFC::Driver::APDUHeader keyEntry;
  keyEntry.cla = 0x80;
  keyEntry.ins = 0xC1;
  // Must equal the length of the key below, 16 bytes.
  keyEntry.lc = 16;
  const Bytes key = fromHex("6B8E187B5369D77E13A0B7F9246CE815");
  int sw = 0;
  ASSERT_TRUE(reader.iso7816(1)->exchangeAPDU(keyEntry, &key, nullptr, sw));

  const std::string text = log.text();
  // Without this check the search for secrets would also pass on a log that traced nothing.
  EXPECT_NE(text.find("[PRS] > "), std::string::npos) << "the line is still traced";
  // The second entry is the password with its bytes reversed, for a frame that sends it low byte
  // first. The third is only the first half of the key, so a dump that was cut short would still
  // be caught.
  for (const std::string secret : {"5EC2E7A1", "A1E7C25E", "6B8E187B5369D77E"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(ReaderFacade, ErrorTextsAreCutAt511Characters) {
  // The long text goes in as an argument of "%s"; of its 600 characters the first 511 are kept and
  // the rest dropped without a failure.
  reader.setError("test", -1, "%s", std::string(600, 'x').c_str());
  EXPECT_EQ(reader.error().what(), std::string(511, 'x'));
}

}  // namespace reader_test
}  // namespace
