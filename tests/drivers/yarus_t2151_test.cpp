// The Yarus T2151 driver against the terminal's model on a pseudo terminal: the speed search,
// the command mapping, the slot checks, the search and the firmware download through rz.
// ctest-labels: remotereaders

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "NFC/Drivers/YarusT2151/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/readers/T2151Device.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/drivers/RemoteTerminalFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using RemoteTerminalTest::commandCodes;
using RemoteTerminalTest::commandsOf;
using RemoteTerminalTest::itemsText;
using RemoteTerminalTest::takeRequests;
using Sim::RemoteTerminal;
using TestSupport::toHex;

namespace {
namespace yarus_t2151_test {

using Clock = std::chrono::steady_clock;

// Runs the real driver against a simulated terminal on a pseudo terminal and checks both ends:
// what a driver call returned, and which commands and items the device received for it. A test
// builds the model and its device, opens the driver on the device's path, and changes the model's
// state through locked(). Reading the received commands also empties the list, so a check covers
// what went out since the last reading. The fixtures build on each other: one starts with an open
// driver and an empty list, the next adds a firmware file, the directory it may come from and a
// place for the terminal to store it.
struct T2151 {
  explicit T2151(unsigned speed = 115200)
      : terminal(std::make_shared<RemoteTerminal>(
            RemoteTerminal::Family::T2151, RemoteTerminal::defaultIdentity(RemoteTerminal::Family::T2151))),
        device(std::make_unique<Sim::T2151Device>(terminal, speed)) {}

  // Takes the received command codes rather than peeking at them: a second call right after the
  // first gives an empty list. Some tests call it only to drop what came before.
  std::vector<int> commands() { return commandsOf(*device); }

  // Must stay declared before device: members are initialised in declaration order, and the
  // device's initialiser passes this pointer on.
  std::shared_ptr<RemoteTerminal> terminal;
  std::unique_ptr<Sim::T2151Device> device;
};

TEST(YarusT2151, OpensAtTheAskedSpeedAndReportsTheTerminal) {
  T2151 sim;
  YarusRemote::Driver driver;
  std::string error;
  ASSERT_TRUE(driver.open(sim.device->devicePath(), 115200, &error)) << error;
  EXPECT_TRUE(driver.isOpen());
  // The ping (9) is answered at the asked speed, so no speed change (4) comes between it and the
  // info request (1).
  EXPECT_EQ(sim.commands(), (std::vector<int>{9, 1}));
  const NFC::Driver::Info info = driver.info();
  EXPECT_EQ(info.type, NFC::Driver::Type::Local);
  EXPECT_EQ(info.manufacturer, "T21xx");
  EXPECT_EQ(info.model, "T2151");
  EXPECT_EQ(info.firmware, "2.14.3");
  EXPECT_EQ(info.numberOfSlots, 4);
  EXPECT_EQ(info.numberOfLEDs, 4);
  EXPECT_EQ(info.deviceUID, "n/a");
  EXPECT_EQ(info.appUpdateResult, "n/a");
  EXPECT_EQ(info.sysUpdateResult, "n/a");
  EXPECT_EQ(driver.ISO7816_slots(), 4);

  EXPECT_TRUE(driver.close());
  EXPECT_FALSE(driver.isOpen());
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));  // nothing goes out on a closed driver
  // The list was last emptied after opening, so this also shows that close() itself sends nothing.
  EXPECT_TRUE(sim.commands().empty());
}

TEST(YarusT2151, FindsTheTerminalsSpeedAndMovesItToTheAskedOne) {
  T2151 sim(38400);
  TestSupport::LogCapture log;
  YarusRemote::Driver driver;
  ASSERT_TRUE(driver.open(sim.device->devicePath(), 115200, nullptr));
  EXPECT_EQ(sim.device->lineSpeed(), 115200u);
  // Heard only at 38400: the ping there, the speed change, then the info at 115200.
  EXPECT_EQ(sim.commands(), (std::vector<int>{9, 4, 1}));
  const std::string text = log.text();
  for (const char* line :
       {"[T2151] No response from device @ 115200. Trying autobaud", "[T2151] Trying @ 9600 baud",
        "[T2151] Trying @ 14400 baud", "[T2151] Trying @ 19200 baud",
        "[T2151] Detected baud rate    : 38400 baud", "[T2151] Changing baud rate to : 115200 baud"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The search stops at the first speed that answers, so candidates after 38400 are not tried.
  EXPECT_EQ(text.find("Trying @ 57600"), std::string::npos);
  // Both ends have to have moved for this to work: a driver still at 38400 would not be understood
  // by a terminal at 115200.
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
}

TEST(YarusT2151, StaysAtTheFoundSpeedWhenTheTerminalRefusesToChange) {
  T2151 sim(38400);
  sim.device->locked([](RemoteTerminal& t) { t.setAcceptsSpeedChange(false); });
  YarusRemote::Driver driver;
  ASSERT_TRUE(driver.open(sim.device->devicePath(), 115200, nullptr));
  // A refused change is not a failed open: the driver goes on at 38400, and the beep below is
  // answered at that speed.
  EXPECT_EQ(sim.device->lineSpeed(), 38400u);
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
}

TEST(YarusT2151, ASilentLineOrAMissingDeviceDoesNotOpen) {
  T2151 sim(14400);  // no pseudo terminal runs at 14400: never heard
  TestSupport::LogCapture log;
  YarusRemote::Driver driver;
  EXPECT_FALSE(driver.open(sim.device->devicePath(), 115200, nullptr));
  EXPECT_FALSE(driver.isOpen());
  EXPECT_NE(log.text().find("[T2151] Failed to find suitable baud rate."), std::string::npos);

  std::string error;
  // This failure comes from the path, not from the speed search, and the caller gets a text for
  // it. Passing nullptr for the text, as above, is allowed too.
  EXPECT_FALSE(driver.open("/nonexistent/tty", 115200, &error));
  EXPECT_FALSE(error.empty());
}

class OpenT2151 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.open(sim.device->devicePath(), 115200, nullptr));
    // Drops the ping and the info request of the opening, so that a test's expected lists hold its
    // own commands only.
    sim.commands();
  }

  // Declared before the driver so that it is destroyed after it: the driver still has its pseudo
  // terminal while it goes away.
  T2151 sim;
  YarusRemote::Driver driver;
};

TEST_F(OpenT2151, MapsHardwareStatusesOntoTrueOrALoggedError) {
  const struct {
    int status;
    bool ok;
    const char* line;
  } cases[] = {
      {0, true, nullptr},
      {2, false, "[T2151] ERROR: Hardware status : (2) Chip not Found"},
      {4, false, "[T2151] ERROR: Hardware status : (4) Hardware Config Error"},
      {7, false, "[T2151] ERROR: Hardware status : (7) Unknown"},
  };
  for (const auto& c : cases) {
    sim.device->locked([&](RemoteTerminal& t) { t.setHardwareStatus(c.status); });
    // A new capture for each case, so a line logged for an earlier status cannot satisfy the
    // search for this one.
    TestSupport::LogCapture log;
    EXPECT_EQ(driver.status(), c.ok) << c.status;
    if (c.line) {
      EXPECT_NE(log.text().find(c.line), std::string::npos) << c.status;
    }
  }
  // One command per call: a bad hardware status is reported at once, not asked for again.
  EXPECT_EQ(sim.commands(), (std::vector<int>{2, 2, 2, 2}));
}

TEST_F(OpenT2151, SendsEachOperationAsItsCommand) {
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
  EXPECT_TRUE(driver.enableRF());
  EXPECT_TRUE(driver.disableRF());
  EXPECT_TRUE(driver.setLEDs(0x05));
  EXPECT_TRUE(driver.reset());
  const std::vector<Sim::Bytes> requests = takeRequests(*sim.device);
  EXPECT_EQ(commandCodes(requests), (std::vector<int>{5, 17, 18, 6, 8}));
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(requests.size(), 5u);
  // Item 01 holds the command code, and numbers are in hexadecimal with the high byte first: 2600
  // is 0A28 and 70 is 0046. The arguments 50 and 0 appear nowhere.
  EXPECT_EQ(itemsText(requests[0]), "01:05 0E:0A28 0F:0046");  // volume and off time stay home
  EXPECT_EQ(itemsText(requests[3]), "01:06 0A:05");
  // reset() is called without an argument, yet its request carries 1000 (000003E8).
  EXPECT_EQ(itemsText(requests[4]), "01:08 10:000003E8");
}

TEST_F(OpenT2151, ReadsAndSetsTheLineSettings) {
  YarusRemote::Config config;
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.baudRate, 115200);
  EXPECT_EQ(config.option, 0);
  // The speed stays the one in use, so only the option changes and the line keeps working for the
  // next request.
  ASSERT_EQ(driver.setConfig({115200, 2}), 0);
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.option, 2);
  // A speed the terminal does not run at is refused with its own result; nothing changes.
  EXPECT_EQ(driver.setConfig({12345, 0}), RemoteTerminal::NotSupported);
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.baudRate, 115200);
  const std::vector<Sim::Bytes> requests = takeRequests(*sim.device);
  // Five calls make five requests. The refused speed is among them, so it is the terminal that
  // turns 12345 down, not a check in the driver.
  EXPECT_EQ(commandCodes(requests), (std::vector<int>{3, 4, 3, 4, 3}));
  EXPECT_EQ(itemsText(requests[0]), "01:03");
  // 115200 is 0001C200 in hexadecimal, sent as four bytes, while the option takes one.
  EXPECT_EQ(itemsText(requests[1]), "01:04 0C:0001C200 0D:02");
}

TEST_F(OpenT2151, RemoveTagLetsGoOfTheCardFound) {
  auto card = std::make_shared<Sim::DesfireCard>();
  sim.device->locked([&](RemoteTerminal& t) { t.addCard(card); });
  NFC::Selection found;
  ASSERT_EQ(driver.searchCard(found, 0), NFC::Driver::Search::Found);
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);
  sim.commands();
  EXPECT_EQ(driver.removeTag(1000), 0);
  // The card was never taken out of the model, so it is the release by removeTag() that makes it
  // absent.
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  const std::vector<Sim::Bytes> requests = takeRequests(*sim.device);
  // The removal and the presence check after it: presence is asked of the terminal, not remembered
  // by the driver.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(itemsText(requests[0]), "01:14 10:000003E8");
}

TEST_F(OpenT2151, AnswersSomeQuestionsWithoutAskingTheTerminal) {
  NFC::Bytes bytes;
  uint16_t atqa = 0;
  uint8_t sak = 0;
  EXPECT_FALSE(driver.setTagTypes(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_FALSE(driver.ISO14443_getATS(bytes));
  EXPECT_FALSE(driver.ISO14443_getATQA(atqa));
  EXPECT_FALSE(driver.ISO14443_getSAK(sak));
  EXPECT_FALSE(driver.ISO14443_getATQB(bytes));
  EXPECT_FALSE(driver.setScreen(NFC::Driver::Screen::Searching));
  // False alone could also mean that the terminal refused; the empty list shows that it was not
  // asked.
  EXPECT_TRUE(sim.commands().empty());
}

TEST_F(OpenT2151, WorksTheSamSlotsAndRefusesSlotsTheTerminalDoesNotHave) {
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  sim.device->locked([&](RemoteTerminal& t) { t.insertSam(1, sam, sam->atr()); });
  EXPECT_EQ(driver.ISO7816_slotState(1), NFC::Driver::SlotPoweredOn);
  EXPECT_EQ(driver.ISO7816_slotState(0), NFC::Driver::SlotEmpty);
  NFC::Bytes atr;
  ASSERT_TRUE(driver.ISO7816_powerOn(1, &atr));
  EXPECT_EQ(toHex(atr), Sim::toHex(sam->atr()));
  // Slot 0 exists but is empty, so the driver does send this command and the terminal's answer
  // makes it fail. The list below counts it as the second 49.
  EXPECT_FALSE(driver.ISO7816_powerOn(0, &atr));
  NFC::Driver::APDUHeader getVersion{.cla = 0x80, .ins = 0x60, .le = 0, .sendLe = true};
  NFC::Bytes response;
  int sw = 0;
  ASSERT_TRUE(driver.ISO7816_exchangeAPDU(1, getVersion, nullptr, &response, sw));
  EXPECT_NE(sw, 0);
  EXPECT_FALSE(response.empty());
  NFC::Driver::CommSettings settings;
  settings.parameter = 0x96;
  EXPECT_TRUE(driver.ISO7816_setCommSettings(1, settings));
  EXPECT_EQ(sim.device->locked([](RemoteTerminal& t) { return t.slot(1).commParameter; }), 0x96);
  EXPECT_TRUE(driver.ISO7816_powerOff(1));
  // In call order: two slot states (48), two power-ons (49), the APDU exchange (54), the settings
  // (51) and the power-off (50).
  EXPECT_EQ(sim.commands(), (std::vector<int>{48, 48, 49, 49, 54, 51, 50}));

  NFC::Bytes rx;
  // With four slots the valid numbers are 0 to 3, so 4 is the first one past the end. A state
  // query out of range answers as an empty slot does; the other calls fail.
  for (int slot : {-1, 4, 200}) {
    EXPECT_EQ(driver.ISO7816_slotState(slot), NFC::Driver::SlotEmpty) << slot;
    EXPECT_FALSE(driver.ISO7816_powerOn(slot, &atr)) << slot;
    EXPECT_FALSE(driver.ISO7816_transceive(slot, {0xFF}, rx)) << slot;
    EXPECT_FALSE(driver.ISO7816_exchangeAPDU(slot, getVersion, nullptr, &response, sw)) << slot;
  }
  EXPECT_TRUE(sim.commands().empty());
}

TEST(YarusT2151Slots, ATerminalWithFewerSlotsGetsNoCommandForTheOthers) {
  T2151 sim;
  sim.device->locked([](RemoteTerminal& t) {
    RemoteTerminal::Identity identity = t.identity();
    // Has to be set before the driver opens, since the info request that tells it the number of
    // slots goes out then.
    identity.slots = 2;
    t.setIdentity(identity);
  });
  YarusRemote::Driver driver;
  ASSERT_TRUE(driver.open(sim.device->devicePath(), 115200, nullptr));
  sim.commands();
  NFC::Bytes atr;
  EXPECT_FALSE(driver.ISO7816_powerOn(2, &atr));
  EXPECT_FALSE(driver.ISO7816_powerOff(3));
  EXPECT_TRUE(sim.commands().empty());
  EXPECT_EQ(driver.ISO7816_slotState(1), NFC::Driver::SlotEmpty);
  // Slot 1 is the last of the two, so its state is asked for although it is empty; slots 2 and 3
  // above caused no traffic.
  EXPECT_EQ(sim.commands(), (std::vector<int>{48}));
}

TEST_F(OpenT2151, SearchesForTheTimeGivenAndFindsACardPlacedMeanwhile) {
  auto card = std::make_shared<Sim::DesfireCard>();
  // Takes the card out of the field before the model gets it, so the first search finds nothing
  // until place() is called.
  card->remove();
  sim.device->locked([&](RemoteTerminal& t) { t.addCard(card); });

  NFC::Selection found;
  const auto start = Clock::now();
  EXPECT_EQ(driver.searchCard(found, 300), NFC::Driver::Search::Empty);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  const std::vector<Sim::Bytes> requests = takeRequests(*sim.device);
  // One request covers the whole wait: the time-out travels in it (300 is 0000012C) and the driver
  // does not poll.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(itemsText(requests[0]), "01:13 10:0000012C");

  std::thread placer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sim.device->locked([&](RemoteTerminal&) { card->place(); });
  });
  // The result is kept rather than asserted here: a failed ASSERT would return before the join,
  // and destroying a thread that is still joinable ends the whole program.
  const bool hit = driver.searchCard(found, 2000) == NFC::Driver::Search::Found;
  placer.join();
  ASSERT_TRUE(hit);
  EXPECT_EQ(found.type, 0x0100);
  EXPECT_EQ(toHex(found.uid), Sim::toHex(card->identity().uid));
  EXPECT_EQ(toHex(found.ats), Sim::toHex(card->identity().ats));
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);
  // A search without time-out is one try, still given the time to answer.
  EXPECT_EQ(driver.searchCard(found, 0), NFC::Driver::Search::Found);
}

class T2151Firmware : public OpenT2151 {
 protected:
  void SetUp() override {
    OpenT2151::SetUp();
    // A subfolder, so that the allowed directory has a parent to climb to and is not the temporary
    // folder itself.
    std::filesystem::create_directory(firmwareDir.path() / "in");
    file = (firmwareDir.path() / "in" / "T2151-2.15.0.mfh").string();
    TestSupport::writeFile(file, TestSupport::randomBytes(96 * 1024, 7));
    RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
    settings.directory = (firmwareDir.path() / "in").string();
    // Generous: a loaded machine can hold the terminal's word back; tests of silence shorten it.
    settings.replyWait = std::chrono::seconds(5);
    driver.setFirmwareSettings(settings);
    Sim::RemoteDevice::Firmware firmware;
    firmware.directory = received.path().string();
    sim.device->setFirmware(firmware);
  }

  // Starts from the current settings, so the directory chosen in SetUp stays in force and only the
  // wait for the terminal's word changes.
  void shortenReplyWait() {
    RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
    settings.replyWait = std::chrono::milliseconds(400);
    driver.setFirmwareSettings(settings);
  }

  // Adds to progress without clearing it, so after several updates the list holds the values of
  // all of them and back() belongs to the latest.
  bool update(bool& reboot) {
    return driver.updateFirmware(file, reboot,
                                 [this](int percent, int, int) { progress.push_back(percent); });
  }

  TestSupport::TempDir firmwareDir;
  TestSupport::TempDir received;
  std::string file;
  std::vector<int> progress;
};

TEST_F(T2151Firmware, SendsTheFileThroughRzAndTakesTheTerminalsWord) {
  bool reboot = false;
  ASSERT_TRUE(update(reboot));
  EXPECT_TRUE(reboot);
  const auto copy = received.path() / "T2151-2.15.0.mfh";
  ASSERT_TRUE(std::filesystem::exists(copy));
  // cmp exits with 0 only when both files hold the same bytes.
  EXPECT_EQ(std::system(("cmp -s '" + file + "' '" + copy.string() + "'").c_str()), 0);
  ASSERT_FALSE(progress.empty());
  // Repeated values pass this check; only a step backwards fails it.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(sim.device->downloads(), 1);
  // No command announces the transfer, and the driver works on afterwards.
  EXPECT_TRUE(sim.commands().empty());
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
}

TEST_F(T2151Firmware, WithoutTheTerminalsWordAfterwardsTheUpdateFails) {
  shortenReplyWait();
  for (auto answer :
       {Sim::RemoteDevice::FirmwareAnswer::Silent, Sim::RemoteDevice::FirmwareAnswer::ReceiverAgain}) {
    Sim::RemoteDevice::Firmware firmware;
    firmware.directory = received.path().string();
    firmware.answer = answer;
    sim.device->setFirmware(firmware);
    bool reboot = false;
    const auto start = Clock::now();
    EXPECT_FALSE(update(reboot));
    EXPECT_FALSE(reboot);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // All the bytes went out, so progress reaches 100 although the update fails: 100 means sent,
    // not accepted.
    EXPECT_EQ(progress.back(), 100);
  }
  EXPECT_EQ(sim.device->downloads(), 2);
}

TEST_F(T2151Firmware, SendsOnlyRegularFilesInsideTheFirmwareDirectory) {
  TestSupport::TempDir elsewhere;
  const std::string outside = (elsewhere.path() / "x.mfh").string();
  TestSupport::writeFile(outside, "firmware");
  const auto link = firmwareDir.path() / "in" / "link.mfh";
  // The link's own path lies inside the directory but it leads to a file outside, so comparing the
  // path's text alone would let it through.
  std::filesystem::create_symlink(outside, link);
  std::filesystem::create_directory(firmwareDir.path() / "in" / "dir.mfh");
  // The last path begins inside the directory and climbs out: the first ".." leads to firmwareDir,
  // the second to its parent, and from there it goes down into elsewhere.
  for (const std::string& path :
       {outside, link.string(), (firmwareDir.path() / "in" / "dir.mfh").string(),
        (firmwareDir.path() / "in" / "missing.mfh").string(),
        (firmwareDir.path() / "in" / ".." / ".." / elsewhere.path().filename() / "x.mfh").string()}) {
    bool reboot = false;
    EXPECT_FALSE(driver.updateFirmware(path, reboot, {})) << path;
  }
  EXPECT_EQ(sim.device->downloads(), 0);
  EXPECT_TRUE(TestSupport::entries(received.path()).empty());
}

TEST_F(T2151Firmware, WithoutADirectoryOfItsOwnTheDriverTakesTheServicesConfiguredOne) {
  RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
  settings.directory.reset();
  driver.setFirmwareSettings(settings);
  TestSupport::TempDir service;
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory belongs to the whole process. Both results are therefore kept in
  // variables and checked only after it is set back, which also happens before the temporary
  // folder is deleted.
  std::filesystem::current_path(service.path());
  bool reboot = false;
  const bool withoutConfig = update(reboot);  // "." is the service's directory: the file is elsewhere
  TestSupport::writeFile(service.path() / "tessan.conf",
                         R"({"rfid": {"firmwarePath": ")" + (firmwareDir.path() / "in").string() + R"(/"}})");
  // Same driver, same file: only the configuration written in between differs, so it is looked up
  // at the update and not once at opening.
  const bool configured = update(reboot);
  std::filesystem::current_path(before);
  EXPECT_FALSE(withoutConfig);
  EXPECT_TRUE(configured);
  EXPECT_EQ(sim.device->downloads(), 1);
}

TEST_F(T2151Firmware, ATransferThatOutlastsItsBoundIsCancelled) {
  Sim::RemoteDevice::Firmware slow;
  slow.directory = received.path().string();
  slow.bytesPerSecond = 16 * 1024;  // the file would take six seconds
  sim.device->setFirmware(slow);
  RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
  settings.transferBound = std::chrono::seconds(1);
  driver.setFirmwareSettings(settings);
  bool reboot = false;
  const auto start = Clock::now();
  EXPECT_FALSE(update(reboot));
  // Below the six seconds of a full transfer, and below the one-second bound plus the five-second
  // reply wait: a cancelled transfer does not go on to wait for the terminal's word.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), 100) == progress.end());  // never "done"
}

}  // namespace yarus_t2151_test
}  // namespace
