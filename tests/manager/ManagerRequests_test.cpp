// Requests to the card manager from other threads: the answer each state gives, each thread's
// own error, the full queue, requests that cannot be served, card and SAM requests.
// ctest-labels: requests

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/manager/ManagerRig.h"
#include "tests/support/PreparedModels.h"

namespace ManagerTest {
namespace {
namespace ManagerRequests_test {

using Op = Sim::Driver::Op;

// The UID of the card placeDesfire() puts in the field. The write cases compare against it, so it
// has to follow the prepared model.
const std::string DesfireUid = "04522C926B1D80";

struct Requests : Rig {
  Requests() {
    // Ties the application of the prepared card to a layout name; this is how "auto" arrives at
    // OrvoDESv2 in the tests below.
    config.setDesfireCardTemplates({{int(TestSupport::Prepared::kAid), "OrvoDESv2"}});
    options.idlePeriods[RFID::Manager::Initializing] = 5;
  }

  void placeDesfire() {
    driver->with([](Sim::Driver& d) {
      d.placeCard(std::make_shared<Sim::DesfireCard>(TestSupport::Prepared::desfire(Sim::Bytes(8, 0x5A))));
    });
  }
  // Idle, then Searching with a DESFire card found.
  void startWithCard() {
    startIdle();
    ASSERT_TRUE(manager->enableRF(false, 1, 0));
    placeDesfire();
    ASSERT_TRUE(events->waitFor("state CardFound"));
  }

  // Has to be declared before the layouts, which take it in their initialiser. Both layouts share
  // it, so its counters and planned failures apply to whichever of them is in use.
  std::shared_ptr<LayoutScript> script = std::make_shared<LayoutScript>();
  RegisteredLayouts layouts{{"OrvoDESv2", "OrvoLUC"}, script};
};

// One request kind and what it answered: the code of its result and of error() on its thread.
using Request = std::function<bool(RFID::Manager&)>;

// Four threads call this at once. The static map is built once under the language's own guard and
// is only read afterwards, so it needs no lock.
const std::map<std::string, Request>& requestKinds() {
  static const std::map<std::string, Request> kinds{
      {"read", [](RFID::Manager& m) { return m.readCard("auto", 1, 0) != nullptr; }},
      {"beep", [](RFID::Manager& m) { return m.beep(10, 2000, 10, 0); }},
      {"samCommand",
       [](RFID::Manager& m) {
         nlohmann::json result = "untouched";
         const bool done = m.samCommand(7, 0, "enable", nullptr, result);
         return done || result != "untouched" ? done : false;
       }},
      {"enableSam", [](RFID::Manager& m) { return m.enableSam(7); }},
  };
  return kinds;
}

// What each request answers in one state.
struct StateCase {
  std::string name;
  std::function<void(Requests&)> reach;
  // The expected code by request kind, 0 standing for success. Each kind in requestKinds() needs
  // an entry, because a missing one makes at() throw inside a thread and ends the whole program.
  std::map<std::string, int> codes;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class InEveryState : public Requests, public testing::WithParamInterface<StateCase> {};

TEST_P(InEveryState, FourThreadsAtOnceEachGetTheStatesAnswerAndTheirOwnError) {
  const StateCase c = GetParam();
  c.reach(*this);
  // A failed ASSERT inside reach() leaves that function only, so the test has to stop itself here
  // when the state was not reached.
  if (HasFatalFailure()) return;
  std::vector<std::string> names;
  for (const auto& [name, request] : requestKinds()) names.push_back(name);
  // Each thread makes every kind of request, starting at another one, so the threads'
  // errors differ at every moment.
  std::vector<std::vector<std::string>> mismatches(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Three rounds of the four kinds, twelve requests a thread. The map sorts them as beep,
      // enableSam, read, samCommand, so thread 0 starts with beep while thread 2 starts with read.
      for (size_t i = 0; i < names.size() * 3; ++i) {
        const std::string& name = names[(t + i) % names.size()];
        const int expected = c.codes.at(name);
        const bool done = requestKinds().at(name)(*manager);
        // The error is asked for on the thread that made the request, before its next one. If
        // threads shared one error, another thread's code would turn up here as a mismatch.
        const int code = done ? 0 : manager->error().code();
        if (done != (expected == 0) || code != expected)
          mismatches[t].push_back(name + " gave " + std::to_string(code));
      }
    });
  // Each thread writes to its own list without a lock; the lists may be read only after the join.
  for (std::thread& thread : threads) thread.join();
  // The streamed part is evaluated only when the check fails, so the first element is not touched
  // in an empty list.
  for (size_t t = 0; t < 4; ++t) EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t][0];
}

// Slot 7 holds no SAM, so enableSam answers 301 in each state but CardFound, where the card in
// process is named first with 103. samCommand looks at the reader first: 101 while it is not
// initialised. A read tells Idle (102) from Searching without a card (200).
INSTANTIATE_TEST_SUITE_P(
    States, InEveryState,
    testing::Values(
        StateCase{"Initializing",
                  [](Requests& r) {
                    r.config.setSamEnabled(true);
                    r.config.setInitReTries(-1);
                    r.start();
                    ASSERT_EQ(r.manager->status().state, RFID::Manager::Initializing);
                  },
                  {{"read", 101}, {"beep", 101}, {"samCommand", 101}, {"enableSam", 301}}},
        StateCase{"Idle", [](Requests& r) { r.startIdle(); },
                  {{"read", 102}, {"beep", 0}, {"samCommand", 301}, {"enableSam", 301}}},
        StateCase{"Searching",
                  [](Requests& r) {
                    r.startIdle();
                    ASSERT_TRUE(r.manager->enableRF(false, 1, 0));
                  },
                  {{"read", 200}, {"beep", 0}, {"samCommand", 301}, {"enableSam", 301}}},
        StateCase{"CardFound", [](Requests& r) { r.startWithCard(); },
                  {{"read", 0}, {"beep", 0}, {"samCommand", 103}, {"enableSam", 103}}},
        StateCase{"Error",
                  [](Requests& r) {
                    // Far more failures than there can be attempts during the test, so the reader
                    // stays closed and the state remains Error.
                    r.driver->with([](Sim::Driver& d) { d.failNext(Op::Open, 100000); });
                    r.start();
                    ASSERT_TRUE(r.events->waitFor("state Error"));
                  },
                  {{"read", 101}, {"beep", 101}, {"samCommand", 101}, {"enableSam", 301}}}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// The field requests answer 101 here like the others, while the SAM requests answer 301 in the
// same state.
TEST_F(Requests, TheFieldCannotBeSwitchedWhileInitialisingOrInError) {
  driver->with([](Sim::Driver& d) { d.failNext(Op::Open, 100000); });
  start();
  ASSERT_TRUE(events->waitFor("state Error"));
  EXPECT_FALSE(manager->enableRF(true, 1, 0));
  EXPECT_EQ(manager->error().code(), 101);
  EXPECT_FALSE(manager->disableRF());
  EXPECT_EQ(manager->error().code(), 101);
  EXPECT_EQ(manager->error().what(), "Device not initialized");
  // No SAM manager before the reader ever opened.
  EXPECT_FALSE(manager->unlockSam(0, nullptr));
  EXPECT_EQ(manager->error().code(), 301);
  EXPECT_EQ(manager->error().what(), "SAM in requested slot, is not initialized");
  EXPECT_FALSE(manager->disableSam(0));
  EXPECT_EQ(manager->error().code(), 301);
}

TEST_F(Requests, UpdatingHoldsRequestsUntilThePassEndsAndServesThemInTheStateItLeft) {
  driver->with([](Sim::Driver& d) {
    Sim::Driver::Info info;
    // This maker takes .mfh files, and version 2.0.0 in the name below differs from firmware
    // 1.0.0, so the pass does call the updater.
    info.manufacturer = "T21xx";
    info.firmware = "1.0.0";
    d.setInfo(info);
  });
  TestSupport::writeFile(dir.path() / "firmware" / "fw.2.0.0.P.mfh", "image");
  std::promise<void> release;
  // A shared future, because the updater is stored as a std::function and its captures must be
  // copyable.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  driver->with([&](Sim::Driver& d) {
    d.setFirmwareUpdater([&entered, released](const std::string&, bool&, const NFC::Driver::Progress&) {
      // A promise can be set once, so a second update would throw here; the test relies on the
      // single file.
      entered.set_value();
      released.wait();
      return true;
    });
  });
  start();
  // From here on the manager's thread is known to be inside the update, so the beep below cannot
  // slip in before it.
  entered.get_future().wait();
  auto beep = std::async(std::launch::async, [&] { return manager->beep(10, 2000, 10, 0); });
  // Still unanswered after 20 ms: the request is held and not refused. It is sent from another
  // thread because this one has to give the release.
  EXPECT_EQ(beep.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(beep.get());
  EXPECT_EQ(manager->status().state, RFID::Manager::Idle);
}

// Holds the manager's thread inside an event handler until released. Its handler goes with
// it (released first, so a test that failed midway leaves no thread held).
struct HeldWorker {
  // The handler runs on the manager's thread when the next card is found. Connect it before
  // placing that card, and let one holder see one card only: a second would set the promise twice.
  explicit HeldWorker(RFID::Manager& manager) : m_manager(manager) {
    m_handler = manager.onCardFound.connect([this](std::shared_ptr<NFC::Tag>) {
      held.set_value();
      m_released.wait();
    });
  }
  ~HeldWorker() {
    // Setting the promise again after release() would throw, and an exception leaving a destructor
    // ends the program.
    if (!m_releasedByTest) m_release.set_value();
    m_manager.onCardFound.disconnect(m_handler);
  }
  void release() {
    m_releasedByTest = true;
    m_release.set_value();
  }

  std::promise<void> held;

 private:
  RFID::Manager& m_manager;
  std::promise<void> m_release;
  // Built from the promise above it, so the two must keep this order.
  std::shared_future<void> m_released = m_release.get_future().share();
  bool m_releasedByTest = false;
  int m_handler = 0;
};

TEST_F(Requests, TheHundredAndFirstQueuedMessageIsRefusedAtOnce) {
  startIdle();
  HeldWorker worker(*manager);
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  placeDesfire();
  // The queue is empty at this point: enableRF has been answered and the thread is held in the
  // handler. The hundred messages below therefore count from zero.
  worker.held.get_future().wait();
  // beepOK() does not wait for its beep; a request that did would hang here, as nobody serves the
  // queue.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(manager->beepOK());
  // Taken while the thread is still held, so none of the hundred beeps is in it yet.
  const auto before = driver->with([](Sim::Driver& d) { return d.beeps(); });
  EXPECT_FALSE(manager->setLed(4));
  EXPECT_EQ(manager->error().code(), 104);
  EXPECT_EQ(manager->error().what(), "Command timeout");
  worker.release();
  // The hundred queued beeps are all carried out.
  ASSERT_TRUE(TestSupport::eventually(
      [&] { return driver->with([](Sim::Driver& d) { return d.beeps(); }) == before + 100; }));
}

TEST_F(Requests, ARequestStillQueuedWhenTheLoopStopsFailsAtOnce) {
  startIdle();
  HeldWorker worker(*manager);
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  placeDesfire();
  worker.held.get_future().wait();
  // Has to return although the manager's thread is still held; if it waited for the loop to end,
  // the release below would not be reached.
  manager->stop();
  auto read = std::async(std::launch::async, [&] {
    // The error belongs to the thread that made the request, so it is read in here and handed back
    // with the result.
    const bool done = manager->readCard("auto", 1, 0) != nullptr;
    return std::make_pair(done, manager->error().code());
  });
  // The request is waiting and not refused outright. Once released, the loop ends without serving
  // it and it gets 104, though a card lies in the field.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  worker.release();
  const auto [done, code] = read.get();
  EXPECT_FALSE(done);
  EXPECT_EQ(code, 104);
}

TEST_F(Requests, ARequestFromAnEventHandlerFailsAtOnceInsteadOfWaitingForItself) {
  startIdle();
  std::promise<std::pair<bool, int>> answer;
  // The handler occupies the very thread that would have to serve the beep, so waiting for an
  // answer would last for ever. The manager has to notice this and answer 104.
  const int handler = manager->onCardFound.connect([&](std::shared_ptr<NFC::Tag>) {
    const bool done = manager->beep(10, 2000, 10, 0);
    answer.set_value({done, manager->error().code()});
  });
  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  placeDesfire();
  const auto [done, code] = answer.get_future().get();
  manager->onCardFound.disconnect(handler);  // the answer it gives goes with this test
  EXPECT_FALSE(done);
  EXPECT_EQ(code, 104);
}

// start() is not called, so no loop exists to serve anything. Requests with an answer fail with
// 104 at once, while the short beeps report success because they promise no result.
TEST(ManagerNotRunning, RequestsFailAtOnceAndTheShortBeepsStillSucceed) {
  RFID::Config config;
  RFID::ManagerOptions options;
  options.driver = std::make_shared<LockedDriver>();
  RFID::Manager manager(config, nullptr, options);
  EXPECT_FALSE(manager.enableRF(true, 1, 0));
  EXPECT_EQ(manager.error().code(), 104);
  EXPECT_FALSE(manager.readCard("auto", 1, 0));
  EXPECT_TRUE(manager.beepOK());
  EXPECT_TRUE(manager.beepError());
  EXPECT_EQ(manager.status().state, RFID::Manager::Initializing);
}

TEST_F(Requests, AHandlerThatThrowsAnswersTheInternalErrorAndTheLoopGoesOn) {
  startWithCard();
  script->throwOnRead = true;
  EXPECT_FALSE(manager->readCard("auto", 1, 0));
  EXPECT_EQ(manager->error().code(), 900);
  // The flag stays set until cleared, unlike failReads and failWrites, which count down the
  // failures they still have to give.
  script->throwOnRead = false;
  EXPECT_TRUE(manager->readCard("auto", 1, 0));
}

// The layout is made once when the card is found. An empty name, "auto" and the name of the
// current layout reuse it, so the count stays at 1; naming OrvoLUC makes a second one, which later
// "auto" requests then use.
TEST_F(Requests, TheTemplateNameChoosesTheLayoutForThisAndLaterRequests) {
  startWithCard();
  ASSERT_EQ(script->made, 1);
  EXPECT_EQ(manager->readCard("", 1, 0)->name(), "OrvoDESv2");
  EXPECT_EQ(manager->readCard("auto", 1, 0)->name(), "OrvoDESv2");
  EXPECT_EQ(manager->readCard("OrvoDESv2", 1, 0)->name(), "OrvoDESv2");
  EXPECT_EQ(script->made, 1);
  EXPECT_EQ(manager->readCard("OrvoLUC", 1, 0)->name(), "OrvoLUC");
  EXPECT_EQ(manager->readCard("auto", 1, 0)->name(), "OrvoLUC");
  EXPECT_EQ(script->made, 2);
  EXPECT_FALSE(manager->readCard("OrvoDESv3", 1, 0));
  EXPECT_EQ(manager->error().code(), 201);
  EXPECT_EQ(manager->error().what(), "Unknown card template: OrvoDESv3");
}

// One request naming a template that is unknown, or one that does not fit the card, stopped
// card service for the card in the field: the failed choice became the current reader, and
// every later "auto" request failed with it. Such a request fails alone; "auto" goes on with
// the layout chosen from the card.
TEST_F(Requests, ATemplateThatIsUnknownOrDoesNotFitTheCardFailsItsRequestAlone) {
  startWithCard();
  LinuxLib::VariantMap data;
  data["balance"] = 5;
  const std::vector<std::pair<std::string, std::function<bool()>>> failing = {
      {"unknown template", [&] { return manager->readCard("Nope", 1, 0) != nullptr; }},
      {"read",
       [&] {
         // One failure only, so it is used up by this request and the "auto" read that follows can
         // succeed.
         script->failReads = 1;
         return manager->readCard("OrvoLUC", 1, 0) != nullptr;
       }},
      {"write",
       [&] {
         script->failWrites = 1;
         return manager->writeCard(data, "OrvoLUC", "") != nullptr;
       }},
      {"create with data",
       [&] {
         // The layout's create goes through and the write after it fails, so this case covers a
         // failure in the second half of one request.
         script->failWrites = 1;
         return manager->createCard("OrvoLUC", false, data) != nullptr;
       }},
  };
  for (const auto& [what, request] : failing) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(request());
    EXPECT_EQ(manager->error().code(), what == "unknown template" ? 201 : 202);
    const auto card = manager->readCard("auto", 1, 0);
    ASSERT_TRUE(card) << manager->error().what();
    // Still the layout chosen from the card; OrvoLUC, named by three of the failing requests, has
    // not taken its place.
    EXPECT_EQ(card->name(), "OrvoDESv2");
  }
  // A named layout that served the card is the current one, as before.
  EXPECT_TRUE(manager->readCard("OrvoLUC", 1, 0));
  EXPECT_EQ(manager->writeCard(data, "auto", "")->name(), "OrvoLUC");
}

TEST_F(Requests, ACreatedCardIsReturnedAsCreatedOrAsWrittenWithData) {
  startWithCard();
  // The second argument comes back as "prePerso" in the card's data. With no data to write, the
  // layout's write is not called.
  const auto created = manager->createCard("auto", true, {});
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->data().get("prePerso").toBool());
  EXPECT_EQ(script->writes, 0);
  LinuxLib::VariantMap data;
  data["balance"] = 150;
  const auto written = manager->createCard("auto", false, data);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data(), data);
  EXPECT_EQ(script->creates, 2);
  EXPECT_EQ(script->writes, 1);
  // Here the create itself succeeds, so the error text names the write as the step that failed.
  script->failWrites = 1;
  EXPECT_FALSE(manager->createCard("auto", false, data));
  EXPECT_EQ(manager->error().code(), 202);
  EXPECT_EQ(manager->error().what(), "write: simulated failure");
}

// A create with data ran the layout's create, then a write that refused the data: the card was
// made new for a request that failed. Data the layout cannot take are refused first, by name.
TEST_F(Requests, ACreateWhoseDataTheLayoutCannotTakeIsRefusedBeforeTheCardIsMade) {
  startWithCard();
  LinuxLib::VariantMap data;
  data["balance"] = 150;
  // The one key that does not fit is enough to refuse the whole map, although "balance" is
  // accepted elsewhere.
  data["bogusField"] = 1;
  EXPECT_FALSE(manager->createCard("auto", false, data));
  EXPECT_EQ(manager->error().code(), 202);
  EXPECT_EQ(manager->error().what(),
            "create: bogusField: no such key in OrvoDESv2 card data; the card was not changed");
  // The script's counters show that neither step reached the layout; the error text alone would
  // not prove that.
  EXPECT_EQ(script->creates, 0);
  EXPECT_EQ(script->writes, 0);
  // A write naming it fails alike, and the layout's write never runs.
  EXPECT_FALSE(manager->writeCard(data, "auto", ""));
  EXPECT_EQ(manager->error().what(),
            "write: bogusField: no such key in OrvoDESv2 card data; nothing was written");
  EXPECT_EQ(script->writes, 0);
}

// A write naming a UID: compared with the active card's, or without one with the card in
// the field's; never written on a mismatch.
struct UidCase {
  std::string name;
  // Whether a read makes the card the active one first. Without it the UID has to be compared with
  // that of the card in the field.
  bool readFirst;
  std::string uid;
  int code;
};

void PrintTo(const UidCase& c, std::ostream* os) { *os << c.name; }

class WriteUid : public Requests, public testing::WithParamInterface<UidCase> {};

TEST_P(WriteUid, IsComparedWithTheCardPresent) {
  const UidCase c = GetParam();
  startWithCard();
  if (c.readFirst) {
    ASSERT_TRUE(manager->readCard("auto", 1, 0));
  }
  // Puts the LEDs out first, so that mask 3 afterwards can only come from the successful write;
  // after a refusal the mask must still be 0.
  driver->with([](Sim::Driver& d) { d.setLEDs(0); });
  LinuxLib::VariantMap data;
  data["balance"] = 7;
  const auto card = manager->writeCard(data, "auto", c.uid);
  EXPECT_EQ(manager->error().code(), c.code);
  EXPECT_EQ(card != nullptr, c.code == 0);
  EXPECT_EQ(script->writes, c.code == 0 ? 1 : 0);
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.leds(); }), c.code == 0 ? 3 : 0);
  if (c.code) {
    EXPECT_EQ(manager->error().what(), "Requested to write card with different UID");
  }
}

// A mismatch gives 200 with or without an active card, and an empty UID switches the comparison
// off.
INSTANTIATE_TEST_SUITE_P(Cases, WriteUid,
                         testing::Values(UidCase{"NoUid", true, "", 0}, UidCase{"SameUid", true, DesfireUid, 0},
                                         UidCase{"OtherUid", true, "04000000000000", 200},
                                         UidCase{"NoActiveCardSameUid", false, DesfireUid, 0},
                                         UidCase{"NoActiveCardOtherUid", false, "04000000000000", 200}),
                         [](const testing::TestParamInfo<UidCase>& info) { return info.param.name; });

// A reader whose LED command raises once armed: a failure after the card changed.
class LedsThatRaise : public LockedDriver {
 public:
  // Called on the manager's thread but armed from the test's, hence the atomic flag.
  bool setLEDs(uint8_t mask) override {
    if (raise) throw std::runtime_error("LED line lost");
    return LockedDriver::setLEDs(mask);
  }
  std::atomic<bool> raise{false};
};

// Once the layout has changed the card, the request is answered with the card: what the
// manager does after it (the LEDs, the reader kept for the next request) is logged when it
// fails, never made the answer. A write answered as failed (900) is written again by its host:
// a debit twice.
TEST_F(Requests, AWriteThatChangedTheCardIsAnsweredWithItWhateverFollowsIt) {
  const auto leds = std::make_shared<LedsThatRaise>();
  use(leds);
  startWithCard();
  // Armed only now, so LED commands given during the start and the search still work and the
  // failure falls after the write.
  leds->raise = true;
  LinuxLib::VariantMap data;
  data["balance"] = 7;
  const auto written = manager->writeCard(data, "auto", "");
  ASSERT_TRUE(written) << manager->error().code() << " " << manager->error().what();
  EXPECT_EQ(written->data(), data);
  // One write, and its card returned: the LED failure neither repeats it nor hides it.
  EXPECT_EQ(script->writes, 1);
  leds->raise = false;
  EXPECT_EQ(manager->readCard("auto", 1, 0)->name(), "OrvoDESv2") << "the reader kept serves the next request";
}

// failNext() without a count fails a single call, so the same LED request succeeds when it is made
// again. The refusal is an error of that request and leaves the manager usable.
TEST_F(Requests, ABeepOrLedMaskTheReaderRefusesIsTheDeviceErrorWithTheReadersText) {
  startIdle();
  driver->with([](Sim::Driver& d) { d.failNext(Op::Beep); });
  EXPECT_FALSE(manager->beep(10, 2000, 10, 0));
  EXPECT_EQ(manager->error().code(), 100);
  driver->with([](Sim::Driver& d) { d.failNext(Op::SetLEDs); });
  EXPECT_FALSE(manager->setLed(2));
  EXPECT_EQ(manager->error().code(), 100);
  EXPECT_TRUE(manager->setLed(2));
  EXPECT_EQ(driver->with([](Sim::Driver& d) { return d.leds(); }), 2);
}

struct SamRequests : Requests {
  // The SAM has to be enabled and in its slot before the start, as the tests use it as soon as the
  // manager is Idle.
  SamRequests() {
    config.setSamEnabled(true);
    driver->with([](Sim::Driver& d) { d.insertSam(1, std::make_shared<Sim::QjSam>()); });
  }
};

TEST_F(SamRequests, ASamCommandRunsInIdleAndIsRefusedWhileACardIsProcessed) {
  startIdle();
  nlohmann::json result = "untouched";
  ASSERT_TRUE(manager->samCommand(1, 0, "disable", nullptr, result)) << manager->error().what();
  EXPECT_NE(result, "untouched");
  ASSERT_TRUE(events->waitFor("samchanged 1"));

  ASSERT_TRUE(manager->enableRF(false, 1, 0));
  placeDesfire();
  ASSERT_TRUE(events->waitFor("state CardFound"));
  // Reset after the successful command above, so that the unchanged text shows the refused one
  // wrote nothing.
  result = "untouched";
  EXPECT_FALSE(manager->samCommand(1, 0, "enable", nullptr, result));
  EXPECT_EQ(manager->error().code(), 103);
  EXPECT_EQ(manager->error().what(), "Cannot execute SAM command while processing card");
  EXPECT_EQ(result, "untouched");
  EXPECT_FALSE(manager->enableSam(1));
  EXPECT_EQ(manager->error().what(), "Cannot change SAM status while processing card");
}

TEST_F(SamRequests, EnablingASamReportsTheChangeThenTheUnchangedState) {
  startIdle();
  // Drops the events of the start, so the exact list below holds just what the disabling brought.
  events->clear();
  ASSERT_TRUE(manager->disableSam(1));
  EXPECT_EQ(events->events(), (std::vector<std::string>{"samchanged 1", "state Idle"}));
  // The list holds the SAMs present, not the slots: the single SAM in slot 1 is at position 0.
  EXPECT_FALSE(manager->status().sams.at(0)->info().enabled);
  ASSERT_TRUE(manager->enableSam(1));
  EXPECT_TRUE(manager->sams().at(0)->info().enabled);
}

// An AV2 locked by its lock/unlock key, entry 2, AES-128 filled with 0x5A, version 0.
std::shared_ptr<Sim::MifareSam> lockedAv2() {
  // 48 bytes are three AES-128 keys of 16 bytes, one for each of the versions 0, 1 and 2.
  const auto host = Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host,
                                               std::vector<uint8_t>(48, 0x11), {0, 1, 2});
  const auto unlock = Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host,
                                                 std::vector<uint8_t>(48, 0x5A), {0, 1, 2},
                                                 Sim::SamKeyEntry::SetLockUnlockKey);
  auto sam = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  sam->personalise({{0, host}, {2, unlock}}, "TMPL", true);
  return sam;
}

// A locked SAM does not keep the manager from reaching Idle; it is listed as not unlocked and
// waits for its key.
TEST_F(Requests, ALockedSamIsUnlockedWithItsKeyAndAWrongKeyIsTheSamsRefusal) {
  config.setSamEnabled(true);
  driver->with([](Sim::Driver& d) { d.insertSam(0, lockedAv2()); });
  startIdle();
  ASSERT_EQ(manager->sams().size(), 1u);
  ASSERT_FALSE(manager->sams()[0]->info().unlocked);
  EXPECT_FALSE(manager->unlockSam(0, std::make_shared<RFID::Key>(2, 0, std::vector<uint8_t>(16, 0x33))));
  // The exact code is left open. It must be neither success, nor 104 for an unserved request, nor
  // 301 for an empty slot, so the refusal has to come from the SAM itself.
  const int refused = manager->error().code();
  EXPECT_NE(refused, 0);
  EXPECT_NE(refused, 104);
  EXPECT_NE(refused, 301);
  EXPECT_FALSE(manager->sams()[0]->info().unlocked);
  // Entry 2, version 0, as lockedAv2() set it. The failed try before it must not spoil this one.
  EXPECT_TRUE(manager->unlockSam(0, std::make_shared<RFID::Key>(2, 0, std::vector<uint8_t>(16, 0x5A))))
      << manager->error().what();
  EXPECT_TRUE(manager->sams()[0]->info().unlocked);
  // The key is right but slot 1 is empty, so the slot decides the answer.
  EXPECT_FALSE(manager->unlockSam(1, std::make_shared<RFID::Key>(2, 0, std::vector<uint8_t>(16, 0x5A))));
  EXPECT_EQ(manager->error().code(), 301);
}

}  // namespace ManagerRequests_test
}  // namespace
}  // namespace ManagerTest
