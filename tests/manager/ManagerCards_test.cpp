// The card manager finding a card, choosing its layout, reading it at once when asked to and
// noticing that it left, for each kind of tag, on the in-process driver.
// ctest-labels: cards

#include <gtest/gtest.h>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"

namespace ManagerTest {
namespace {
namespace ManagerCards_test {

using Op = Sim::Driver::Op;

const std::string DesfireUid = "04522C926B1D80";
// The same seven bytes as the default argument of ticket(), written as the events print them; the
// two must change together.
const std::string TicketUid = "041D6E528A3C80";
// Kept as bytes because it is handed to ticket(); the expected event text is made from it with
// toHex().
const Sim::Bytes OtherTicketUid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Makes a new card on each call. The shared pointer lets a test keep its own handle on a card that
// it has also given to the driver.
std::shared_ptr<Sim::DesfireCard> desfireCard() {
  return std::make_shared<Sim::DesfireCard>(TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A)));
}

std::shared_ptr<Sim::UltralightCard> ticket(Sim::Bytes uid = {0x04, 0x1D, 0x6E, 0x52, 0x8A, 0x3C, 0x80}) {
  return std::make_shared<Sim::UltralightCard>(Sim::UltralightCard::Variant::Ev1Mf0ul11, uid);
}

// Fixture for the whole file: it maps the prepared card's application to the "OrvoDESv2" layout
// and wraps the driver calls the tests repeat. Tests that need another mapping, model or idle
// period set it before startIdle().
struct Detection : Rig {
  Detection() { config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}}); }

  void place(std::shared_ptr<Sim::CardModel> card) {
    // The lambda moves the card out of the parameter, so it is good for one run only.
    driver->with([&](Sim::Driver& d) { d.placeCard(std::move(card)); });
  }
  void removeCard() {
    driver->with([](Sim::Driver& d) { d.removeCard(); });
  }
  // Counts since the last clearCalls(). Tests clear once the card is found, so that the searches
  // that found it do not count as watching it.
  size_t calls(Op op) {
    return driver->with([op](Sim::Driver& d) { return d.callCount(op); });
  }
  void clearCalls() {
    driver->with([](Sim::Driver& d) { d.clearCalls(); });
  }
  void setModel(const std::string& model) {
    driver->with([&](Sim::Driver& d) {
      Sim::Driver::Info info;
      info.manufacturer = "Sim";
      info.model = model;
      d.setInfo(info);
    });
  }

  // Declared before the layouts, which take it in their initialiser: members are built in the
  // order of declaration. Tests use it to make reads fail and to count reads, resets and readers
  // made.
  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  // "OrvoDESv3" is left out on purpose: FailedReads maps the card to it to get a layout that
  // nobody can make.
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC", "EMV"}, script};
};

TEST_F(Detection, ADesfireCardIsFoundGivenTheLayoutOfItsApplicationAndReadAtOnce) {
  startIdle();
  // Cleared before the field is enabled, so the exact list below starts with "state Searching" and
  // holds nothing from the start-up.
  events->clear();
  // The two numbers come back in the card's data further down, as 3 usage logs and 2 top-up logs.
  ASSERT_TRUE(manager->enableRF(true, 3, 2));
  place(desfireCard());
  // Waits for the last event of the sequence; only then can the whole list be compared.
  ASSERT_TRUE(events->waitForPrefix("autoread "));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Searching", "found " + DesfireUid, "state CardFound",
                                                        "autoread OrvoDESv2 0"}));
  EXPECT_EQ(script->lastAid, TestSupport::Prepared::kAid);
  EXPECT_EQ(script->reads, 1);
  const auto card = events->autoReadCard(0);
  EXPECT_EQ(card->uidstr(), DesfireUid);
  EXPECT_EQ(card->data().get("usageLogs").toUInt(), 3u);
  EXPECT_EQ(card->data().get("topupLogs").toUInt(), 2u);
  EXPECT_TRUE(events->autoReadError(0)->what() == "No error");
}

TEST_F(Detection, WithoutAutomaticReadAFoundCardGivesOnlyTheFoundAndStateEvents) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  // Cleared after enabling the field, so "state Searching" is not part of the expected list here.
  events->clear();
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"found " + DesfireUid, "state CardFound"}));
  EXPECT_EQ(script->reads, 0);
}

// Automatic reads that cannot give the card's own record.
struct FailedRead {
  std::string name;
  bool samEnabled;
  // False maps the card to a layout name that is not registered.
  bool mapped;
  int failReads;
  // The full event text: the layout's name, or "unknown" where no layout reader was made, then the
  // error code.
  std::string event;
  // Zero when the read stops before it reaches a layout, one when the layout itself fails.
  int layoutReads;
};

// GoogleTest finds this by argument-dependent look-up and prints the case's name instead of its
// raw bytes.
void PrintTo(const FailedRead& c, std::ostream* os) { *os << c.name; }

class FailedReads : public Detection, public testing::WithParamInterface<FailedRead> {};

TEST_P(FailedReads, AreReportedWithTheCardAndTheReasonAndKeepTheCardFoundState) {
  const FailedRead c = GetParam();
  config.setSamEnabled(c.samEnabled);
  // A layout that is not registered: the factory makes no reader.
  if (!c.mapped) config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv3"}});
  script->failReads = c.failReads;
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitForPrefix("autoread "));
  // The wait above takes any automatic read, so a wrong outcome fails here at once instead of
  // running into a timeout.
  EXPECT_EQ(events->count(c.event), 1u);
  EXPECT_EQ(script->reads, c.layoutReads);
  EXPECT_EQ(events->autoReadCard(0)->uidstr(), DesfireUid);
  // The same failure has to be visible both ways: in the event and as the manager's last error.
  EXPECT_EQ(manager->error().code(), events->autoReadError(0)->code());
  EXPECT_EQ(manager->status().state, RFID::Manager::CardFound);
}

// The codes tell where the read stopped: 301 for want of a SAM and 201 for want of a layout, both
// with no layout read, then 202 after one layout read that failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedReads,
    testing::Values(FailedRead{"NoSam", true, true, 0, "autoread unknown 301", 0},
                    FailedRead{"NoLayout", false, false, 0, "autoread unknown 201", 0},
                    FailedRead{"LayoutFails", false, true, 1, "autoread OrvoDESv2 202", 1}),
    [](const testing::TestParamInfo<FailedRead>& info) { return info.param.name; });

TEST_F(Detection, AnEmvReadCarriesTheLayoutsErrorWithItsCardAndADesfireReadDoesNot) {
  script->emvError = 1234;
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0"));
  removeCard();
  // The removal is awaited before the payment card is placed, so that card is a second tap and its
  // read has index 1.
  ASSERT_TRUE(events->waitFor("removed " + DesfireUid));
  driver->with([](Sim::Driver& d) { d.placeEmvCard({0x11, 0x22, 0x33, 0x44}); });
  ASSERT_TRUE(events->waitFor("autoread EMV 1234"));
  EXPECT_EQ(events->autoReadCard(1)->name(), "EMV");
  EXPECT_EQ(events->autoReadError(1)->what(), "read: simulated EMV failure");
}

// The Ultralight retry after a failed automatic read, only on the Elatec reader.
struct RetryCase {
  std::string model;
  int reads;
  std::string event;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.model; }

class UltralightRetry : public Detection, public testing::WithParamInterface<RetryCase> {};

// One failure is scripted. On "Elatec" the second read succeeds, giving 2 reads and code 0; on the
// other model the failure stands, with 1 read and code 202. The failed first attempt must not be
// reported by itself, as the first automatic read event already has to be the final one.
TEST_P(UltralightRetry, IsMadeOnceAfterAShortSearchOnlyOnTheElatecReader) {
  const RetryCase c = GetParam();
  setModel(c.model);
  script->failReads = 1;
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  place(ticket());
  ASSERT_TRUE(events->waitForPrefix("autoread "));
  EXPECT_EQ(events->count(c.event), 1u);
  EXPECT_EQ(script->reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(Models, UltralightRetry,
                         testing::Values(RetryCase{"Elatec", 2, "autoread OrvoLUC 0"},
                                         RetryCase{"Model", 1, "autoread OrvoLUC 202"}));

TEST_F(Detection, ADesfireCardIsWatchedWithThePresenceCheckAndItsRemovalReported) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  clearCalls();
  ASSERT_TRUE(TestSupport::eventually([&] { return calls(Op::CheckPresence) >= 3; }));
  // At least three presence checks have run by now, so a watch that also searched would show here.
  EXPECT_EQ(calls(Op::SearchTag), 0u);
  events->clear();
  TestSupport::LogCapture log;
  removeCard();
  ASSERT_TRUE(events->waitFor("state Searching"));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"removed " + DesfireUid, "state Searching"}));
  EXPECT_NE(log.text().find("[Korvel] Card removed (tag not present)"), std::string::npos);
  EXPECT_EQ(script->resets, 0);
}

// A presence check the reader did not answer (stalled, its answer lost) is no card taken away: it
// is asked again, and the card lying still is neither told removed nor found and read again, which
// a host would take for a new tap. A card taken away while the reader is silent is told removed
// once the reader answers.
struct Stall {
  std::string name;
  bool takenAway;
  // The complete list expected after the stall; empty means the host is told nothing.
  std::vector<std::string> events;
};

void PrintTo(const Stall& c, std::ostream* os) { *os << c.name; }

class ReaderStall : public Detection, public testing::WithParamInterface<Stall> {};

TEST_P(ReaderStall, IsNoRemovalOnlyTheReadersAnswerThatTheCardIsGoneIs) {
  constexpr int Unanswered = 5;
  const Stall c = GetParam();
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0"));
  events->clear();
  clearCalls();
  TestSupport::LogCapture log;
  // The failures are armed before the card goes, so the first checks after its removal are the
  // unanswered ones.
  driver->with([&](Sim::Driver& d) {
    d.failNext(Op::CheckPresence, Unanswered);
    if (c.takenAway) d.removeCard();
  });
  if (c.takenAway) {
    ASSERT_TRUE(events->waitFor("state Searching"));
    // Five checks fail and the sixth is the first that can say the card is gone, so fewer than six
    // calls means the removal was told on silence alone.
    EXPECT_GE(calls(Op::CheckPresence), size_t(Unanswered + 1)) << "told before the reader answered";
  } else {
    // Waits for 5 + 3 = 8 checks, so that answered ones follow the silence and a late false
    // removal would have time to appear.
    ASSERT_TRUE(TestSupport::eventually([&] { return calls(Op::CheckPresence) >= Unanswered + 3; }));
  }
  EXPECT_EQ(events->events(), c.events);
  EXPECT_EQ(script->reads, 1) << "one automatic read of the one tap";
  const std::string text = log.text();
  const size_t silence = text.find("The reader did not answer the presence check");
  EXPECT_NE(silence, std::string::npos);
  // Starts one past the first match so as not to find it again. If there was no match, npos + 1 is
  // 0 and the search just covers the whole text.
  EXPECT_EQ(text.find("The reader did not answer the presence check", silence + 1), std::string::npos)
      << "one silence, logged once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStall,
    testing::Values(Stall{"CardLyingStill", false, {}},
                    Stall{"CardTakenAway", true, {"removed " + DesfireUid, "state Searching"}}),
    [](const testing::TestParamInfo<Stall>& info) { return info.param.name; });

// A card taken away and put back at once, before the manager looks: the card lost its session
// with its power, so the reader's presence check after a failed request finds it gone, and the
// tap is told for what it is, a removal then a new card found and read.
TEST_F(Detection, ACardPutBackBeforeTheManagerLooksIsToldRemovedThenFoundAgain) {
  options.idlePeriods[RFID::Manager::CardFound] = -1;  // requests only: no check between them
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  // The test keeps the pointer so that it can lift and replace this very card below; placing
  // another one would not show a lost session.
  const std::shared_ptr<Sim::DesfireCard> card = desfireCard();
  place(card);
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0"));
  events->clear();
  driver->with([&](Sim::Driver&) {
    card->remove();
    card->place();
  });
  // With no idle checks, this failing request is what makes the manager look at the card; a
  // successful read would not force the look.
  script->failReads = 1;
  EXPECT_EQ(manager->readCard("", 0, 0), nullptr);
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0"));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"removed " + DesfireUid, "state Searching",
                                                        "found " + DesfireUid, "state CardFound",
                                                        "autoread OrvoDESv2 0"}));
  EXPECT_EQ(script->made, 2) << "a new tap, a new card reader";
}

// A host retrying a failed read at once leaves the manager no pause to watch the card in: the
// failure itself has the manager look whether the card is still there.
TEST_F(Detection, AFailedRequestLooksWhetherTheCardLeftSoTheNextIsToldItIsGone) {
  options.idlePeriods[RFID::Manager::CardFound] = -1;  // requests only: no check between them
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  events->clear();

  // First round, card present: the request fails with 202, the check finds the card, and the next
  // read succeeds with no event sent.
  script->failReads = 1;
  EXPECT_EQ(manager->readCard("", 0, 0), nullptr);
  EXPECT_EQ(manager->error().code(), 202);
  ASSERT_NE(manager->readCard("", 0, 0), nullptr) << "the card is still there";
  EXPECT_TRUE(events->events().empty());

  removeCard();
  // Second round, card gone: this request still fails with 202, as the manager learns of the
  // removal only from the check that follows. From then on reads and writes alike get 200.
  script->failReads = 1;
  EXPECT_EQ(manager->readCard("", 0, 0), nullptr);
  EXPECT_EQ(manager->error().code(), 202);
  EXPECT_EQ(manager->readCard("", 0, 0), nullptr);
  EXPECT_EQ(manager->error().code(), 200);
  EXPECT_EQ(manager->writeCard({}, "", ""), nullptr);
  EXPECT_EQ(manager->error().code(), 200);
  EXPECT_EQ(events->events(), (std::vector<std::string>{"removed " + DesfireUid, "state Searching"}));
}

TEST_F(Detection, AnUltralightTicketLeftOnTheReaderIsSearchedAgainWithoutEventsAndItsStateReset) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(ticket());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  events->clear();
  // The script counts a reset each time the ticket is found again, so three resets show repeated
  // searches while the event list stays empty.
  ASSERT_TRUE(TestSupport::eventually([&] { return script->resets >= 3; }));
  EXPECT_TRUE(events->events().empty());
  TestSupport::LogCapture log;
  removeCard();
  ASSERT_TRUE(events->waitFor("state Searching"));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"removed " + TicketUid, "state Searching"}));
  // The reason logged differs from the DESFire one, "tag not present", because a ticket's absence
  // is noticed by a search and not by a presence check.
  EXPECT_NE(log.text().find("[Korvel] Card removed (tag not found)"), std::string::npos);
}

TEST_F(Detection, AnotherTicketPutDownInPlaceOfTheFirstIsAChangeThenANewCard) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(ticket());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  TestSupport::LogCapture log;
  events->clear();
  // Put down without removing the first, so only the different UID can tell the manager that the
  // card changed.
  place(ticket(OtherTicketUid));
  ASSERT_TRUE(events->waitFor("state CardFound"));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"removed " + TicketUid, "state Searching",
                                                        "found " + TestSupport::toHex(OtherTicketUid),
                                                        "state CardFound"}));
  EXPECT_NE(log.text().find("[Korvel] Card removed (tag changed)"), std::string::npos);
}

TEST_F(Detection, APaymentCardIsWatchedThroughTheTerminalsPresenceQuery) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  driver->with([](Sim::Driver& d) { d.placeEmvCard({0x11, 0x22, 0x33, 0x44}); });
  ASSERT_TRUE(events->waitFor("state CardFound"));
  clearCalls();
  ASSERT_TRUE(TestSupport::eventually([&] { return calls(Op::EmvCheckPresence) >= 2; }));
  EXPECT_EQ(calls(Op::SearchTag), 0u);
  TestSupport::LogCapture log;
  removeCard();
  ASSERT_TRUE(events->waitFor("removed 11223344"));
  // Asks for the second occurrence: the events were not cleared, and enabling the field already
  // gave the first.
  ASSERT_TRUE(events->waitFor("state Searching", 2));
  EXPECT_NE(log.text().find("[Korvel] EMV transaction concluded"), std::string::npos);
}

TEST_F(Detection, EnablingTheFieldWithACardPresentFindsAndReadsItAgain) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0"));
  // Enabled again with no disabling in between and the card untouched. The events are kept, so the
  // checks below ask for a second read, a second "found" and a second layout reader.
  ASSERT_TRUE(manager->enableRF(true, 1, 0));
  ASSERT_TRUE(events->waitFor("autoread OrvoDESv2 0", 2));
  EXPECT_EQ(events->count("found " + DesfireUid), 2u);
  EXPECT_EQ(script->made, 2);
}

TEST_F(Detection, DisablingTheFieldWithACardPresentKeepsItsLayoutForRequests) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  place(desfireCard());
  ASSERT_TRUE(events->waitFor("state CardFound"));
  ASSERT_TRUE(manager->disableRF());
  // With the field off the request fails with 102, although the card still lies there.
  EXPECT_FALSE(manager->readCard("auto", 1, 0));
  EXPECT_EQ(manager->error().code(), 102);
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  // Second occurrence, as the events still hold the first. The read after it shows that the card
  // can be used again once the field is back.
  ASSERT_TRUE(events->waitFor("state CardFound", 2));
  EXPECT_TRUE(manager->readCard("auto", 1, 0));
}

TEST_F(Detection, SearchingWithNoCardWaitsForMessagesBetweenSearchesThatAnswerAtOnce) {
  options.searchPace = std::chrono::milliseconds(100);
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  ASSERT_TRUE(TestSupport::eventually([&] { return calls(Op::SearchTag) >= 1; }));
  // Polled because the period is positive only while the manager pauses between two searches. It
  // may not exceed the 100 ms pace set above.
  ASSERT_TRUE(TestSupport::eventually([&] { return manager->idlePeriod() > 0; }));
  EXPECT_LE(manager->idlePeriod(), 100);
  // A request is served at once, not after the pause.
  EXPECT_TRUE(manager->beep(10, 1000, 10, 0));
}

}  // namespace ManagerCards_test
}  // namespace
}  // namespace ManagerTest
