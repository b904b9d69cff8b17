// The SAM manager's command entry on SAM models in simulated reader slots: which command goes
// where (the manager's own four, the MIFARE and QJ families), the slot and argument refusals,
// the allowed-commands setting, and one answer for a command whose handling throws.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/models/sams/QjSam.h"
#include "tests/sam/SamManagerFixture.h"
#include "tests/support/LogCapture.h"

namespace {
namespace SamCommandEntry_test {

using nlohmann::json;
using SamTest::Bytes;

constexpr int kMifareSlot = 0, kQjSlot = 1, kEmptySlot = 2;
constexpr uint8_t kUnlockFill = 0x5A;

// The unlock key of the model in the MIFARE slot, as a request carries it.
json unlockKey(uint8_t fill) {
  return json{{"data", TestSupport::toHex(Bytes(16, fill))}, {"position", 2}, {"version", 0}};
}

// A locked AV2 in slot 0 (no cached key opens it), a QJ SAM in slot 1, slot 2 empty.
struct SamCommandEntry : SamTest::ManagerTest {
  std::shared_ptr<Sim::MifareSam> mifare = SamTest::lockedAv2(kUnlockFill);
  std::shared_ptr<Sim::QjSam> qj = std::make_shared<Sim::QjSam>();

  void SetUp() override {
    driver->insertSam(kMifareSlot, mifare);
    driver->insertSam(kQjSlot, qj);
  }

  RFID::SAMManager& started() {
    start().probe();
    mifare->journal().clear();
    qj->journal().clear();
    return *manager;
  }

  // Runs a command; `result` must stay as it was unless the command succeeded.
  RFID::Error run(int slot, const std::string& command, const json& args, json& result, int channel = 0) {
    return manager->executeSamCommand(slot, channel, command, args, result);
  }
  RFID::Error run(int slot, const std::string& command, const json& args = nullptr) {
    json result = "untouched";
    const RFID::Error error = run(slot, command, args, result);
    if (error) {
      EXPECT_EQ(result, "untouched") << command;
    }
    return error;
  }
};

TEST_F(SamCommandEntry, EachCommandReachesItsHandlerAndTheSamOfItsSlot) {
  started();
  ASSERT_FALSE(manager->sam(kMifareSlot)->info().unlocked);

  // "unlock" on the manager: a plain LockUnlock on channel 0 whatever the request names, the
  // key cached under the slot and the change announced.
  json result = "untouched";
  ASSERT_EQ(run(kMifareSlot, "unlock", {{"key", unlockKey(kUnlockFill)}}, result, 3).code(), 0);
  EXPECT_TRUE(manager->sam(kMifareSlot)->info().unlocked);
  const auto headers = SamTest::headers(*mifare);
  EXPECT_NE(std::find(headers.begin(), headers.end(), "80100000"), headers.end()) << "LockUnlock on channel 0";
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(manager->activeSam(), manager->sam(kMifareSlot));
  EXPECT_TRUE(RFID::KeyStore("ks.dat").find(std::to_string(kMifareSlot)));

  // A MIFARE family command reaches the MIFARE SAM (which refuses it until unlocked); the same name on the QJ slot reaches the
  // QJ handler, whose table lacks it.
  mifare->journal().clear();
  ASSERT_EQ(run(kMifareSlot, "getKeyEntry", {{"keyNo", 2}}, result).code(), 0);
  EXPECT_EQ(result.at("keyNo"), 2);
  EXPECT_EQ(result.at("va"), 0);
  EXPECT_FALSE(SamTest::headers(*mifare).empty());
  EXPECT_EQ(run(kQjSlot, "getKeyEntry", {{"keyNo", 2}}).code(), 305);

  // A QJ family command reaches the QJ SAM and answers with its record; the MIFARE handler
  // does not know it.
  qj->balances() = {.samTransSN = 7, .valueBal = 100, .countBal = 1, .daysBal = 2, .minutesBal = 3};
  ASSERT_EQ(run(kQjSlot, "getSAMbalance", nullptr, result).code(), 0);
  EXPECT_EQ(result, (json{{"samTransSN", 7}, {"valueBal", 100}, {"countBal", 1}, {"daysBal", 2}, {"minutesBal", 3}}));
  EXPECT_FALSE(SamTest::headers(*qj).empty());
  EXPECT_EQ(run(kMifareSlot, "getSAMbalance").code(), 305);

  // "disable" and "enable" on the manager: the SAM's flag and the status file follow.
  ASSERT_EQ(run(kMifareSlot, "disable", nullptr, result).code(), 0);
  EXPECT_FALSE(manager->sam(kMifareSlot)->isEnabled());
  EXPECT_EQ(TestSupport::readFile("SAMstatuses").substr(0, 3), "011");
  ASSERT_EQ(run(kMifareSlot, "enable", nullptr, result).code(), 0);
  EXPECT_TRUE(manager->sam(kMifareSlot)->isEnabled());
  EXPECT_EQ(TestSupport::readFile("SAMstatuses").substr(0, 3), "111");
  EXPECT_EQ(changed, 3);

  // "personalize" on the manager: keys in a JSON form; an empty set loads nothing.
  mifare->journal().clear();
  EXPECT_EQ(run(kMifareSlot, "personalize", {{"keys", json::array()}}).code(), 0);
  EXPECT_EQ(run(kMifareSlot, "personalize", {{"keys", nullptr}}).code(), 306);
  EXPECT_TRUE(SamTest::headers(*mifare).empty());
}

// Refusals before any SAM is contacted, and the unlock's own failures.
TEST_F(SamCommandEntry, RefusedCommandsAnswerTheirCodeAndLeaveTheResult) {
  started();
  struct Case {
    int slot;
    std::string command;
    json args;
    RFID::Error::Code code;
  };
  const Case cases[] = {
      {kEmptySlot, "getKeyEntry", {{"keyNo", 2}}, 301},
      {kEmptySlot, "unlock", {{"key", unlockKey(kUnlockFill)}}, 301},
      {kEmptySlot, "enable", nullptr, 301},
      {99, "disable", nullptr, 301},
      {kMifareSlot, "noSuchCommand", nullptr, 305},
      {kMifareSlot, "getRandom", nullptr, 305},
      {kQjSlot, "noSuchCommand", nullptr, 305},
      {kMifareSlot, "unlock", json::object(), 306},
      {kMifareSlot, "unlock", nullptr, 306},
      {kMifareSlot, "unlock", json::array({unlockKey(kUnlockFill)}), 306},
      {kMifareSlot, "unlock", {{"key", nullptr}}, 306},
      {kMifareSlot, "unlock", {{"key", "5A5A"}}, 306},
      {kMifareSlot, "unlock", {{"key", {{"position", 2}, {"version", 0}}}}, 306},
      {kMifareSlot, "unlock", {{"key", {{"data", "5A5"}, {"position", 2}, {"version", 0}}}}, 306},
      {kMifareSlot, "unlock", {{"key", {{"data", "5G"}, {"position", 2}, {"version", 0}}}}, 306},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(run(c.slot, c.command, c.args).code(), c.code);
  }
  EXPECT_TRUE(SamTest::headers(*mifare).empty());
  EXPECT_TRUE(SamTest::headers(*qj).empty());

  const RFID::Error empty = run(kEmptySlot, "getKeyEntry", {{"keyNo", 2}});
  EXPECT_EQ(empty.what(), "SAM in requested slot, is not initialized");

  // A wrong unlock key: the SAM's refusal after three attempts, no announcement, no value logged.
  TestSupport::LogCapture log;
  const RFID::Error wrong = run(kMifareSlot, "unlock", {{"key", unlockKey(0x6B)}});
  EXPECT_NE(wrong.code(), 0);
  EXPECT_NE(log.text().find("attempt 3 of 3"), std::string::npos);
  EXPECT_EQ(log.text().find("6B6B6B6B"), std::string::npos);
  EXPECT_FALSE(manager->sam(kMifareSlot)->info().unlocked);
  EXPECT_EQ(changed, 0);
}

TEST_F(SamCommandEntry, TheAllowedCommandsSettingRefusesOthersWithoutLoggingTheirArguments) {
  options.allowedSamCommands = std::set<std::string>{"getKeyEntry", "enable"};
  started();
  TestSupport::LogCapture log;
  for (const auto& [command, args] : {std::pair<std::string, json>{"unlock", {{"key", unlockKey(kUnlockFill)}}},
                                      {"generateMac", {{"data", "C0FFEE1234"}, {"key", unlockKey(0x77)}}},
                                      {"disable", nullptr},
                                      {"bad\nname", nullptr}}) {
    SCOPED_TRACE(command);
    const RFID::Error error = run(kMifareSlot, command, args);
    EXPECT_EQ(error.code(), 305);
    EXPECT_EQ(error.what(), "SAM Command is not supported");
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("SAM command refused by the configuration: generateMac"), std::string::npos);
  EXPECT_NE(text.find("SAM command refused by the configuration: unlock"), std::string::npos);
  EXPECT_NE(text.find("SAM command refused by the configuration: (unnamed)"), std::string::npos);
  for (const char* value : {"5A5A5A5A", "C0FFEE", "77777777", "bad\n"})
    EXPECT_EQ(text.find(value), std::string::npos) << value;
  EXPECT_TRUE(SamTest::headers(*mifare).empty()) << "a refused command reaches no SAM";
  EXPECT_TRUE(manager->sam(kMifareSlot)->isEnabled());

  // The named ones still run.
  EXPECT_EQ(run(kMifareSlot, "enable").code(), 0);
  EXPECT_NE(run(kMifareSlot, "getKeyEntry", {{"keyNo", 2}}).code(), 305);
}

// A handler of the manager's signals throws while "disable" runs: the command is answered
// once, as an internal error, the log names the command, and the entry keeps serving.
TEST_F(SamCommandEntry, ACommandWhoseHandlingThrowsIsAnsweredOnceAsInternalError) {
  started();
  manager->samChanged.connect([](auto) { throw std::runtime_error("handler broke"); });
  TestSupport::LogCapture log;
  json result = "untouched";
  RFID::Error error;
  EXPECT_NO_THROW(error = run(kMifareSlot, "disable", nullptr, result));
  EXPECT_EQ(error.code(), 100);
  EXPECT_EQ(error.what(), "Internal Error");
  EXPECT_EQ(result, "untouched");
  EXPECT_NE(log.text().find("SAM command disable failed"), std::string::npos);
  EXPECT_EQ(run(kQjSlot, "getSAMbalance").code(), 0);
}

// A status file that cannot be written leaves the SAM as it was, and the answer says so instead
// of reporting success.
TEST_F(SamCommandEntry, EnableAndDisableReportAStatusFileThatCannotBeWritten) {
  started();
  std::filesystem::remove("SAMstatuses");
  EXPECT_EQ(run(kMifareSlot, "disable").code(), 100);
  EXPECT_TRUE(manager->sam(kMifareSlot)->isEnabled());
  EXPECT_EQ(changed, 0);
}

// "generateMac" reads a named file from the MAC data directory of the manager's settings: the
// MAC of the file equals the MAC of its bytes sent inline; a name the directory lacks is none.
TEST_F(SamCommandEntry, MacFilesComeFromTheConfiguredDirectory) {
  constexpr uint8_t kOfflineEntry = 10;
  Sim::SamKeyEntry offline = Sim::SamKeyEntry::withKeys(
      Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, Bytes(48, 0x3C), {0, 1, 2});
  mifare->personalise({{0, SamTest::modelHostEntry(0x11, 0)}, {kOfflineEntry, offline}}, "TMPL", false);
  const auto macs = dir.path() / "macs";
  std::filesystem::create_directories(macs);
  const Bytes content = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  TestSupport::writeFile(macs / "trip.bin", std::string(content.begin(), content.end()));
  options.macDataDirectory = macs.string();
  started();
  auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(manager->sam(kMifareSlot)->nfcSam());
  ASSERT_TRUE(sam);
  ASSERT_EQ(sam->authenticateHost(Bytes(16, 0x11), 0, 0), 0u);

  const json key = {{"position", kOfflineEntry}, {"version", 0}};
  json fromFile, inlined;
  ASSERT_EQ(run(kMifareSlot, "generateMac", {{"filename", "trip.bin"}, {"key", key}}, fromFile).code(), 0);
  ASSERT_EQ(run(kMifareSlot, "generateMac", {{"data", TestSupport::toHex(content)}, {"key", key}}, inlined).code(), 0);
  EXPECT_EQ(fromFile, inlined);
  EXPECT_EQ(run(kMifareSlot, "generateMac", {{"filename", "other.bin"}, {"key", key}}).code(), 306);
}

}  // namespace SamCommandEntry_test
}  // namespace
