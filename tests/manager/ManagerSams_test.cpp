// ctest-labels: mqtt
// The card manager's SAM manager across initialisations: a device whose only SAMs are those
// of a SAM server (a serving device in another process, through mosquitto) reaches Idle,
// whether the server is up before it or comes later, and announces each SAM once; a SAM
// manager that is replaced (the reader was lost) says that its SAMs left.

#include <gtest/gtest.h>

#include "tests/manager/ManagerRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RemoteSamRig.h"

namespace ManagerTest {
namespace {
namespace ManagerSams_test {

using namespace std::chrono_literals;
using Op = Sim::Driver::Op;
constexpr auto kUnlocked = RemoteSamRig::ServingDevice::Sams::Unlocked;

class RemoteOnly : public Rig {
 protected:
  RemoteOnly() {
    config.setSamEnabled(true);
    config.setSamServer({broker.address(), "", "", {"orvo/+/rfid"}});
    // Every slot of the reader is empty.
    driver->with([](Sim::Driver& d) {
      d.removeSam(0);
      d.removeSam(1);
    });
  }

  TestSupport::MosquittoBroker broker;
};

struct RetryCase {
  int retries;
  bool serverFirst;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << "retries " << c.retries << (c.serverFirst ? ", server up first" : ", server comes later");
}

class RemoteOnlyRetries : public RemoteOnly, public testing::WithParamInterface<RetryCase> {};

TEST_P(RemoteOnlyRetries, ReachesIdleAndAnnouncesEachSamOnce) {
  const RetryCase c = GetParam();
  config.setInitReTries(c.retries);
  std::unique_ptr<RemoteSamRig::ServingDevice> server;
  if (c.serverFirst) {
    TestSupport::MosquittoSubscriber status(broker, {"orvo/dev1/rfid/status"});
    server = std::make_unique<RemoteSamRig::ServingDevice>(broker, "orvo/dev1/rfid", kUnlocked);
    ASSERT_TRUE(status.waitForLines(1, 10s));
  }
  start();
  if (!c.serverFirst) {
    // Initialising, the retries open the reader again and again meanwhile.
    ASSERT_TRUE(TestSupport::eventually([&] { return opens(*driver) >= 2; }, 20s));
    EXPECT_EQ(events->count("state Idle"), 0u);
    server = std::make_unique<RemoteSamRig::ServingDevice>(broker, "orvo/dev1/rfid", kUnlocked);
  }
  ASSERT_TRUE(events->waitFor("state Idle", 1, 30s));
  ASSERT_TRUE(events->waitForPrefix("info "));
  EXPECT_TRUE(manager->status().active);
  // Idle once one of them is there; the rest of the server's status follows.
  ASSERT_TRUE(events->waitForPrefix("samfound", 3));
  EXPECT_EQ(manager->status().sams.size(), 3u);
  // Each SAM once, under this device's numbers for the server's slots 0 to 2.
  std::vector<std::string> sams;
  for (const std::string& event : events->events())
    if (event.rfind("sam", 0) == 0) sams.push_back(event);
  std::sort(sams.begin(), sams.end());
  EXPECT_EQ(sams, (std::vector<std::string>{"samfound 10", "samfound 11", "samfound 12"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteOnlyRetries,
                         testing::Values(RetryCase{-1, true}, RetryCase{3, true}, RetryCase{-1, false}));

TEST_F(Rig, AReplacedSamManagerSaysItsSamsLeft) {
  config.setSamEnabled(true);
  options.readerCheckInterval = std::chrono::milliseconds(0);
  options.idlePeriods[RFID::Manager::Error] = 1;
  driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
  startIdle();
  driver->with([](Sim::Driver& d) { d.failNext(Op::Status); });
  ASSERT_TRUE(events->waitForPrefix("info ", 2));
  std::vector<std::string> sams;
  for (const std::string& event : events->events())
    if (event.rfind("sam", 0) == 0) sams.push_back(event);
  EXPECT_EQ(sams, (std::vector<std::string>{"samfound 1", "samremoved 1", "samfound 1"}));
  EXPECT_EQ(manager->status().sams.size(), 1u);
}

}  // namespace ManagerSams_test
}  // namespace
}  // namespace ManagerTest
