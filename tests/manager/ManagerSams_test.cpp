// ctest-labels: mqtt
// The card manager's SAM manager across initialisations: a device whose only SAMs are those
// of a SAM server (a serving device in another process, through mosquitto) reaches Idle,
// whether the server is up before it or comes later and whether it announces its SAMs locked,
// and announces each SAM once; a card in the field is read through another server when its
// SAM's server dies, and written or created through another when the card refused what its
// server's SAM computed; a SAM manager that is replaced (the reader was lost) says that its SAMs
// left.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Korvel/SAM/RemoteSam.h"
#include "sim/models/cards/DesfireCard.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"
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

// The server announces its MIFARE SAMs locked ("unlocked": false), as a device does whose key
// cache has not unlocked them; they serve card operations all the same. Opening this reader
// again cannot unlock them: the device reaches Idle at the first initialisation, even when it
// would retry for ever.
TEST_F(RemoteOnly, AServersLockedSamsDoNotKeepTheDeviceFromIdle) {
  config.setInitReTries(-1);
  TestSupport::MosquittoSubscriber status(broker, {"orvo/dev1/rfid/status"});
  RemoteSamRig::ServingDevice server(broker, "orvo/dev1/rfid");
  ASSERT_TRUE(status.waitForLines(1, 10s));
  ASSERT_NE(status.lines().front().find(R"("unlocked":false)"), std::string::npos);
  TestSupport::LogCapture log;
  start();
  ASSERT_TRUE(events->waitFor("state Idle", 1, 30s));
  ASSERT_TRUE(events->waitForPrefix("samfound", 3));
  EXPECT_EQ(opens(*driver), 1u);
  EXPECT_EQ(log.text().find("No SAM Found"), std::string::npos);
}

// Two servers with their MIFARE SAMs, and a card in the field read through dev1's first one.
class TwoServers : public RemoteOnly {
 protected:
  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";

  void SetUp() override {
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    script->askSam = true;
    first = std::make_unique<RemoteSamRig::ServingDevice>(broker, dev1, kUnlocked);
    startIdle();
    ASSERT_TRUE(events->waitForPrefix("samfound", 3));
    second = std::make_unique<RemoteSamRig::ServingDevice>(broker, dev2, kUnlocked);
    ASSERT_TRUE(events->waitForPrefix("samfound", 6));
    for (const auto& sam : manager->sams()) {
      const auto* remote = dynamic_cast<const RFID::RemoteSam*>(sam->nfcSam().get());
      if (sam->info().type == NFC::SAM::MifareRemote)
        mifare[remote->topic()].push_back({sam->info().slot, sam->info().uid});
    }
    ASSERT_EQ(mifare[dev1].size(), 2u);
    ASSERT_EQ(mifare[dev2].size(), 2u);
    placeCard();
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    ASSERT_TRUE(events->waitForPrefix("found "));
    ASSERT_EQ(readSam(), mifare[dev1].front().first);
  }

  // The card, or another one whose uid ends in `other`.
  void placeCard(uint8_t other = 0) {
    auto card = std::make_shared<Sim::DesfireCard>(TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A)));
    if (other != 0) {
      Sim::Json state = card->saveState();
      state["uid"] = "04C0FFEE0000" + Sim::toHex(Sim::Bytes{other});
      card->loadState(state);
    }
    driver->with([&card](Sim::Driver& d) { d.placeCard(card); });
  }
  // The card in the field taken away, and `count` other cards placed in turn, each found and
  // read once: by the host, or with `autoRead` by the automatic read alone. The numbers of the
  // SAMs the reads went through, -1 for a failed one.
  std::vector<int> readOtherCards(int count, bool autoRead) {
    std::vector<int> reads;
    // Searching again, the card in the field is found anew (and read at once with autoRead).
    events->clear();
    EXPECT_TRUE(manager->enableRF(autoRead, 0, 0));
    EXPECT_TRUE(events->waitForPrefix(autoRead ? "autoread " : "found "));
    for (size_t i = 0; i < size_t(count); ++i) {
      driver->with([](Sim::Driver& d) { d.removeCard(); });
      EXPECT_TRUE(events->waitForPrefix("removed ", i + 1));
      placeCard(static_cast<uint8_t>(m_otherCards += 1));
      EXPECT_TRUE(events->waitForPrefix("found ", i + 2));
      if (autoRead) {
        EXPECT_TRUE(events->waitForPrefix("autoread ", i + 2));
        const auto error = events->autoReadError(i + 1);
        reads.push_back(error && error->code() ? -1 : samOf(events->autoReadCard(i + 1)));
      } else {
        reads.push_back(readSam());
      }
    }
    return reads;
  }
  static size_t failures(const std::vector<int>& reads) {
    return static_cast<size_t>(std::count(reads.begin(), reads.end(), -1));
  }
  // The number of the SAM a read went through; -1 when it failed.
  int readSam() { return samOf(manager->readCard("", 0, 0)); }
  // The number of the SAM the card operation that answered the card went through; -1 for none.
  static int samOf(const std::shared_ptr<RFID::Card>& card) {
    return card ? card->data().get("samSlot").toInt() : -1;
  }

  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoDESv3"}, script};
  std::unique_ptr<RemoteSamRig::ServingDevice> first, second;
  // The number and uid of each server's MIFARE SAMs.
  std::map<std::string, std::vector<std::pair<int, std::string>>> mifare;

 private:
  int m_otherCards = 0;
};

// A card stays in the field while the server whose SAM its reader uses dies: the next read goes
// through another server's SAM of the same kind. With no SAM of that kind left, the read fails
// saying that the SAM's server is gone.
TEST_F(TwoServers, ACardInTheFieldIsReadThroughAnotherServerWhenItsSamsServerDies) {
  first->kill();
  ASSERT_TRUE(events->waitForPrefix("samremoved", 3, 20s));
  EXPECT_EQ(readSam(), mifare[dev2].front().first) << manager->error().what();

  for (const auto& [number, uid] : mifare[dev2])
    TestSupport::mosquittoPublish(broker, dev2 + "/sam/removed",
                                  nlohmann::json{{"type", 1}, {"uid", uid}}.dump());
  ASSERT_TRUE(events->waitForPrefix("samremoved", 5, 20s));
  EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(manager->error().code(), 202);
  EXPECT_EQ(manager->error().what(),
            "read: (6f00) No precise diagnosis. The SAM's server orvo/dev2/rfid is gone.");
}

// The card reader cannot be made anew the first time after its SAM's server died: the reader
// before is kept with the SAMs it was made with, so the next request makes it anew.
TEST_F(TwoServers, ACardReaderThatCouldNotBeMadeAnewIsMadeAtTheNextRequest) {
  first->kill();
  ASSERT_TRUE(events->waitForPrefix("samremoved", 3, 20s));
  script->failMakes = 1;
  EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(manager->error().what(),
            "read: (6f00) No precise diagnosis. The SAM's server orvo/dev1/rfid is gone.");
  EXPECT_EQ(readSam(), mifare[dev2].front().first) << manager->error().what();
}

// A write, a create, and a read when the card is found, through a server's SAM that the card
// refuses (the SAM serves; the card refuses what it computed, as with other key values) sends
// the card's next operation of the kind through the other server, which completes it: the one
// that failed goes after it, and the card's reads go there too.
TEST_F(TwoServers, AnOperationThatFailsThroughAServerGoesThroughTheOtherNext) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  LinuxLib::VariantMap balance;
  balance["balance"] = 5;
  script->failThroughSam = one;
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), -1);
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), two) << manager->error().what();
  EXPECT_EQ(readSam(), two);
  script->failThroughSam = two;
  EXPECT_EQ(samOf(manager->createCard("", false, {})), -1);
  EXPECT_EQ(samOf(manager->createCard("", false, {})), one) << manager->error().what();

  // Searching again, the card is found anew and read at once; then taken away and placed again.
  script->failThroughSam = one;
  ASSERT_TRUE(manager->enableRF(true, 0, 0));
  ASSERT_TRUE(events->waitForPrefix("autoread "));
  driver->with([](Sim::Driver& d) { d.removeCard(); });
  ASSERT_TRUE(events->waitForPrefix("removed "));
  placeCard();
  ASSERT_TRUE(events->waitForPrefix("autoread ", 2));
  std::vector<int> autoReads;
  for (size_t i = 0; i < 2; ++i) {
    const auto error = events->autoReadError(i);
    autoReads.push_back(error && error->code() ? -1 : samOf(events->autoReadCard(i)));
  }
  EXPECT_EQ(autoReads, (std::vector<int>{-1, two}));
}

// A write whose data the layout refuses once it has read the card through a server's SAM (a
// card reader that has not read the card reads it first) fails for the request, not at the card:
// the server keeps its place. A read of the same reader that then fails at the card is judged.
TEST_F(TwoServers, AWriteRefusedForItsDataMovesNoServer) {
  LinuxLib::VariantMap refused;
  refused["fare"] = -1;
  // By another layout's name: a card reader of its own, which has not read the card. Failed, the
  // card's own reader is made anew, and it has not read the card either.
  EXPECT_EQ(samOf(manager->writeCard(refused, "OrvoDESv3", "")), -1);
  EXPECT_NE(manager->error().what().find("below zero"), std::string::npos) << manager->error().what();
  EXPECT_EQ(samOf(manager->writeCard(refused, "", "")), -1);
  EXPECT_NE(manager->error().what().find("below zero"), std::string::npos) << manager->error().what();
  script->failThroughSam = mifare[dev1].front().first;
  EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(readSam(), mifare[dev2].front().first);
}

// Cards placed in turn and each read once, as at a gate, while the server whose SAM served the
// first card now fails every card (its SAM holds other key values): the first new card fails
// through it, and every card after is read through the other server, by the host or by the
// automatic read alone.
TEST_F(TwoServers, EachNewCardIsReadThroughTheServerThatServesOnceTheOtherFailedOne) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  script->failThroughSam = one;
  EXPECT_EQ(readOtherCards(8, false), (std::vector<int>{-1, two, two, two, two, two, two, two}));
  script->failThroughSam = two;
  const std::vector<int> reads = readOtherCards(8, true);
  EXPECT_LE(failures(reads), 1u);
  EXPECT_EQ(reads.back(), one);
}

// A card fails through a server whose SAM holds other key values, then once through the server
// that serves (taken away mid-read), so it has failed on every server: its next reads go
// through the server that serves, the first of them at the latest.
TEST_F(TwoServers, ACardThatFailedOnceThroughTheServerThatServesIsReadThroughItAgain) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  script->failThroughSam = one;
  EXPECT_EQ(readSam(), -1);
  script->failThroughSam = two;
  EXPECT_EQ(readSam(), -1);
  script->failThroughSam = one;
  std::vector<int> reads;
  for (int i = 0; i < 5; ++i) reads.push_back(readSam());
  EXPECT_LE(failures(reads), 1u);
  EXPECT_EQ(std::vector<int>(reads.begin() + 1, reads.end()), (std::vector<int>{two, two, two, two}));
}

// A card that fails on every server (of another scheme), read again and again beside a server
// whose SAM holds other key values, costs the good cards after it one read at most: the next
// card, read five times, and the cards after it, each read once.
TEST_F(TwoServers, ACardThatFailsOnEveryServerCostsTheCardsAfterItOneReadAtMost) {
  const int two = mifare[dev2].front().first;
  script->failThroughSam = mifare[dev1].front().first;
  script->failThroughEverySam = true;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readSam(), -1);
  script->failThroughEverySam = false;
  std::vector<int> reads = readOtherCards(1, false);
  for (int i = 0; i < 4; ++i) reads.push_back(readSam());
  EXPECT_LE(failures(reads), 1u);
  EXPECT_EQ(reads.back(), two);
  EXPECT_EQ(readOtherCards(4, false), (std::vector<int>{two, two, two, two}));
}

// A server that has just come back (restarted) goes after the one that served meanwhile,
// though its SAMs keep their lower numbers: the cards are read through the one that serves.
TEST_F(TwoServers, AServerThatComesBackGoesAfterTheOneThatServes) {
  const int two = mifare[dev2].front().first;
  first->kill();
  ASSERT_TRUE(events->waitForPrefix("samremoved", 3, 20s));
  EXPECT_EQ(readSam(), two);
  first = std::make_unique<RemoteSamRig::ServingDevice>(broker, dev1, kUnlocked);
  ASSERT_TRUE(events->waitForPrefix("samfound", 9, 20s));
  EXPECT_EQ(readSam(), two);
  EXPECT_EQ(readOtherCards(2, false), (std::vector<int>{two, two}));
}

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
