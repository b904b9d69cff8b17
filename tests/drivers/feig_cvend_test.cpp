// The FEIG cVEND driver against the terminal's model on a loopback TCP port: the device text,
// the open cases, the reply policy of this family and the firmware command with rz behind it.
// ctest-labels: remotereaders

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>

#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/RemoteReader/Link.h"
#include "net/TCPServer.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/readers/CVendDevice.h"
#include "tests/drivers/RemoteTerminalFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using RemoteTerminalTest::commandCodes;
using RemoteTerminalTest::commandsOf;
using RemoteTerminalTest::itemsText;
using RemoteTerminalTest::takeRequests;
using Sim::RemoteTerminal;

namespace {
namespace feig_cvend_test {

using Clock = std::chrono::steady_clock;

// Each test drives a real driver over TCP against one of these: a shared terminal model holding
// identity, cards and faults, and a device that serves it on a port of its own. The device is
// built from the terminal, so the terminal must stay declared first. Resetting the device is how a
// test makes the terminal go away while the driver still holds its connection.
struct CVend {
  CVend()
      : terminal(std::make_shared<RemoteTerminal>(
            RemoteTerminal::Family::CVend, RemoteTerminal::defaultIdentity(RemoteTerminal::Family::CVend))),
        device(std::make_unique<Sim::CVendDevice>(terminal)) {}

  // Works on a copy taken and put back under the device's lock, so a request served meanwhile sees
  // the old identity or the new one, not half of each. The callback touches just the fields it
  // wants changed.
  void changeIdentity(const std::function<void(RemoteTerminal::Identity&)>& change) {
    device->locked([&](RemoteTerminal& t) {
      RemoteTerminal::Identity identity = t.identity();
      change(identity);
      t.setIdentity(identity);
    });
  }

  std::shared_ptr<RemoteTerminal> terminal;
  std::unique_ptr<Sim::CVendDevice> device;
};

// A missing port and an empty one after the colon both give 1973. Anything else must be a whole
// decimal number from 1 to 65535: 70000 would become 4464 if it were merely cut to 16 bits, and
// "19x" must not pass as 19.
TEST(FeigCVendDevice, SplitsHostAndPortAndRefusesPortsOutsideTheirRange) {
  const struct {
    const char* text;
    // No host marks a text that must be refused; the port of such a row is not looked at.
    std::optional<std::string> host;
    uint16_t port;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", 1973}, {"localhost:2001", "localhost", 2001},
      {"10.0.0.1:65535", "10.0.0.1", 65535},  {"10.0.0.1:70000", std::nullopt, 0},
      {"10.0.0.1:0", std::nullopt, 0},        {"10.0.0.1:", "10.0.0.1", 1973},
      {"10.0.0.1:19x", std::nullopt, 0},      {"10.0.0.1:-5", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto address = CVendRemote::Driver::parseDevice(c.text);
    // Stops the test on a mismatch, so past this line either both sides have a value or neither
    // has, and the dereferences below are valid.
    ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->host, *c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

TEST(FeigCVend, OpensOnLocalhostAndReportsTheTerminal) {
  CVend sim;
  CVendRemote::Driver driver;
  std::string error;
  ASSERT_TRUE(driver.open("localhost", sim.device->port(), &error)) << error;
  // Opening costs two requests, command 9 and then command 1. They are taken here, so the list
  // read further down starts with the beep.
  EXPECT_EQ(commandsOf(*sim.device), (std::vector<int>{9, 1}));
  const NFC::Driver::Info info = driver.info();
  EXPECT_EQ(info.manufacturer, "FEIG");
  EXPECT_EQ(info.model, "cVEND plug");
  EXPECT_EQ(info.firmware, "1.0.6");
  EXPECT_EQ(info.deviceUID, "n/a");
  EXPECT_EQ(info.appUpdateResult, "app: none");
  EXPECT_EQ(info.sysUpdateResult, "sys: none");
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));
  EXPECT_TRUE(driver.disableRF());
  EXPECT_TRUE(driver.enableRF());
  // Refused without a request: four calls are made here, but the terminal records three commands.
  EXPECT_FALSE(driver.setTagTypes(0, 0xFFFFFFFF));
  const auto requests = takeRequests(*sim.device);
  EXPECT_EQ(commandCodes(requests), (std::vector<int>{5, 18, 17}));
  // The tone and its length travel as two-byte hex, high byte first: 2600 is 0A28 and 70 is 0046.
  // The 50 and the 0 passed to beep appear in no item.
  EXPECT_EQ(itemsText(requests.at(0)), "01:05 0E:0A28 0F:0046");
  EXPECT_EQ(sim.device->connections(), 1);
}

TEST(FeigCVend, RefusesHostNamesAndBadPortsBeforeAnyConnect) {
  CVend sim;
  CVendRemote::Driver driver;
  std::string error;
  // The port is a live one, so nothing but the host name can be the reason for this refusal.
  EXPECT_FALSE(driver.open("cvend.example", sim.device->port(), &error));
  EXPECT_FALSE(driver.open("127.0.0.1", 70000, &error));
  EXPECT_NE(error.find("70000"), std::string::npos);
  // The error text is optional: a null pointer must be accepted on a failing path too.
  EXPECT_FALSE(driver.open("127.0.0.1", 0, nullptr));
  // Shows that the refusals came from checking the arguments and not from a failed exchange.
  EXPECT_EQ(sim.device->connections(), 0);

  // Without this the text left by the 70000 case would satisfy the check for a non-empty error
  // below.
  error.clear();
  const TestSupport::RefusingPort refusing;
  EXPECT_FALSE(driver.open("127.0.0.1", refusing.port(), &error));
  EXPECT_FALSE(error.empty());  // the connect's own text
}

TEST(FeigCVend, ATerminalThatNeverAnswersOrDropsTheConnectionDoesNotOpen) {
  for (auto mode : {Sim::CVendDevice::Mode::Silent, Sim::CVendDevice::Mode::Drop}) {
    CVend sim;
    sim.device->setMode(mode);
    CVendRemote::Driver driver;
    const auto start = Clock::now();
    EXPECT_FALSE(driver.open("127.0.0.1", sim.device->port(), nullptr));
    // The bound covers both modes: silence has to run into the driver's own wait, while a dropped
    // connection may fail at once.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(driver.isOpen());
    // The device may count the connection a little after open has returned, hence the repeated
    // look. It proves that the failure came after connecting.
    EXPECT_TRUE(TestSupport::eventually([&] { return sim.device->connections() == 1; }));
  }
}

TEST(FeigCVend, ATerminalThatAnswersWithEndlessNoiseDoesNotHoldTheOpen) {
  CVend sim;
  sim.device->setMode(Sim::CVendDevice::Mode::Noise);
  CVendRemote::Driver driver;
  const auto start = Clock::now();
  EXPECT_FALSE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  // The ping's wait twice over at most (its start byte came at once), far below the noise's end.
  EXPECT_LT(Clock::now() - start, Sim::CVendDevice::kNoiseLimit / 2);
  EXPECT_FALSE(driver.isOpen());
}

TEST(FeigCVend, TheUpdateTextsAreOptionalButTheModelIsNot) {
  CVend sim;
  sim.changeIdentity([](RemoteTerminal::Identity& identity) {
    identity.appUpdateResult.clear();
    identity.sysUpdateResult.clear();
  });
  CVendRemote::Driver driver;
  ASSERT_TRUE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  EXPECT_EQ(driver.info().appUpdateResult, "");
  EXPECT_EQ(driver.info().sysUpdateResult, "");

  // The driver is still open from above. A failed second open must not leave it on the earlier
  // connection, so isOpen has to be false afterwards.
  sim.changeIdentity([](RemoteTerminal::Identity& identity) { identity.omitModel = true; });
  EXPECT_FALSE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  EXPECT_FALSE(driver.isOpen());
}

TEST(FeigCVend, ReadsAndSetsTheTerminalsTextAndValue) {
  CVend sim;
  CVendRemote::Driver driver;
  ASSERT_TRUE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  // Throws away what open sent, so the list checked below holds the three configuration commands
  // alone.
  takeRequests(*sim.device);
  CVendRemote::Config config;
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.text, "default");
  EXPECT_EQ(config.value, 0);
  ASSERT_EQ(driver.setConfig({"lane 3", 513}), 0);
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.text, "lane 3");
  EXPECT_EQ(config.value, 513);
  const std::vector<Sim::Bytes> requests = takeRequests(*sim.device);
  EXPECT_EQ(commandCodes(requests), (std::vector<int>{3, 4, 3}));
  // The text goes out as its plain character codes, 6C 61 6E 65 20 33 for "lane 3", and the value
  // as two bytes with the high one first: 513 is 2 * 256 + 1, so 0201.
  EXPECT_EQ(itemsText(requests[1]), "01:04 21:6C616E652033 22:0201");

  auto card = std::make_shared<Sim::DesfireCard>();
  sim.device->locked([&](RemoteTerminal& t) { t.addCard(card); });
  NFC::Selection found;
  ASSERT_EQ(driver.searchCard(found, 0), NFC::Driver::Search::Found);
  EXPECT_EQ(driver.removeTag(0), 0);
  // The test never takes the card away from the terminal, so Absent here is the effect of
  // removeTag.
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
}

// A terminal that answers again after the host gave up on a command sends that reply first: the
// status query that reads it in place of its own asks again, and is answered.
TEST(FeigCVend, AStatusQueryThatReadsALateReplyAsksAgain) {
  CVend sim;
  CVendRemote::Driver driver;
  ASSERT_TRUE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  auto card = std::make_shared<Sim::DesfireCard>();
  sim.device->locked([&](RemoteTerminal& t) { t.addCard(card); });
  NFC::Selection found;
  ASSERT_EQ(driver.searchCard(found, 0), NFC::Driver::Search::Found);
  // Later than the family's wait of 2000 ms, early enough for the status query's.
  sim.device->locked(
      [](RemoteTerminal& t) { t.faults().inject(Sim::Fault::late(std::chrono::milliseconds(2300))); });
  // The check gives up at about 2000 ms and the reply comes at 2300 ms, so it is still on its way
  // when status sends its query.
  EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::NoAnswer);
  // Capturing starts after the failed check, so the line searched for can only come from status.
  TestSupport::LogCapture log;
  EXPECT_TRUE(driver.status());
  EXPECT_NE(log.text().find("[cvend] Status query not answered, attempt 1 of 2"), std::string::npos);
}

// What waits unread on the connection when a command goes out is a late reply to an earlier one:
// the command's own reply is what is read.
TEST(FeigCVendLine, ALateReplyWaitingUnreadIsDroppedBeforeTheNextCommand) {
  LinuxLib::TCPServer server;
  server.listen(0, "127.0.0.1");
  RemoteReader::TcpLink link;
  // Connecting before accept works on one thread because the listening socket completes the
  // connection in its backlog.
  link.client().connect("127.0.0.1", server.port());
  LinuxLib::TCPClient terminal = server.accept();
  ASSERT_EQ(terminal.write(Sim::Bytes{0x1A, 0x00, 0x01, 0xEE}), 4);
  int waiting = 0;
  // The four bytes must have reached the host's socket before the next write. Were they still
  // under way, the write would find nothing to drop and they would be read as the reply.
  ASSERT_TRUE(TestSupport::eventually([&] {
    return ::ioctl(link.client().getNative(), FIONREAD, &waiting) == 0 && waiting == 4;
  }));
  ASSERT_TRUE(link.write({0x01, 0x02}));
  Sim::Bytes request;
  ASSERT_EQ(terminal.read(request, 2), 2);
  EXPECT_EQ(request, (Sim::Bytes{0x01, 0x02}));
  ASSERT_EQ(terminal.write(Sim::Bytes{0x1A, 0x00, 0x02}), 3);
  link.setReadTimeout(2000);
  // Asking for up to 8 bytes leaves room for leftovers: had the old reply survived, the result
  // would begin with 1A 00 01 EE.
  EXPECT_EQ(link.readSome(8), (Sim::Bytes{0x1A, 0x00, 0x02}));
}

TEST(FeigCVend, ATerminalThatWentAwayFailsEveryCommand) {
  CVend sim;
  CVendRemote::Driver driver;
  ASSERT_TRUE(driver.open("127.0.0.1", sim.device->port(), nullptr));
  // Ends the terminal's side under an open driver. The driver learns of it through the failing
  // commands, and isOpen keeps telling the driver's own state.
  sim.device.reset();
  EXPECT_FALSE(driver.status());
  EXPECT_FALSE(driver.beep(50, 2600, 70, 0));
  EXPECT_TRUE(driver.isOpen());  // until closed
}

// Opens a driver against a terminal that confirms updates, with a 200 KiB file to send. What the
// terminal receives lands in a second folder, so the copy cannot overwrite its source although
// both have the same name.
class CVendFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.open("127.0.0.1", sim.device->port(), nullptr));
    // Leaves the firmware command as the first request a test finds.
    takeRequests(*sim.device);
    file = (firmwareDir.path() / "cvend-app-1.0.7.tar.gz").string();
    TestSupport::writeFile(file, TestSupport::randomBytes(200 * 1024, 11));
    RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
    settings.directory = firmwareDir.path().string();
    // Generous: a loaded machine can hold the terminal's word back; tests of silence shorten it.
    settings.replyWait = std::chrono::seconds(5);
    driver.setFirmwareSettings(settings);
    setAnswer(Sim::RemoteDevice::FirmwareAnswer::Confirm);
  }

  // Replaces the firmware behaviour as a whole, so a test can call it again after SetUp to change
  // the answer and keep the same receiving folder.
  void setAnswer(Sim::RemoteDevice::FirmwareAnswer answer) {
    Sim::RemoteDevice::Firmware firmware;
    firmware.directory = received.path().string();
    firmware.answer = answer;
    sim.device->setFirmware(firmware);
  }

  bool update(bool& reboot) {
    return driver.updateFirmware(file, reboot,
                                 [this](int percent, int, int) { progress.push_back(percent); });
  }

  // Declared before the driver, so it is destroyed after it: the driver closes while its terminal
  // still exists.
  CVend sim;
  CVendRemote::Driver driver;
  TestSupport::TempDir firmwareDir;
  TestSupport::TempDir received;
  std::string file;
  std::vector<int> progress;
};

TEST_F(CVendFirmware, SendsTheFirmwareCommandThenTheFileThroughRz) {
  bool reboot = false;
  ASSERT_TRUE(update(reboot));
  EXPECT_TRUE(reboot);
  const auto requests = takeRequests(*sim.device);
  // Must hold before the first request is indexed. It also shows that the file's bytes are not
  // taken for further commands.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(itemsText(requests[0]), "01:07 10:00002710 11:0001");
  const std::string copy = (received.path() / "cvend-app-1.0.7.tar.gz").string();
  // cmp -s ends with 0 only when both files exist and are equal byte for byte, so a missing or
  // short copy fails here as well.
  EXPECT_EQ(std::system(("cmp -s '" + file + "' '" + copy + "'").c_str()), 0);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(driver.beep(50, 2600, 70, 0));  // the connection carries commands again
}

TEST_F(CVendFirmware, WithoutAReplyAfterTheTransferTheUpdateFails) {
  setAnswer(Sim::RemoteDevice::FirmwareAnswer::Silent);
  RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
  settings.replyWait = std::chrono::milliseconds(400);
  driver.setFirmwareSettings(settings);
  bool reboot = false;
  const auto start = Clock::now();
  EXPECT_FALSE(update(reboot));
  // The lower bound shows that the driver waited its full reply time and did not fail earlier for
  // another reason.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  // The transfer did take place, so the missing reply is what made the update fail.
  EXPECT_EQ(sim.device->downloads(), 1);
}

TEST_F(CVendFirmware, NothingGoesOutWhenTheTerminalIsGone) {
  sim.device.reset();
  EXPECT_FALSE(driver.status());  // finds the connection closed
  bool reboot = false;
  const auto start = Clock::now();
  EXPECT_FALSE(update(reboot));
  // Far below the 5 s reply wait from SetUp, so the driver cannot have sat waiting for an answer.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(progress.empty());
}

}  // namespace feig_cvend_test
}  // namespace
