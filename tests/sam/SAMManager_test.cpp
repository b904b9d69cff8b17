// The SAM manager on SAM models in simulated reader slots: probing as SAMs come and go, the
// status file and its flags, enabling and disabling, unlocking from the key cache, and the
// factory key given to each SAM, and SAM servers' news taken while the reader is reopened.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/models/sams/QjSam.h"
#include "tests/sam/SamManagerFixture.h"
#include "tests/support/LogCapture.h"

namespace {
namespace SAMManager_test {

using RFID::SAMStatusFile;
using SamTest::Bytes;
using SamTest::ManagerTest;
using TestSupport::readFile;
using TestSupport::writeFile;

using Probing = ManagerTest;

TEST_F(Probing, SamsInsertedAndRemovedBetweenProbesAreFoundAndDropped) {
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  driver->insertSam(1, std::make_shared<Sim::QjSam>());
  start().probe();
  EXPECT_EQ(found, 2);
  EXPECT_EQ(manager->slots(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(manager->sam(1)->info().name, "QJ_IRVA_SAM");
  EXPECT_TRUE(manager->sam(1)->info().unlocked);
  EXPECT_EQ(manager->findSAM(manager->sam(0)->info().uid), manager->sam(0));
  EXPECT_EQ(manager->findSAM(std::string("nobody")), nullptr);

  manager->probe();  // nothing changed
  EXPECT_EQ(found, 2);
  EXPECT_EQ(removed, 0);

  driver->removeSam(1);
  driver->insertSam(2, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2));
  manager->probe();
  EXPECT_EQ(found, 3);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(manager->slots(), (std::vector<bool>{true, false, true}));
  ASSERT_EQ(manager->sams().size(), 2u);
  EXPECT_EQ(manager->sams()[1]->info().slot, 2);

  driver->removeSam(0);
  driver->removeSam(2);
  manager->probe();
  EXPECT_EQ(removed, 3);
  EXPECT_TRUE(manager->sams().empty());
  EXPECT_EQ(changed, 0);
}

// A device with fewer SAMs than slots, started for the first time, is in its usual state:
// nothing in that is an error or a warning.
TEST_F(Probing, EmptySlotsAndAFirstStartWithoutAKeyCacheAreNeitherErrorsNorWarnings) {
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  TestSupport::LogCapture log;
  start().probe();
  EXPECT_EQ(found, 1);
  const std::string text = log.text();
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  EXPECT_EQ(text.find("WARN"), std::string::npos) << text;
  EXPECT_NE(text.find("No SAM in slot #1"), std::string::npos) << text;
  EXPECT_NE(text.find("No SAM in slot #2"), std::string::npos) << text;
  EXPECT_NE(text.find("No key cache yet"), std::string::npos) << text;
}

// The slot map takes SAMs under numbers beyond the reader's slots (those of other devices);
// one that takes a number already in use hands back the SAM it displaced.
TEST_F(Probing, SlotMapKeepsForeignNumbersAndReportsWhatItDisplaces) {
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  start().probe();
  auto first = manager->sam(0);
  auto again = std::make_shared<RFID::SAM>(first->nfcSam());
  TestSupport::LogCapture log;
  EXPECT_EQ(manager->addSAM(again), first);
  EXPECT_NE(log.text().find("SAM already exists. Overwritting."), std::string::npos);
  EXPECT_EQ(manager->sam(0), again);
  EXPECT_EQ(manager->addSAM(again), again);
  // Only the SAM given leaves: one that took its slot meanwhile (a remote SAM announced on
  // the discovery thread while a probe drops the old one) stays.
  manager->removeSAM(first);
  EXPECT_EQ(manager->sam(0), again);
  manager->removeSAM(again);
  EXPECT_EQ(manager->sam(0), nullptr);
}

using StatusFile = ManagerTest;

TEST_F(StatusFile, WrittenAllEnabledWhenMissingAndOwnerOnly) {
  start();
  EXPECT_EQ(readFile("SAMstatuses"), "1111111111");
  EXPECT_EQ(SamTest::permissions("SAMstatuses"), 0600u);
}

TEST_F(StatusFile, ShortOrUnreadableFileGivesAllEnabledAndIsRewritten) {
  for (const std::string content : {"011111111", "", "01"}) {
    SCOPED_TRACE(content);
    writeFile("SAMstatuses", content);
    TestSupport::LogCapture log;
    SAMStatusFile statuses;
    statuses.read(true);
    EXPECT_EQ(statuses.flags(), "1111111111");
    EXPECT_EQ(readFile("SAMstatuses"), "1111111111");
    EXPECT_NE(log.text().find("statuses found in 'SAMstatuses' file was: " + std::to_string(content.size()) +
                              ". Should be: 10"),
              std::string::npos);
  }
  // A reader of another device's SAMs keeps the file as it is.
  writeFile("SAMstatuses", "0111");
  SAMStatusFile statuses;
  statuses.read(false);
  EXPECT_EQ(readFile("SAMstatuses"), "0111");
  EXPECT_TRUE(statuses.isEnabled(0));
}

TEST_F(StatusFile, TextAfterTheTenthCharacterIsIgnoredAndSlotTenHasNoFlag) {
  writeFile("SAMstatuses", "0111111110trailing\n");
  SAMStatusFile statuses;
  statuses.read(true);
  EXPECT_EQ(statuses.flags(), "0111111110");
  EXPECT_FALSE(statuses.isEnabled(0));
  EXPECT_TRUE(statuses.isEnabled(10));
  TestSupport::LogCapture log;
  EXPECT_FALSE(statuses.update(10, false));
  EXPECT_NE(log.text().find("INTERNAL ERROR - Received slot: 10 > MAX slots: 10"), std::string::npos);
  EXPECT_EQ(readFile("SAMstatuses"), "0111111110trailing\n");
  EXPECT_TRUE(statuses.update(9, true));
  EXPECT_EQ(readFile("SAMstatuses"), "0111111111");
}

TEST_F(StatusFile, ManagersOfOneProcessShareTheFlagsReadOnce) {
  writeFile("SAMstatuses", "1011111111");
  auto shared = std::make_shared<SAMStatusFile>();
  RFID::SAMManager first(std::make_shared<NFC::Reader>(driver), config, options, shared);
  writeFile("SAMstatuses", "1111111111");
  RFID::SAMManager second(std::make_shared<NFC::Reader>(driver), config, options, shared);
  EXPECT_EQ(shared->flags(), "1011111111");
}

using Enabling = ManagerTest;

TEST_F(Enabling, DisableAndEnableRewriteOneCharacterAndSurviveARestart) {
  driver->insertSam(1, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  start().probe();
  EXPECT_EQ(manager->disableSam(1).code(), 0);
  EXPECT_EQ(readFile("SAMstatuses"), "1011111111");
  EXPECT_EQ(SamTest::permissions("SAMstatuses"), 0600u);
  EXPECT_FALSE(manager->sam(1)->isEnabled());
  EXPECT_EQ(changed, 1);
  {
    TestSupport::LogCapture log;
    EXPECT_EQ(manager->disableSam(1).code(), 0);
    EXPECT_NE(log.text().find("SAM 1 already disabled"), std::string::npos);
  }
  EXPECT_EQ(changed, 1);

  // A new process: the SAM found in slot 1 starts disabled.
  changed = 0;
  reinsert(1);
  {
    TestSupport::LogCapture log;
    start().probe();
    EXPECT_NE(log.text().find("The SAM was found disabled ===> Update SAM status to 'disabled'"),
              std::string::npos);
  }
  EXPECT_FALSE(manager->sam(1)->isEnabled());
  EXPECT_FALSE(manager->sam(1)->info().enabled);
  EXPECT_EQ(manager->enableSam(1).code(), 0);
  EXPECT_EQ(readFile("SAMstatuses"), "1111111111");
  EXPECT_TRUE(manager->sam(1)->isEnabled());
  EXPECT_EQ(changed, 1);

  const RFID::Error none = manager->enableSam(0);
  EXPECT_EQ(none.code(), 301);
  EXPECT_EQ(none.what(), "SAM in requested slot, is not initialized");
}

TEST_F(Enabling, AFailedFileUpdateAnswersInternalErrorAndChangesNothing) {
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  start().probe();
  std::filesystem::remove("SAMstatuses");
  const RFID::Error error = manager->disableSam(0);
  EXPECT_EQ(error.code(), 100);
  EXPECT_EQ(error.what(), "Internal Error");
  EXPECT_TRUE(manager->sam(0)->isEnabled());
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(std::filesystem::exists("SAMstatuses"));
}

// The default settings name SAM server topics but no broker: no server to take flags from,
// so the SAMs in the slots are enabled and disabled here.
TEST_F(Enabling, TopicsWithoutABrokerActLocallyAndAServerMakesThemNoOps) {
  config = RFID::Config();
  config.setSamKeyStorePath((dir.path() / "keystore").string());
  driver->insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
  start().probe();
  EXPECT_FALSE(manager->isLocalSAM());
  EXPECT_EQ(manager->disableSam(0).code(), 0);
  EXPECT_EQ(readFile("SAMstatuses"), "0111111111");
  EXPECT_EQ(changed, 1);

  RFID::Config::SAMServer server;
  server.broker = "tcp://127.0.0.1:1";
  server.topics = {"site/rfid"};
  config.setSamServer(server);
  EXPECT_EQ(manager->enableSam(0).code(), 0);
  EXPECT_EQ(readFile("SAMstatuses"), "0111111111");
  EXPECT_FALSE(manager->sam(0)->isEnabled());
  EXPECT_EQ(changed, 1);
}

using Unlocking = ManagerTest;

TEST_F(Unlocking, ALockedSamOpensWithAProvisionedKeyAndAfterARestartWithTheSlotsCachedKey) {
  auto model = SamTest::lockedAv2(0x5A);
  driver->insertSam(0, model);
  RFID::KeyStore provisioned;
  for (const auto& [label, fill] : {std::pair{"PSAM_QV", 0xAA}, std::pair{"VSAM_QV", 0x5A}}) {
    auto key = std::make_shared<RFID::Key>(2, 0, Bytes(16, uint8_t(fill)));
    key->setId(label);
    provisioned.add(key);
  }
  ASSERT_TRUE(provisioned.save("unlock.csv"));
  options.provisionedKeysFile = "unlock.csv";
  {
    TestSupport::LogCapture log;
    start().probe();
    const std::string text = log.text();
    EXPECT_NE(text.find("Cached Keys       : 2"), std::string::npos);
    EXPECT_NE(text.find("Using cached key for slot #0 (pos=2, ver=0) : PSAM_QV"), std::string::npos);
    EXPECT_NE(text.find("Unlocking SAM in slot #0 (attempt 3 of 3)"), std::string::npos);
    EXPECT_NE(text.find("Using cached key for slot #0 (pos=2, ver=0) : VSAM_QV"), std::string::npos);
    EXPECT_EQ(text.find("5A5A5A5A"), std::string::npos);
  }
  EXPECT_TRUE(manager->sam(0)->info().unlocked);
  EXPECT_EQ(manager->activeSam(), manager->sam(0));
  EXPECT_EQ(SamTest::permissions("ks.dat"), 0600u);
  RFID::KeyStore cache("ks.dat");
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"0", "PSAM_QV", "VSAM_QV"}));
  EXPECT_EQ(cache.find("0")->data(RFID::Key::A), Bytes(16, 0x5A));

  // Restart without the provisioned keys: the slot's own cached key opens it at once.
  options.provisionedKeysFile.clear();
  reinsert(0);
  EXPECT_TRUE(model->locked());
  model->journal().clear();
  TestSupport::LogCapture log;
  start().probe();
  EXPECT_TRUE(manager->sam(0)->info().unlocked);
  EXPECT_NE(log.text().find("Using cached key for slot #0 (pos=2, ver=0) : 0"), std::string::npos);
  EXPECT_EQ(log.text().find("attempt 2 of 3"), std::string::npos);
  const auto headers = SamTest::headers(*model);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), "80100000"), 3) << "one LockUnlock";
}

TEST_F(Unlocking, AnEmptyCacheAddsTheSamLockedWithoutAnAttempt) {
  driver->insertSam(0, SamTest::lockedAv2(0x5A));
  TestSupport::LogCapture log;
  start().probe();
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(manager->sam(0)->info().unlocked);
  EXPECT_EQ(manager->activeSam(), nullptr);
  EXPECT_EQ(log.text().find("Unlocking SAM"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("ks.dat"));
}

// A cache that cannot be deciphered starts empty and stops nothing.
TEST_F(Unlocking, AnUnreadableCacheStartsEmpty) {
  writeFile("ks.dat", "not whole blocks");
  driver->insertSam(0, SamTest::lockedAv2(0x5A));
  start().probe();
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(manager->sam(0)->info().unlocked);
}

// SAMs delivered with another factory key: each SAM the manager makes starts personalisation
// from the configured key, and from the built-in one when none is configured.
TEST_F(ManagerTest, EachSamStartsPersonalisationFromTheConfiguredFactoryKey) {
  struct Case {
    std::string what;
    std::optional<Bytes> factoryKey;
    uint8_t modelFactoryFill;
    bool personalised;
  };
  const Case cases[] = {
      {"configured key held by the SAM", Bytes(16, 0x5A), 0x5A, true},
      {"configured key, SAM holding the built-in one", Bytes(16, 0x5A), 0x00, false},
      {"built-in key by default", std::nullopt, 0x00, true},
      {"built-in key, SAM holding another", std::nullopt, 0x5A, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    model->keyStore().entry(0).keys = Bytes(48, c.modelFactoryFill);
    driver->insertSam(0, model);
    options.factoryKey = c.factoryKey;
    start().probe();
    ASSERT_NE(manager->sam(0), nullptr);
    RFID::KeyStore store;
    store.loadContent("TMPL.csv", "");
    store.add(SamTest::storeKey("MSK", 0, 0xB0, SamTest::kSetAes128, SamTest::kClassHost));
    EXPECT_EQ(manager->sam(0)->personalize(0, store).code() == 0, c.personalised);
    EXPECT_EQ(model->activated(), c.personalised);
    manager.reset();
    driver->removeSam(0);
  }
}

// A SAM server's news is taken on the manager's thread for remote SAMs while the card
// manager's thread may reopen the reader: numbering a new remote SAM must not ask the reader
// (the tsan preset reports any access to it from that thread).
TEST_F(ManagerTest, RemoteSamsAreNumberedWhileTheReaderIsReopened) {
  config.setSamServer({"", "", "", {"orvo/+/rfid"}});
  const auto reader = std::make_shared<NFC::Reader>(driver);
  manager = std::make_unique<RFID::SAMManager>(reader, config, options, std::make_shared<SAMStatusFile>());
  constexpr int kAnnouncements = 40;
  const auto uid = [](int slot) {
    return "04A1B2C3D4E5" + TestSupport::toHex(Bytes{static_cast<uint8_t>(slot)});
  };
  std::atomic<bool> done{false};
  std::thread serverNews([&] {
    // Each status lists one SAM in a slot of its own: a new SAM, numbered anew, every time.
    for (int slot = 0; slot < kAnnouncements; ++slot) {
      const nlohmann::json sam = {{"slot", slot},    {"type", 1},     {"uid", uid(slot)},
                                  {"enabled", true}, {"mode", "AV3"}, {"template", "T"}};
      manager->handleRfidStatusMessage(
          {"orvo/dev1/rfid/status",
           nlohmann::json{{"device", {{"sams", nlohmann::json::array({sam})}}}}.dump()});
    }
    done = true;
  });
  while (!done) {
    reader->close();
    driver->open("sim", 0, nullptr);
    reader->open(driver);
  }
  serverNews.join();
  const auto sams = manager->sams();
  ASSERT_EQ(sams.size(), 1u);
  EXPECT_GE(sams.front()->info().slot, RFID::SAMManager::FirstRemoteSlot);
  EXPECT_EQ(sams.front()->info().uid, uid(kAnnouncements - 1));
}

}  // namespace SAMManager_test
}  // namespace
