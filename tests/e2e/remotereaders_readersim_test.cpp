// End to end: tessan-readersim runs each remote terminal as a process; the reader facade finds
// it, works the SAM and card behind it, reads and sets the terminal's settings, lets go of a
// card, and a firmware file reaches the process's rz.
// ctest-labels: drivers remotereaders

#include <gtest/gtest.h>

#include <cstdlib>

#include "NFC/Drivers/FeigCVend/Driver.h"
#include "NFC/Drivers/YarusT2151/Driver.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

using TestSupport::fromHex;
using TestSupport::toHex;
namespace Prepared = TestSupport::Prepared;

namespace {
namespace remotereaders_readersim_test {

// Each test starts one simulated terminal and works it twice: first through the NFC::Reader
// facade, then, once that is closed, through the terminal's own driver class. The fixture writes
// the card and SAM models as JSON into its temporary folder and builds the command line that
// points the simulator at them. The same content bytes go into the card and serve as the expected
// result of the read. The helpers use fatal assertions, which end only the helper, so the test
// goes on after a failure in one.
class RemoteReaderSim : public ::testing::Test {
 protected:
  std::string save(const std::string& name, const Sim::Model& model) {
    const std::filesystem::path path = dir.path() / name;
    Sim::saveJsonFile(path, model.saveState());
    return path.string();
  }

  // The list's elements are evaluated left to right and before the return, so both model files and
  // the received folder exist by the time a process is started with these arguments.
  std::vector<std::string> arguments(const std::string& family) {
    std::filesystem::create_directory(dir.path() / "received");
    return {family,
            "--card",
            save("desfire.json", Prepared::desfire(content)),
            "--sam",
            save("sam.json", Prepared::mifareSam()),
            "--firmware-dir",
            (dir.path() / "received").string()};
  }

  // The order matters: the host authenticates to the SAM, the SAM is handed to the card object,
  // and only then is the application selected, authenticated and read. A cast to the wrong type
  // gives null, which the assertions catch before it is used.
  void authenticateAndRead(NFC::Reader& reader) {
    auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(0));
    ASSERT_TRUE(sam);
    ASSERT_EQ(sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0), 0u);
    auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(0));
    ASSERT_TRUE(desfire);
    desfire->assignMifareSAM(sam);
    ASSERT_EQ(desfire->selectApplication(Prepared::kAid), NFC::DESFire::Success);
    ASSERT_EQ(desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0),
              NFC::DESFire::Success);
    Sim::Bytes data;
    ASSERT_EQ(desfire->readData(Prepared::kFileNo, 0, 16, data, false), NFC::DESFire::Success);
    // The file holds 32 bytes and the read asks for 16 from offset 0, so the expected text is
    // 00112233445566778899AABBCCDDEEFF.
    EXPECT_EQ(toHex(data), toHex(Sim::slice(content, 0, 16)));
  }

  // removeTag: the terminal lets go of the card it found.
  void letsGoOfTheCard(RemoteReader::Driver& driver) {
    NFC::Selection card;
    ASSERT_EQ(driver.searchCard(card, 0), NFC::Driver::Search::Found);
    // Presence is checked before the release too; otherwise a driver that always answered Absent
    // would pass.
    EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Present);
    EXPECT_EQ(driver.removeTag(0), 0);
    EXPECT_EQ(driver.ISO14443_checkPresence(), NFC::Driver::Presence::Absent);
  }

  // A firmware file sent by `driver`, and whether it reached the terminal's rz whole.
  void sendsFirmware(RemoteReader::Driver& driver, TestSupport::ReaderSimProcess& sim) {
    const std::string file = (dir.path() / "firmware.bin").string();
    TestSupport::writeFile(file, TestSupport::randomBytes(40 * 1024, 3));
    // Starts from the driver's current settings so that only the directory changes, to the folder
    // holding the file to send.
    RemoteReader::FirmwareSettings settings = driver.firmwareSettings();
    settings.directory = dir.path().string();
    driver.setFirmwareSettings(settings);
    bool reboot = false;
    ASSERT_TRUE(driver.updateFirmware(file, reboot, {}));
    EXPECT_TRUE(reboot);
    EXPECT_EQ(sim.command("downloads"), "ok 1");
    const std::string copy = (dir.path() / "received" / "firmware.bin").string();
    // cmp -s prints nothing and exits 0 only when both files exist and are identical, so a
    // truncated copy fails here.
    EXPECT_EQ(std::system(("cmp -s '" + file + "' '" + copy + "'").c_str()), 0);
  }

  TestSupport::TempDir dir;
  const Sim::Bytes content = fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
};

TEST_F(RemoteReaderSim, T2151AtAnotherSpeedIsFoundAndWorked) {
  std::vector<std::string> args = arguments("t2151");
  args.insert(args.end(), {"--speed", "38400"});
  TestSupport::ReaderSimProcess sim(args);
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(sim.devicePath(), 115200)) << reader.error().what();
  EXPECT_EQ(reader.model(), "T2151");
  authenticateAndRead(reader);
  // Closed first, because the driver below opens the same device path.
  reader.closeDevice();

  YarusRemote::Driver driver;
  ASSERT_TRUE(driver.open(sim.devicePath(), 115200, nullptr));
  YarusRemote::Config config;
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.baudRate, 115200);  // moved there from 38400 by the open
  letsGoOfTheCard(driver);
  sendsFirmware(driver, sim);
}

TEST_F(RemoteReaderSim, CVendIsFoundByAddressAndWorked) {
  TestSupport::ReaderSimProcess sim(arguments("cvend"));
  const std::string address = sim.devicePath();
  NFC::Reader reader;
  ASSERT_TRUE(reader.open(address, 0)) << reader.error().what();
  EXPECT_EQ(reader.manufacturer(), "FEIG");
  authenticateAndRead(reader);
  reader.closeDevice();

  CVendRemote::Driver driver;
  const auto parsed = CVendRemote::Driver::parseDevice(address);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(driver.open(parsed->host, parsed->port, nullptr));
  // Read back into a fresh Config, so the matching values must come through getConfig.
  ASSERT_EQ(driver.setConfig({"lane 3", 7}), 0);
  CVendRemote::Config config;
  ASSERT_EQ(driver.getConfig(config), 0);
  EXPECT_EQ(config.text, "lane 3");
  EXPECT_EQ(config.value, 7);
  letsGoOfTheCard(driver);
  sendsFirmware(driver, sim);
}

}  // namespace remotereaders_readersim_test
}  // namespace
