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
#include <future>
#include <map>
#include <optional>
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
  // The number of the SAM a read went through; -1 when it failed.
  int readSam() { return samOf(manager->readCard("", 0, 0)); }
  // The number of the SAM the card operation that answered the card went through; -1 for none.
  static int samOf(const std::shared_ptr<RFID::Card>& card) {
    return card ? card->data().get("samSlot").toInt() : -1;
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
  ASSERT_TRUE(events->waitForPrefix("samfound", 3, 30s));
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
  ASSERT_TRUE(events->waitForPrefix("samfound", 3, 30s));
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
    script->entersApplication = TestSupport::Prepared::kAid;
    script->takeAway = [driver = driver] { driver->with([](Sim::Driver& d) { d.removeCard(); }); };
    first = std::make_unique<RemoteSamRig::ServingDevice>(broker, dev1, kUnlocked);
    startIdle();
    ASSERT_TRUE(events->waitForPrefix("samfound", 3, 30s));
    second = std::make_unique<RemoteSamRig::ServingDevice>(broker, dev2, kUnlocked);
    ASSERT_TRUE(events->waitForPrefix("samfound", 6, 30s));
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

// A write and a create through a server's SAM that the card refuses at its authentication (the
// SAM serves; the card refuses what it computed, as with other key values), before anything on
// the card changed, are made again through the other server within the same request, which
// completes them. A read when the card is found is made again through the other server within
// the same read.
TEST_F(TwoServers, AnOperationThatFailsThroughAServerGoesThroughTheOtherNext) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  LinuxLib::VariantMap balance;
  balance["balance"] = 5;
  script->failThroughSam = one;
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), two) << manager->error().what();
  EXPECT_EQ(readSam(), two);
  script->failThroughSam = two;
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
  EXPECT_EQ(autoReads, (std::vector<int>{two, two}));
}

// A write or a create that fails through the SAM of a server whose SAMs hold other key values,
// beside one that serves: before it changed the card, it is made again through the next server
// within the same request and answered done, and the request judges the first server as failing
// cards, so new cards go through the other at once. After it sent the card a change (a data
// write before a refused commit), it is not made again: the card must not change twice (nor the
// SAM pay twice); the request judges no server, so the first new card still tries the first.
struct FailedChange {
  const char* name;
  bool create = false;
  bool changedFirst = false;
};

class FailedChanges : public TwoServers, public testing::WithParamInterface<FailedChange> {};

TEST_P(FailedChanges, AreMadeThroughTheNextServerOnlyBeforeTheCardChanged) {
  const FailedChange& row = GetParam();
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  LinuxLib::VariantMap balance;
  balance["balance"] = 5;
  script->failThroughSam = one;
  script->changeBeforeTheVerdict = row.changedFirst;
  const int operations = script->writes + script->creates;
  const auto card = row.create ? manager->createCard("", false, {}) : manager->writeCard(balance, "", "");
  if (row.changedFirst) {
    EXPECT_EQ(samOf(card), -1);
    EXPECT_NE(manager->error().what().find("the card refused what the SAM computed"), std::string::npos)
        << manager->error().what();
    EXPECT_EQ(script->writes + script->creates - operations, 1) << "made again after the card changed";
    EXPECT_EQ(script->throughSam[two].load(), 0);
  } else {
    EXPECT_EQ(samOf(card), two) << manager->error().what();
    EXPECT_EQ(script->writes + script->creates - operations, 2);
  }
  script->changeBeforeTheVerdict = false;
  const int before = script->reads;
  EXPECT_EQ(readOtherCards(2, false), (std::vector<int>{two, two}));
  EXPECT_EQ(script->reads - before, row.changedFirst ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedChanges,
                         testing::Values(FailedChange{"writeAtItsAuthentication"},
                                         FailedChange{"createAtItsAuthentication", true},
                                         FailedChange{"writeAfterAChange", false, true},
                                         FailedChange{"createAfterAChange", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write whose data the layout refuses once it has read the card through a server's SAM (a
// card reader that has not read the card reads it first) fails for the request, not at the card:
// the server keeps its place, so a read that then fails through it goes through it first and is
// made again through the other server.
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
  const int before = script->reads;
  EXPECT_EQ(readSam(), mifare[dev2].front().first);
  EXPECT_EQ(script->reads - before, 2);
  EXPECT_EQ(readSam(), mifare[dev2].front().first);
  EXPECT_EQ(script->reads - before, 3);
}

// Cards placed in turn and each read once, as at a gate, while the server whose SAM served the
// first card now fails every card (its SAM holds other key values): every card is read, through
// the other server, by the host or by the automatic read alone; only the first pays for the
// failing server.
TEST_F(TwoServers, EachNewCardIsReadThroughTheServerThatServesOnceTheOtherFailedOne) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  script->failThroughSam = one;
  int before = script->reads;
  EXPECT_EQ(readOtherCards(8, false), (std::vector<int>(8, two)));
  EXPECT_EQ(script->reads - before, 8 + 1);
  script->failThroughSam = two;
  before = script->reads;
  EXPECT_EQ(readOtherCards(8, true), (std::vector<int>(8, one)));
  EXPECT_EQ(script->reads - before, 9 + 1);  // the card in the field is read at once too
}

// A card taken away while the server that serves reads it, and placed again: the read fails
// and is not carried to the other server, and it judges no server, so the card's next read, and
// each new card's, goes through the server that serves at once.
TEST_F(TwoServers, ACardTakenAwayMidReadAndPlacedAgainIsReadThroughTheServerThatServes) {
  const int one = mifare[dev1].front().first;
  for (int round = 0; round < 3; ++round) {
    script->takeAwayThroughSam = one;
    const int before = script->reads;
    EXPECT_EQ(readSam(), -1);
    EXPECT_EQ(script->reads - before, 1) << "carried to another server";
    ASSERT_TRUE(events->waitForPrefix("removed ", size_t(round) + 1));
    placeCard();
    ASSERT_TRUE(events->waitForPrefix("found ", size_t(round) + 2));
    EXPECT_EQ(readSam(), one);
    EXPECT_EQ(script->reads - before, 2);
  }
  EXPECT_EQ(readOtherCards(3, false), (std::vector<int>{one, one, one}));
}

// A card that fails on every server (of another scheme) costs one attempt through each server
// per read and judges none; the good card after it, beside a server whose SAM holds other key
// values, is read through the one that serves at once, and so are the cards after it.
TEST_F(TwoServers, ACardThatFailsOnEveryServerCostsOneAttemptPerServerAndTheNextGoodCardReads) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  script->failThroughSam = one;
  int before = script->reads;
  EXPECT_EQ(readSam(), two);
  EXPECT_EQ(script->reads - before, 2);
  script->failThroughEverySam = true;
  before = script->reads;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(script->reads - before, 5 * 2);
  script->failThroughEverySam = false;
  before = script->reads;
  EXPECT_EQ(readSam(), two);
  EXPECT_EQ(readOtherCards(4, false), (std::vector<int>(4, two)));
  EXPECT_EQ(script->reads - before, 1 + 4);
}

// Flows a gate meets beside a server whose SAM holds other key values (dev1, the lower numbers):
// new cards each read once, by the host and by the automatic read, after what each row does
// first. Every card left in the field is read, through the server that serves, each with one
// attempt once the fleet is known.
struct GateFlow {
  const char* name;
  // Bad cards (of another scheme) read once each before the good ones.
  int badCards = 0;
  // The first read through the server that serves meets the card taken away.
  bool firstTakenAway = false;
  // Every n-th good card is taken away while the server that serves reads it (0: none).
  int takenAwayEvery = 0;
  // The failing server fails every second card only, not each.
  bool failsEverySecond = false;
};

class GateFlows : public TwoServers, public testing::WithParamInterface<GateFlow> {};

TEST_P(GateFlows, EveryGoodCardIsReadThroughTheServerThatServes) {
  const GateFlow& flow = GetParam();
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  (flow.failsEverySecond ? script->failEverySecondThroughSam : script->failThroughSam) = one;
  script->throughSam[one] = 0;  // its next card fails
  uint8_t cards = 0;
  bool inField = true;
  for (const bool autoRead : {false, true}) {
    SCOPED_TRACE(autoRead ? "automatic read" : "host's read");
    events->clear();
    ASSERT_TRUE(manager->enableRF(autoRead, 0, 0));
    if (inField) {
      ASSERT_TRUE(events->waitForPrefix(autoRead ? "autoread " : "found "));
    }
    // The card in the field taken away, a new one placed and read once; the SAM it was read
    // through, -1 when the read failed.
    const auto nextCard = [&]() -> int {
      if (inField) {
        events->clear();
        driver->with([](Sim::Driver& d) { d.removeCard(); });
        EXPECT_TRUE(events->waitForPrefix("removed "));
      }
      inField = true;
      events->clear();
      placeCard(++cards);
      EXPECT_TRUE(events->waitForPrefix("found "));
      if (!autoRead) return readSam();
      EXPECT_TRUE(events->waitForPrefix("autoread "));
      const auto error = events->autoReadError(0);
      return error && error->code() ? -1 : samOf(events->autoReadCard(0));
    };
    // The fleet changed before the first row: the server that served (dev1) fails cards now.
    if (!autoRead) {
      EXPECT_EQ(readSam(), two);
    }
    script->failThroughEverySam = true;
    for (int i = 0; i < flow.badCards; ++i) EXPECT_EQ(nextCard(), -1);
    script->failThroughEverySam = false;
    const int before = script->reads;
    int takenAway = 0;
    for (int i = 1; i <= 12; ++i) {
      SCOPED_TRACE("card " + std::to_string(i));
      const bool away = (flow.firstTakenAway && i == 1) || (flow.takenAwayEvery != 0 && i % flow.takenAwayEvery == 0);
      if (away) script->takeAwayThroughSam = two;
      const int read = nextCard();
      if (away) {
        // Not carried to another server: placed again, it is read.
        EXPECT_EQ(read, -1);
        EXPECT_TRUE(events->waitForPrefix("removed "));
        inField = false;
        ++takenAway;
        --cards;
        continue;
      }
      EXPECT_EQ(read, two);
    }
    // One attempt per read once the fleet is known, and one per card taken away.
    EXPECT_EQ(script->reads - before, 12) << takenAway << " taken away";
    ASSERT_TRUE(manager->disableRF());
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, GateFlows,
                         testing::Values(GateFlow{"newCards"}, GateFlow{"afterABurstOf16BadCards", 16},
                                         GateFlow{"afterTheFirstCardWasTakenAwayMidRead", 0, true},
                                         GateFlow{"everyFourthCardTakenAway", 0, false, 4},
                                         GateFlow{"besideAServerFailingEverySecondCard", 0, false, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write whose commit went unanswered and that the card, read back, settled as "nothing was
// written" judges no server: the host's retry of the write goes through the same server, which
// completes it, and so do the card's reads.
TEST_F(TwoServers, AWriteSettledFromTheCardMovesNoServer) {
  const int one = mifare[dev1].front().first;
  LinuxLib::VariantMap balance;
  balance["balance"] = 5;
  script->settleWrites = 1;
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), -1);
  EXPECT_NE(manager->error().what().find("nothing was written"), std::string::npos) << manager->error().what();
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), one) << manager->error().what();
  const int before = script->reads;
  EXPECT_EQ(readOtherCards(2, false), (std::vector<int>{one, one}));
  EXPECT_EQ(script->reads - before, 2);
}

// A write refused at its authentication through the first server whose commit then went
// unanswered through the next, settled from the card as "nothing was written": the card left in
// the field stays readable and writable, its retry made as the first write was and completed.
TEST_F(TwoServers, AWriteSettledThroughTheNextServerIsDoneAtItsRetry) {
  const int one = mifare[dev1].front().first, two = mifare[dev2].front().first;
  LinuxLib::VariantMap balance;
  balance["balance"] = 5;
  script->failThroughSam = one;
  script->settleWrites = 1;
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), -1);
  EXPECT_NE(manager->error().what().find("nothing was written"), std::string::npos) << manager->error().what();
  EXPECT_EQ(samOf(manager->writeCard(balance, "", "")), two) << manager->error().what();
  EXPECT_EQ(readSam(), two) << manager->error().what();
}

// The server that serves hangs beside one whose SAMs hold other key values: the read that meets
// the hang waits for it once; the next read, failing through the other server, is not made again
// through the one that hung, which is asked nothing until it has answered its checks. Once it
// answers again, it serves at once.
TEST_F(TwoServers, AServerThatHungIsAskedNothingUntilItAnswersWhateverTheOtherServersDo) {
  const int one = mifare[dev1].front().first;
  script->failThroughSam = mifare[dev2].front().first;
  const auto health = [&]() -> std::shared_ptr<RFID::SamServerHealth> {
    for (const auto& sam : manager->sams())
      if (const auto* remote = dynamic_cast<const RFID::RemoteSam*>(sam->nfcSam().get());
          remote->topic() == dev1)
        return remote->sharedHealth();
    return nullptr;
  }();
  ASSERT_TRUE(health);
  first->pause();
  int before = script->reads;
  EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(script->reads - before, 1);
  ASSERT_TRUE(health->silent());
  before = script->reads;
  EXPECT_EQ(readSam(), -1);
  EXPECT_EQ(script->reads - before, 1) << "made again through the server that hung";
  first->resume();
  ASSERT_TRUE(TestSupport::eventually([&] { return !health->silent(); }, 20s));
  before = script->reads;
  EXPECT_EQ(readSam(), one) << manager->error().what();
  EXPECT_EQ(script->reads - before, 1);
}

// A create that has changed the card when its server's SAM hangs, at a SAM step of the create
// or at the read of the new card, is not read back through that SAM (it would wait as long
// again): the card is read back through the next server, and the create is answered by what the
// card holds.
struct CreateHang {
  const char* name;
  bool atTheRead = false;
  // The server leaves (killed) at the read of the new card instead of hanging.
  bool leaves = false;
};

void PrintTo(const CreateHang& row, std::ostream* os) {
  *os << row.name;
}

class CreateHangs : public TwoServers, public testing::WithParamInterface<CreateHang> {};

TEST_P(CreateHangs, TheCardIsReadBackThroughTheNextServer) {
  if (GetParam().leaves) {
    // The first server's proxy, held here: the manager lets it go once it is retired.
    std::shared_ptr<const RFID::RemoteSam> leaving;
    for (const auto& sam : manager->sams())
      if (auto remote = std::dynamic_pointer_cast<const RFID::RemoteSam>(sam->nfcSam()); remote->topic() == dev1)
        leaving = remote;
    ASSERT_TRUE(leaving);
    script->beforeTheReadBack = [this, leaving] {
      first->kill();
      EXPECT_TRUE(TestSupport::eventually([&] { return leaving->retired(); }, 20s));
    };
  } else if (GetParam().atTheRead) {
    script->beforeTheReadBack = [this] { first->pause(); };
  } else {
    script->createChangesFirst = true;
    first->pause();
  }
  const int reads = script->reads;
  const auto created = manager->createCard("", false, {});
  EXPECT_EQ(samOf(created), mifare[dev2].front().first) << manager->error().what();
  EXPECT_EQ(script->reads - reads, GetParam().atTheRead ? 2 : 1);
  if (!GetParam().leaves) first->resume();
}

INSTANTIATE_TEST_SUITE_P(Rows, CreateHangs,
                         testing::Values(CreateHang{"atASamStepAfterAChange"},
                                         CreateHang{"atTheReadOfTheNewCard", true},
                                         CreateHang{"leavingAtTheReadOfTheNewCard", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- Fleets a gate meets ----

// When a server's SAMs leave the list during the first card operation through it (which
// fails): after its SAM answered the card operation (the card then refuses what it computed),
// just before the SAM is asked it, or while the SAM's call waits for its answer (the server
// answers pings and key reads alone, and leaves once the card operation's request is out).
enum class Leaves { No, AfterItsAnswer, BeforeItsCall, WhileItsCallWaits };

// One server of a fleet: the SAMs in its slots and what the card makes of its MIFARE SAMs.
struct FleetServer {
  RemoteSamRig::Slots slots = RemoteSamRig::Slots::Rig;
  // The card refuses what its MIFARE SAMs compute (they hold other key values) from the read of
  // this number on (1: the first; 0: never).
  int failsFromRead = 0;
  Leaves leaves = Leaves::No;
};

struct FleetShape {
  const char* name;
  std::vector<FleetServer> servers;
  // Attempts beyond one per read over the whole run: what the fleet's changes cost, one attempt
  // per failing server per change.
  int extraAttempts = 0;
  // The card in the field fails through every server first (a card of another scheme would),
  // then is read again while it stays.
  bool failsEverywhereFirst = false;
  // The layout holds no SAM and takes the first MIFARE SAM of its list at each step.
  bool samAtEachStep = false;
};

void PrintTo(const FleetShape& shape, std::ostream* os) {
  *os << shape.name;
}

// The servers, started in turn (their SAMs numbered in that order), then twelve good reads: the
// card in the field and five new cards by the host, then the card in the field and five new
// cards by the automatic read. Every good card is read through a server that serves, the one
// that served the read before while it serves, and a request pays one attempt per failing
// server ranked ahead of it per change of the fleet.
class Fleets : public RemoteOnly, public testing::WithParamInterface<FleetShape> {
 protected:
  static constexpr int kReads = 12;

  void SetUp() override {
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    script->askSam = true;
    script->entersApplication = TestSupport::Prepared::kAid;
    script->takeAway = [driver = driver] { driver->with([](Sim::Driver& d) { d.removeCard(); }); };
    script->leave = [this] { leave(); };
    script->samAtEachStep = GetParam().samAtEachStep;
    size_t announced = 0;
    for (size_t i = 0; i < GetParam().servers.size(); ++i) {
      const FleetServer& server = GetParam().servers[i];
      topics.push_back("orvo/dev" + std::to_string(i + 1) + "/rfid");
      servers.push_back(std::make_unique<RemoteSamRig::ServingDevice>(
          broker, topics.back(), kUnlocked, RemoteSamRig::Answers::Everything, server.slots));
      if (i == 0) startIdle();
      announced += server.slots == RemoteSamRig::Slots::Rig       ? 3
                   : server.slots == RemoteSamRig::Slots::QjFirst ? 2
                                                                  : 1;
      ASSERT_TRUE(events->waitForPrefix("samfound", announced, 20s));
    }
    for (const auto& sam : manager->sams()) {
      const auto* remote = dynamic_cast<const RFID::RemoteSam*>(sam->nfcSam().get());
      if (sam->info().type == NFC::SAM::MifareRemote) mifare[remote->topic()].push_back(sam->info().slot);
      uids[remote->topic()].push_back(sam->info().uid);
    }
    for (auto& [topic, numbers] : mifare) std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i < GetParam().servers.size(); ++i) {
      const Leaves leaves = GetParam().servers[i].leaves;
      if (leaves == Leaves::No) continue;
      script->leaveThroughSam = mifare[topics[i]].front();
      script->leaveBeforeItsCall = leaves != Leaves::AfterItsAnswer;
      if (leaves != Leaves::WhileItsCallWaits) continue;
      ASSERT_TRUE(servers[i]->answer(RemoteSamRig::Answers::PingsAndKeyReads));
      m_requests = std::make_unique<TestSupport::MosquittoSubscriber>(
          broker, std::vector<std::string>{topics[i] + "/sam/command/request/+"});
      // The call waits for its answer until the server has left, however long that takes.
      for (const auto& sam : manager->sams())
        if (auto* remote = dynamic_cast<RFID::RemoteSam*>(sam->nfcSam().get()); remote->topic() == topics[i])
          remote->setReplyWait(60000);
    }
    placeCard();
    ASSERT_TRUE(manager->enableRF(false, 0, 0));
    ASSERT_TRUE(events->waitForPrefix("found "));
  }
  void TearDown() override {
    if (m_leaving.valid()) m_leaving.wait();
  }

  // The card refuses what the MIFARE SAMs of the servers failing at `read` compute.
  void failingAt(int read) {
    uint32_t failing = 0;
    for (size_t i = 0; i < GetParam().servers.size(); ++i) {
      const FleetServer& server = GetParam().servers[i];
      if (server.failsFromRead == 0 || read < server.failsFromRead) continue;
      for (const int number : mifare[topics[i]]) failing |= 1u << number;
    }
    script->failThroughSams = failing;
  }
  // The server expected to serve `read`: the one that served the read before while it serves,
  // else the first listed that serves and holds a MIFARE SAM.
  size_t servingAt(int read) {
    const auto serves = [&](size_t i) {
      const FleetServer& server = GetParam().servers[i];
      return !mifare[topics[i]].empty() && server.leaves == Leaves::No &&
             (server.failsFromRead == 0 || read < server.failsFromRead);
    };
    if (m_serving && serves(*m_serving)) return *m_serving;
    for (size_t i = 0; i < GetParam().servers.size(); ++i)
      if (serves(i)) return *(m_serving = i);
    ADD_FAILURE() << "no server serves read " << read;
    return 0;
  }
  // The leaving server's SAMs taken off the list, as a server that announces none does; back
  // once the list no longer holds them. While its call waits: from another thread, once the
  // card operation's request is out.
  void leave() {
    for (size_t i = 0; i < GetParam().servers.size(); ++i) {
      if (GetParam().servers[i].leaves == Leaves::No) continue;
      if (GetParam().servers[i].leaves != Leaves::WhileItsCallWaits) {
        takeOff(i);
        continue;
      }
      m_leaving = std::async(std::launch::async, [this, i] {
        EXPECT_TRUE(TestSupport::eventually(
            [&] {
              const auto lines = m_requests->lines();
              return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("killAuthentication") != std::string::npos;
              });
            },
            20s));
        takeOff(i);
      });
    }
  }
  void takeOff(size_t i) {
    for (const std::string& uid : uids[topics[i]])
      TestSupport::mosquittoPublish(broker, topics[i] + "/sam/removed",
                                    nlohmann::json{{"type", 1}, {"uid", uid}}.dump());
    EXPECT_TRUE(TestSupport::eventually(
        [&] {
          for (const auto& sam : manager->sams())
            if (dynamic_cast<const RFID::RemoteSam*>(sam->nfcSam().get())->topic() == topics[i]) return false;
          return true;
        },
        20s));
  }

  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoDESv3"}, script};
  std::vector<std::string> topics;
  std::vector<std::unique_ptr<RemoteSamRig::ServingDevice>> servers;
  // Each server's MIFARE SAMs' numbers, and the uids of all its SAMs.
  std::map<std::string, std::vector<int>> mifare;
  std::map<std::string, std::vector<std::string>> uids;

 private:
  std::optional<size_t> m_serving;
  // The requests of the server that leaves while its call waits, and its leaving.
  std::unique_ptr<TestSupport::MosquittoSubscriber> m_requests;
  std::future<void> m_leaving;
};

TEST_P(Fleets, EveryGoodCardIsReadThroughAServerThatServes) {
  const FleetShape& shape = GetParam();
  const int before = script->reads;
  int attempts = 0;
  if (shape.failsEverywhereFirst) {
    script->failThroughEverySam = true;
    EXPECT_EQ(readSam(), -1);
    EXPECT_EQ(manager->error().code(), 202) << manager->error().what();
    script->failThroughEverySam = false;
    attempts = script->reads - before;
    // Once through each server holding a MIFARE SAM.
    EXPECT_EQ(attempts, static_cast<int>(mifare.size()));
  }
  uint8_t cards = 0;
  int read = 0;
  for (const bool autoRead : {false, true}) {
    SCOPED_TRACE(autoRead ? "automatic read" : "host's read");
    for (int i = 0; i < kReads / 2; ++i) {
      ++read;
      SCOPED_TRACE("read " + std::to_string(read));
      failingAt(read);
      const int expected = mifare[topics[servingAt(read)]].front();
      events->clear();
      if (i == 0 && autoRead) {
        // Searching again with the automatic read: the card in the field is found anew.
        ASSERT_TRUE(manager->enableRF(true, 0, 0));
      } else if (i != 0) {
        driver->with([](Sim::Driver& d) { d.removeCard(); });
        ASSERT_TRUE(events->waitForPrefix("removed "));
        events->clear();
        placeCard(++cards);
      }
      if (!autoRead) {
        if (i != 0) {
          ASSERT_TRUE(events->waitForPrefix("found "));
        }
        EXPECT_EQ(readSam(), expected) << manager->error().what();
        continue;
      }
      ASSERT_TRUE(events->waitForPrefix("autoread "));
      const auto error = events->autoReadError(0);
      EXPECT_EQ(error && error->code() ? -1 : samOf(events->autoReadCard(0)), expected)
          << (error ? error->what() : "");
    }
  }
  EXPECT_EQ(script->reads - before, attempts + kReads + shape.extraAttempts);
}

using RemoteSamRig::Slots;
INSTANTIATE_TEST_SUITE_P(
    Shapes, Fleets,
    testing::Values(
        FleetShape{"oneFailingBesideOneThatServes", {{Slots::Rig, 1}, {}}, 1},
        FleetShape{"aQjOnlyServerBetweenTheFailingOneAndTheOneThatServes",
                   {{Slots::MifareOnly, 1}, {Slots::QjOnly}, {}},
                   1},
        FleetShape{"theServerThatServesHoldsItsQjSamFirst", {{Slots::MifareOnly, 1}, {Slots::QjFirst}}, 1},
        FleetShape{"theFailingServerLeavesMidRequest", {{Slots::Rig, 0, Leaves::AfterItsAnswer}, {}}, 1},
        FleetShape{"theServerLeavesJustBeforeItsCall", {{Slots::Rig, 0, Leaves::BeforeItsCall}, {}}, 1},
        FleetShape{"theServerLeavesWhileItsCallWaits", {{Slots::Rig, 0, Leaves::WhileItsCallWaits}, {}}, 1},
        FleetShape{
            "aLayoutTakingItsSamAtEachStepBesideAFailingServer", {{Slots::Rig, 1}, {}}, 1, false, true},
        FleetShape{"aLayoutTakingItsSamAtEachStepWhoseFailingServerLeavesMidRequest",
                   {{Slots::Rig, 0, Leaves::AfterItsAnswer}, {}},
                   1,
                   false,
                   true},
        FleetShape{"theServerThatServesStartsFailing", {{Slots::Rig, 1}, {Slots::Rig, 5}, {}}, 2},
        FleetShape{"theServerThatServesStartsFailingBesideAQjOnlyServer",
                   {{Slots::QjOnly}, {Slots::Rig, 1}, {Slots::QjFirst, 4}, {}},
                   2},
        FleetShape{"aCardFailingEverywhereFirst", {{Slots::Rig, 1}, {}}, 1, true},
        FleetShape{"aCardFailingEverywhereFirstBesideAQjOnlyServer",
                   {{Slots::MifareOnly, 1}, {Slots::QjOnly}, {}},
                   1,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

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
