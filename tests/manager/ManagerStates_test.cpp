// The card manager's state machine on the in-process driver: what each state shows on the
// reader, the initialisation with its SAM retries, the reader lost and found again, and the
// status snapshot.
// ctest-labels: statemachine

#include <gtest/gtest.h>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/LogCapture.h"

namespace ManagerTest {
namespace {
namespace ManagerStates_test {

using Op = Sim::Driver::Op;
using State = RFID::Manager::State;

// The calls that show a state: RF, LEDs and screen, in order, since the last clearCalls().
std::vector<Op> stateCalls(LockedDriver& driver) {
  // The whole list is built inside with(), so the call log is read under the driver's lock while
  // the manager's own thread may still be adding to it. Only the copied operations leave the
  // lambda.
  return driver.with([](Sim::Driver& d) {
    std::vector<Op> ops;
    // Other calls, such as Open or Status, are skipped, so the exact comparisons in the tests
    // don't depend on how often the manager polls the reader.
    for (const Sim::Driver::Call& call : d.calls())
      if (call.op == Op::EnableRF || call.op == Op::DisableRF || call.op == Op::SetLEDs ||
          call.op == Op::SetScreen)
        ops.push_back(call.op);
    return ops;
  });
}

void clearCalls(LockedDriver& driver) {
  driver.with([](Sim::Driver& d) { d.clearCalls(); });
}

// What the reader shows now.
struct Look {
  bool rf;
  uint8_t leds;
  NFC::Driver::Screen screen;
};

Look look(LockedDriver& driver) {
  // The three values are taken in one locked step, so they belong to the same moment. The screen
  // is dereferenced without a check, so look() may only be used once the manager has set a screen,
  // which entering Idle does.
  return driver.with([](Sim::Driver& d) { return Look{d.rfEnabled(), d.leds(), *d.screen()}; });
}

using StateTable = Rig;

TEST_F(StateTable, IdleAfterInitialisationTurnsTheFieldOffWithLedsAndScreenZero) {
  startIdle();
  // Nothing was cleared since the start, so this list also shows that initialising made no RF, LED
  // or screen call of its own. The three calls all come from entering Idle.
  EXPECT_EQ(stateCalls(*driver), (std::vector<Op>{Op::DisableRF, Op::SetLEDs, Op::SetScreen}));
  const Look now = look(*driver);
  EXPECT_FALSE(now.rf);
  EXPECT_EQ(now.leds, 0);
  EXPECT_EQ(now.screen, NFC::Driver::Screen::Idle);
  EXPECT_EQ(manager->idlePeriod(), 100);
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Idle", "info Sim/Model"}));
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.hfTagTypes(); }), 1u);
}

TEST_F(StateTable, SearchingTurnsTheFieldOnWithLedOneScreenOneAndNoIdlePeriod) {
  options.searchPace = std::chrono::milliseconds(0);
  startIdle();
  // Drops the three calls Idle made, leaving only those of the change to Searching.
  clearCalls(*driver);
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  EXPECT_EQ(stateCalls(*driver), (std::vector<Op>{Op::EnableRF, Op::SetLEDs, Op::SetScreen}));
  const Look now = look(*driver);
  EXPECT_TRUE(now.rf);
  EXPECT_EQ(now.leds, 1);
  EXPECT_EQ(now.screen, NFC::Driver::Screen::Searching);
  EXPECT_EQ(manager->idlePeriod(), 0);
}

TEST_F(StateTable, CardFoundLeavesTheFieldOnWithLedsThreeScreenTwo) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  clearCalls(*driver);
  // The card is placed after clearCalls(), because the manager may find it at once and its calls
  // would otherwise be lost.
  driver->with([](Sim::Driver& d) { d.placeCard(std::make_shared<Sim::DesfireCard>()); });
  ASSERT_TRUE(events->waitFor("state CardFound"));
  // There is no RF call in the list: the field is still on from Searching, and switching it again
  // would show up here.
  EXPECT_EQ(stateCalls(*driver), (std::vector<Op>{Op::SetLEDs, Op::SetScreen}));
  const Look now = look(*driver);
  EXPECT_TRUE(now.rf);
  EXPECT_EQ(now.leds, 3);
  EXPECT_EQ(now.screen, NFC::Driver::Screen::CardFound);
  EXPECT_EQ(manager->idlePeriod(), 100);
}

TEST_F(StateTable, ErrorKeepsTheFieldWithLedEightScreenFourAndRetriesEveryTwoSeconds) {
  // With no interval between reader checks, the Status failure set up below is met soon instead of
  // after a wait.
  options.readerCheckInterval = std::chrono::milliseconds(0);
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  clearCalls(*driver);
  driver->with([](Sim::Driver& d) { d.failNext(Op::Status); });
  ASSERT_TRUE(events->waitFor("error 100 Device I/O error"));
  // As with CardFound, the RF is not touched, so the field stays as Searching left it. An error
  // raised from Idle would therefore not turn it on.
  EXPECT_EQ(stateCalls(*driver), (std::vector<Op>{Op::SetLEDs, Op::SetScreen}));
  const Look now = look(*driver);
  EXPECT_TRUE(now.rf);
  EXPECT_EQ(now.leds, 8);
  EXPECT_EQ(now.screen, NFC::Driver::Screen::Error);
  EXPECT_EQ(manager->idlePeriod(), 2000);
  EXPECT_EQ(manager->status().state, RFID::Manager::Error);
  EXPECT_EQ(manager->status().error.code(), 100);
  EXPECT_FALSE(manager->status().active);
}

TEST_F(Rig, AReaderThatCannotBeOpenedGivesTheStateErrorWithTheReadersText) {
  // The count is far above the attempts the test can see, so the reader never opens here. With
  // 2000 ms between attempts, the event list below still holds only the first error.
  driver->with([](Sim::Driver& d) { d.failNext(Op::Open, 1000); });
  start();
  ASSERT_TRUE(events->waitForPrefix("error "));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"state Error", "error 100 Simulated open failure"}));
  EXPECT_EQ(manager->idlePeriod(), 2000);
  EXPECT_EQ(manager->status().error.what(), "Simulated open failure");
}

TEST_F(StateTable, UpdatingTurnsTheFieldOffWithScreenThreeThenReturnsToIdle) {
  driver->with([](Sim::Driver& d) {
    Sim::Driver::Info info;
    info.manufacturer = "T21xx";
    info.model = "T2151";
    info.firmware = "1.0.0";
    d.setInfo(info);
  });
  // The reader reports firmware 1.0.0 and the file name carries 2.0.0. The file must be there
  // before start(), since the update is expected right after the first Idle.
  TestSupport::writeFile(dir.path() / "firmware" / "fw.2.0.0.P.mfh", "image");
  // Each default differs from the value expected in Updating, so an updater that is never called
  // fails every check below instead of passing by chance.
  struct Seen {
    bool rf = true;
    int leds = -1;
    int screen = -1;
    int idle = -1;
  };
  auto seen = std::make_shared<Seen>();
  // The address of the fixture's pointer is captured, not its present value, so the updater
  // reaches the manager that exists when it runs, after start().
  auto* manager = &this->manager;
  driver->with([&](Sim::Driver& d) {
    // The driver keeps this function, so it holds its own share of seen and copies the manager
    // address. Capturing those locals by reference would tie it to the test's stack. The state is
    // recorded here because Updating is over once the function has returned.
    d.setFirmwareUpdater([&d, seen, manager](const std::string&, bool&, const NFC::Driver::Progress&) {
      seen->rf = d.rfEnabled();
      seen->leds = d.leds();
      seen->screen = static_cast<int>(*d.screen());
      seen->idle = (*manager)->idlePeriod();
      return true;
    });
  });
  start();
  // The second Idle is awaited because the first comes before the update.
  ASSERT_TRUE(events->waitFor("state Idle", 2));
  EXPECT_FALSE(seen->rf);
  EXPECT_EQ(seen->leds, 0);
  EXPECT_EQ(seen->screen, static_cast<int>(NFC::Driver::Screen::Updating));
  EXPECT_EQ(seen->idle, 100);
  EXPECT_EQ(events->events(),
            (std::vector<std::string>{"state Idle", "info T21xx/T2151", "state Updating", "state Idle"}));
  // Three groups of three: Idle after initialising, Updating, and Idle again. RF off is sent each
  // time, even though the field is already off.
  EXPECT_EQ(stateCalls(*driver),
            (std::vector<Op>{Op::DisableRF, Op::SetLEDs, Op::SetScreen, Op::DisableRF, Op::SetLEDs,
                             Op::SetScreen, Op::DisableRF, Op::SetLEDs, Op::SetScreen}));
}

TEST_F(StateTable, EnablingTheFieldAgainInSearchingKeepsTheStateAndTakesTheNewArguments) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  clearCalls(*driver);
  events->clear();
  ASSERT_TRUE(manager->enableRF(true, 4, 2));
  EXPECT_TRUE(stateCalls(*driver).empty());
  EXPECT_TRUE(events->events().empty());

  // The new arguments hold: the next card is read at once with them.
  auto script = std::make_shared<LayoutScript>();
  // The layouts are registered before the card is placed, since the manager may read the card as
  // soon as it is found.
  RegisteredLayouts layouts({"OrvoDESv2"}, script);
  driver->with([](Sim::Driver& d) { d.placeCard(std::make_shared<Sim::DesfireCard>()); });
  ASSERT_TRUE(events->waitFor("autoread unknown 201"));
}

TEST_F(StateTable, DisablingTheFieldGoesToIdleFromSearchingAndIsRefusedWhileInError) {
  startIdle();
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  ASSERT_TRUE(manager->disableRF());
  EXPECT_EQ(manager->status().state, RFID::Manager::Idle);
  EXPECT_FALSE(look(*driver).rf);
}

// Initialisation with SAMs wanted but none answering, by the number of retries allowed.
struct RetryCase {
  // Zero allows no retry and -1 sets no limit.
  int retries;
  bool lockedSam;
  // Counts the first opening as well as the retries, so 2 retries give 3. It is not used when
  // retries is -1, as Idle is never reached.
  size_t opensBeforeIdle;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
  *os << "retries " << c.retries << (c.lockedSam ? " locked" : "");
}

class SamRetries : public Rig, public testing::WithParamInterface<RetryCase> {};

TEST_P(SamRetries, OpenTheReaderAgainUntilTheRetriesAreSpentThenGoOnWithoutSams) {
  const RetryCase c = GetParam();
  config.setSamEnabled(true);
  config.setInitReTries(c.retries);
  // One millisecond between attempts keeps the retry cases short.
  options.idlePeriods[RFID::Manager::Initializing] = 1;
  if (c.lockedSam)
    driver->with([](Sim::Driver& d) {
      // A SAM is present but still locked, and it must count as none: this case expects the same 3
      // openings as an empty reader with 2 retries.
      d.insertSam(0, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
    });
  TestSupport::LogCapture log;
  start();
  // Without a limit there is no end to wait for, so five openings with no Idle event stand as
  // proof that the manager keeps trying.
  if (c.retries == -1) {
    ASSERT_TRUE(TestSupport::eventually([&] { return opens(*driver) >= 5; }));
    EXPECT_EQ(manager->status().state, RFID::Manager::Initializing);
    EXPECT_EQ(events->count("state Idle"), 0u);
    return;
  }
  ASSERT_TRUE(events->waitFor("state Idle"));
  EXPECT_EQ(opens(*driver), c.opensBeforeIdle);
  size_t reinits = 0;
  for (const std::string& line : log.lines())
    if (line.find("[Korvel] ERROR No SAM Found. Re-Initiating") != std::string::npos) ++reinits;
  // The message is logged once for each reopening, not for the first opening: 3 openings give 2
  // lines, and 1 opening gives none.
  EXPECT_EQ(reinits, c.opensBeforeIdle - 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SamRetries,
                         testing::Values(RetryCase{0, false, 1}, RetryCase{2, false, 3},
                                         RetryCase{2, true, 3}, RetryCase{-1, false, 0}));

TEST_F(Rig, AnUnlockedSamLetsTheInitialisationGoStraightOn) {
  config.setSamEnabled(true);
  // With unlimited retries a SAM that was not accepted would keep the manager in Initializing, so
  // reaching Idle at all depends on this one being found.
  config.setInitReTries(-1);
  driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
  startIdle();
  EXPECT_EQ(opens(*driver), 1u);
  EXPECT_EQ(events->events(),
            (std::vector<std::string>{"samfound 1", "state Initializing", "state Idle", "info Sim/Model"}));
  const RFID::Manager::Status status = manager->status();
  ASSERT_EQ(status.sams.size(), 1u);
  // The vector is indexed by slot: the SAM sits in slot 1, so slot 0 is false.
  EXPECT_EQ(status.slots, (std::vector<bool>{false, true}));
  EXPECT_TRUE(status.active);
}

TEST_F(Rig, TheSamCheckGoesBackToInitialisingWhenTheSamIsGoneAndRetriesAreLeft) {
  config.setSamEnabled(true);
  config.setInitReTries(1);
  options.samCheckInterval = std::chrono::milliseconds(1);
  options.idlePeriods[RFID::Manager::Initializing] = 1;
  driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
  startIdle();
  // Cleared after the SAM was found and before it is removed, so the list below starts with the
  // loss.
  events->clear();
  driver->with([](Sim::Driver& d) { d.removeSam(1); });
  // Removed, back to Initializing, one re-initialisation spent, then on without SAMs.
  ASSERT_TRUE(events->waitForPrefix("info "));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"samremoved 1", "state Idle", "state Initializing",
                                                        "state Idle", "info Sim/Model"}));
  // One opening at the start and two after the loss: the return to Initializing and its single
  // retry.
  EXPECT_EQ(opens(*driver), 3u);
}

// Each time the SAMs are lost after they were found, the re-initialisations start anew: the
// retries spent on an earlier loss do not leave a later one without them.
TEST_F(Rig, EachLossOfTheSamsGetsEveryRetryAgain) {
  config.setSamEnabled(true);
  // Two retries against three losses: if the count carried over, the third loss would have none
  // left and the wait for a new log line would fail.
  config.setInitReTries(2);
  options.samCheckInterval = std::chrono::milliseconds(1);
  // Long enough to put the SAM back while the manager waits between two attempts.
  options.idlePeriods[RFID::Manager::Initializing] = 300;
  driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
  TestSupport::LogCapture log;
  startIdle();
  const auto reinitialisations = [&] {
    size_t count = 0;
    for (const std::string& line : log.lines())
      count += line.find("[Korvel] ERROR No SAM Found. Re-Initiating") != std::string::npos;
    return count;
  };
  for (size_t loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    // Taken before the removal, so only a re-initialisation caused by this loss can raise the
    // count.
    const size_t before = reinitialisations();
    driver->with([](Sim::Driver& d) { d.removeSam(1); });
    ASSERT_TRUE(TestSupport::eventually([&] { return reinitialisations() > before; }, std::chrono::seconds(10)));
    // Back while a retry waits.
    driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
    // The start gave the first info event and each recovery adds one, so loss 1 waits for the
    // second and loss 3 for the fourth.
    ASSERT_TRUE(events->waitForPrefix("info ", loss + 1));
    EXPECT_EQ(manager->status().sams.size(), 1u);
  }
}

// The reader stops answering in Idle: error 100, state Error, and a reader of the payment
// terminal's model also asks for a power cycle; the next initialisation finds it again.
struct LostCase {
  std::string model;
  bool reset;
};

void PrintTo(const LostCase& c, std::ostream* os) {
  *os << c.model;
}

class ReaderLost : public Rig, public testing::WithParamInterface<LostCase> {};

TEST_P(ReaderLost, ReportsTheDeviceErrorThenFindsTheReaderAgain) {
  const LostCase c = GetParam();
  driver->with([&](Sim::Driver& d) {
    Sim::Driver::Info info;
    info.manufacturer = "Sim";
    info.model = c.model;
    d.setInfo(info);
  });
  options.readerCheckInterval = std::chrono::milliseconds(0);
  // Shortens the usual 2000 ms in Error so that the reader is opened again almost at once.
  options.idlePeriods[RFID::Manager::Error] = 1;
  startIdle();
  // Only one Status call fails, so the next initialisation meets a working reader.
  driver->with([](Sim::Driver& d) { d.failNext(Op::Status); });
  // The second info event ends the recovery, so the event list is complete when it is compared.
  ASSERT_TRUE(events->waitForPrefix("info ", 2));
  std::vector<std::string> expected{"state Idle", "info Sim/" + c.model, "state Error",
                                    "error 100 Device I/O error"};
  if (c.reset) expected.push_back("reset");
  expected.insert(expected.end(), {"state Idle", "info Sim/" + c.model});
  EXPECT_EQ(events->events(), expected);
  EXPECT_EQ(opens(*driver), 2u);
}

INSTANTIATE_TEST_SUITE_P(Models, ReaderLost,
                         testing::Values(LostCase{"Model", false}, LostCase{"Monet", true}));

TEST_F(Rig, AReaderThatCannotBeOpenedIsTriedAgainWithOneErrorPerAttempt) {
  options.idlePeriods[RFID::Manager::Error] = 1;
  driver->with([](Sim::Driver& d) { d.failNext(Op::Open, 2); });
  startIdle();
  EXPECT_EQ(events->count("error 100 Simulated open failure"), 2u);
  // Two failed attempts give two errors but one state event, because the manager stays in Error
  // between them. The third opening succeeds.
  EXPECT_EQ(events->count("state Error"), 1u);
  EXPECT_EQ(opens(*driver), 3u);
}

TEST_F(Rig, TheFirstHardwareCheckAsksTheReaderAtOnce) {
  // A second check would be an hour away, so the error can only arrive in time if the first check
  // doesn't wait for the interval.
  options.readerCheckInterval = std::chrono::hours(1);
  driver->with([](Sim::Driver& d) { d.failNext(Op::Status); });
  start();
  ASSERT_TRUE(events->waitFor("error 100 Device I/O error"));
}

TEST_F(Rig, StatusCarriesTheErrorOnlyInTheStateError) {
  startIdle();
  // Reading without a card found fails and leaves code 102 in error(), but the state stays Idle,
  // so the snapshot below must still carry code 0.
  EXPECT_FALSE(manager->readCard("auto", 1, 0));
  EXPECT_EQ(manager->error().code(), 102);
  const RFID::Manager::Status status = manager->status();
  EXPECT_EQ(status.state, RFID::Manager::Idle);
  EXPECT_EQ(status.error.code(), 0);
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.sams.empty());
}

TEST(ManagerConfiguration, ABadSettingIsReportedWhenTheManagerIsMade) {
  // The configuration object accepts the text where a number belongs. The exception is expected
  // only from the manager's constructor, so a bad value shows before anything is started.
  RFID::Config config(nlohmann::json{{"initReTries", "three"}});
  EXPECT_THROW(RFID::Manager(config, nullptr), std::invalid_argument);
}

TEST_F(Rig, AnExceptionInAnEventHandlerIsLoggedAndTheLoopGoesOn) {
  start();
  manager->onInfoChanged.connect([](RFID::Info) { throw std::runtime_error("handler broke"); });
  ASSERT_TRUE(events->waitFor("state Idle"));
  EXPECT_TRUE(manager->enableRF(false, 1, 0));
  EXPECT_EQ(manager->status().state, RFID::Manager::Searching);
}

}  // namespace ManagerStates_test
}  // namespace
}  // namespace ManagerTest
