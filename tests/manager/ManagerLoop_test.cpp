// The card manager's one thread between the search, the card in the field and the requests of
// other threads: a search looks at the field one poll at a time and a request is served before
// the next poll; the card's presence is watched when due however often requests come.
// ctest-labels: cards

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/PreparedModels.h"

namespace ManagerTest {
namespace {
namespace ManagerLoop_test {

using Op = Sim::Driver::Op;
using namespace std::chrono_literals;

// A reader that, like a real one, polls its field again and again for as long as a search may
// last (one poll a millisecond), and numbers its polls. Its hooks run on the manager's thread.
class PollingDriver : public LockedDriver {
 public:
  Search searchCard(NFC::Selection& card, int timeout) override {
    for (int waited = 0;; ++waited) {
      const size_t poll = ++m_polls;
      if (onPoll) onPoll(poll);
      const Search answer = LockedDriver::searchCard(card, 0);
      if (answer == Search::Found || waited >= timeout) return answer;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override {
    {
      std::lock_guard lock(m_lock);
      m_beepPolls.push_back(m_polls);
    }
    if (onBeep) onBeep();
    return LockedDriver::beep(volume, frequency, onTime, offTime);
  }

  // The number of polls made before each beep reached the reader.
  std::vector<size_t> beepPolls() {
    std::lock_guard lock(m_lock);
    return m_beepPolls;
  }
  size_t polls() const { return m_polls; }

  std::function<void(size_t poll)> onPoll;
  std::function<void()> onBeep;

 private:
  std::atomic<size_t> m_polls{0};
  std::mutex m_lock;
  std::vector<size_t> m_beepPolls;
};

struct Loop : Rig {
  Loop() {
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    use(polling);
    polling->onBeep = [this] {
      if (streaming) withManager([](RFID::Manager& m) { m.beepOK(); });
    };
  }
  // A test that failed midway leaves no stream behind to hold up the manager's stop.
  void TearDown() override {
    streaming = false;
    Rig::TearDown();
  }

  void place(std::shared_ptr<Sim::CardModel> card) {
    polling->with([&](Sim::Driver& d) { d.placeCard(std::move(card)); });
  }
  void removeCard() {
    polling->with([](Sim::Driver& d) { d.removeCard(); });
  }
  // From here on every beep queues another: the manager's queue is never empty when its loop
  // looks at it, as with a host that sends requests back to back.
  void streamBeeps() {
    streaming = true;
    manager->beepOK();
  }

  std::shared_ptr<PollingDriver> polling = std::make_shared<PollingDriver>();
  std::atomic<bool> streaming{false};
  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC"}, script};
};

TEST_F(Loop, ARequestMadeWhileSearchingIsServedBeforeTheReaderPollsAgain) {
  constexpr size_t queuedAt = 3;
  polling->onPoll = [this](size_t poll) {
    if (poll == queuedAt) withManager([](RFID::Manager& m) { m.beepOK(); });
  };
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  std::vector<size_t> beeps;
  ASSERT_TRUE(TestSupport::eventually([&] {
    beeps = polling->beepPolls();
    return !beeps.empty() && beeps.back() >= queuedAt;
  }));
  // The poll under way when it was queued may end; no other begins before it.
  EXPECT_EQ(beeps.back(), queuedAt);
}

struct Placement {
  std::string name;
  std::function<std::shared_ptr<Sim::CardModel>()> card;
  std::string uid;
};

void PrintTo(const Placement& c, std::ostream* os) { *os << c.name; }

class WatchedUnderRequests : public Loop, public testing::WithParamInterface<Placement> {};

// The card is watched (its presence check, or the searches for a card without one) at its
// period while a host sends requests back to back: each removal and each placement is told
// once, while the requests go on being served.
TEST_P(WatchedUnderRequests, EachRemovalAndPlacementIsToldOnceWhileRequestsKeepComing) {
  const Placement c = GetParam();
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(c.card());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  events->clear();
  streamBeeps();
  for (size_t turn = 1; turn <= 3; ++turn) {
    const size_t beepsBefore = polling->beepPolls().size();
    removeCard();
    ASSERT_TRUE(events->waitFor("removed " + c.uid, turn)) << turn;
    place(c.card());
    ASSERT_TRUE(events->waitFor("found " + c.uid, turn)) << turn;
    ASSERT_TRUE(events->waitFor("state CardFound", turn)) << turn;
    EXPECT_GT(polling->beepPolls().size(), beepsBefore) << "requests were served meanwhile";
  }
  streaming = false;
  std::vector<std::string> expected;
  for (int turn = 0; turn < 3; ++turn)
    expected.insert(expected.end(), {"removed " + c.uid, "state Searching", "found " + c.uid, "state CardFound"});
  EXPECT_EQ(events->events(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, WatchedUnderRequests,
    testing::Values(Placement{"PresenceCheck",
                              [] {
                                return std::make_shared<Sim::DesfireCard>(
                                    TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A)));
                              },
                              "04522C926B1D80"},
                    Placement{"Search",
                              [] {
                                return std::make_shared<Sim::UltralightCard>(
                                    Sim::UltralightCard::Variant::Ev1Mf0ul11,
                                    Sim::Bytes{0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80});
                              },
                              "041D6E528A3C80"}),
    [](const testing::TestParamInfo<Placement>& info) { return info.param.name; });

// A card without a presence check is watched by searches; one that misses a poll (a card at the
// edge of the field) is looked for again at once and counts as gone only when it stays unfound.
TEST_F(Loop, ACardThatMissesOnePollIsNotTakenForRemoved) {
  options.removalAfter = std::chrono::hours(1);
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11,
                                              Sim::Bytes{0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80}));
  ASSERT_TRUE(events->waitFor("state CardFound"));
  events->clear();
  polling->with([](Sim::Driver& d) { d.failNext(Op::SearchTag, 3); });
  const size_t before = polling->polls();
  ASSERT_TRUE(TestSupport::eventually([&] { return polling->polls() >= before + 6; }));
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(manager->status().state, RFID::Manager::CardFound);
}

}  // namespace ManagerLoop_test
}  // namespace
}  // namespace ManagerTest
