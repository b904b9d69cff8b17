// Status requests of a front-end thread while the worker rewrites the SAM records: it unlocks
// the SAM, personalises it and reopens the reader, which makes a new SAM manager. The front
// end must only ever see whole copies; the tsan preset reports any access that is not.
// ctest-labels: sam

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Korvel/SAM/Key.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/manager/ManagerRig.h"

namespace ManagerTest {
namespace {
namespace SamRecordsRace_test {

using Bytes = std::vector<uint8_t>;
using Op = Sim::Driver::Op;

// An AV2 locked by its lock/unlock key (entry 2, 0x5A), host key 0x11 in entry 0.
std::shared_ptr<Sim::MifareSam> lockedAv2() {
  const auto host =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(48, 0x11), {0, 1, 2});
  const auto unlock =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(48, 0x5A), {0, 1, 2},
                                 Sim::SamKeyEntry::SetLockUnlockKey);
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  sam->personalise({{0, host}, {2, unlock}}, "TMPL", true);
  return sam;
}

// The SAM's own master key as the one key of a store: personalising with it rewrites the
// SAM's description without changing any entry.
nlohmann::json masterKeyOnly() {
  NFC::MifareSAM::KeyEntry entry;
  entry.keyA = Bytes(16, 0x11);
  entry.keyB = Bytes(16, 0x11);
  entry.keyC = Bytes(16, 0x11);
  entry.verA = 0;
  entry.verB = 1;
  entry.verC = 2;
  entry.SET = uint16_t(Sim::SamKeyType::Aes128) << 11;  // the key type as the key files hold it
  return {{"keys", nlohmann::json::array({RFID::Key("MSK", 0, entry).toJson(true, 2)})}};
}

TEST_F(Rig, StatusRequestsSeeWholeSamRecordsWhileTheWorkerRewritesThem) {
  config.setSamEnabled(true);
  options.readerCheckInterval = std::chrono::milliseconds(0);
  options.idlePeriods[RFID::Manager::Idle] = 1;
  options.idlePeriods[RFID::Manager::Error] = 1;
  driver->with([](Sim::Driver& d) { d.insertSam(0, lockedAv2()); });
  startIdle();

  std::atomic<bool> done{false};
  std::atomic<int> statuses{0};
  std::thread frontEnd([&] {
    while (!done) {
      const RFID::Manager::Status status = manager->status();
      nlohmann::json sams = nlohmann::json::array();
      for (const auto& sam : status.sams) sams.push_back(sam->info().toJson());
      for (const auto& sam : manager->sams()) sams.push_back(sam->info().toString());
      ++statuses;
    }
  });

  const auto unlockKey = std::make_shared<RFID::Key>(2, 0, Bytes(16, 0x5A));
  const nlohmann::json personalise = masterKeyOnly();
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    EXPECT_TRUE(manager->unlockSam(0, unlockKey)) << manager->error().what();
    nlohmann::json result;
    EXPECT_TRUE(manager->samCommand(0, 0, "personalize", personalise, result)) << manager->error().what();
    // The reader stops answering: state Error, then a new opening with a new SAM manager.
    driver->with([](Sim::Driver& d) { d.failNext(Op::Status); });
    ASSERT_TRUE(events->waitForPrefix("info ", static_cast<size_t>(round) + 1)) << round;
  }
  ASSERT_TRUE(TestSupport::eventually([&] { return statuses > kRounds; }));
  done = true;
  frontEnd.join();
  EXPECT_EQ(manager->sams().size(), 1u);
  EXPECT_EQ(manager->sams().at(0)->info().templ, "TMPL");
}

}  // namespace SamRecordsRace_test
}  // namespace
}  // namespace ManagerTest
