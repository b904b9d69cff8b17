#pragma once
// A card manager on the in-process driver, working in a scratch directory (SAM statuses, key
// cache, firmware directory), with every signal it emits recorded in order with its payload.
// Tests wait for recorded events, never for time to pass.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Korvel/Manager/Manager.h"
#include "core/String.h"
#include "tests/readers/TestLayout.h"
#include "tests/support/LockedDriver.h"
#include "tests/support/TestSupport.h"

namespace ManagerTest {

using TestSupport::LockedDriver;

inline std::string stateName(RFID::Manager::State state) {
  static const char* const names[] = {"Initializing", "Idle", "Searching", "CardFound", "Updating", "Error"};
  return names[state];
}

// Every signal of a manager as text: "state Idle", "found 04A1B2", "removed 04A1B2",
// "autoread <template> <code>", "error <code> <what>", "info <manufacturer>/<model>",
// "samfound <slot>", "samremoved <slot>", "samchanged <slot>", "progress <p> <m> <s>", "reset".
class EventLog {
 public:
  explicit EventLog(RFID::Manager& manager) {
    manager.onStateChanged.connect([this](RFID::Manager::State s) { add("state " + stateName(s)); });
    manager.onInfoChanged.connect(
        [this](RFID::Info i) { add("info " + i.manufacturer() + "/" + i.model()); });
    manager.onError.connect(
        [this](RFID::Error e) { add("error " + std::to_string(e.code()) + " " + e.what()); });
    manager.onCardFound.connect([this](std::shared_ptr<NFC::Tag> t) { add("found " + uid(t)); });
    manager.onCardRemoved.connect([this](std::shared_ptr<NFC::Tag> t) { add("removed " + uid(t)); });
    manager.onCardAutoRead.connect(
        [this](std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error) {
          std::lock_guard lock(m_lock);
          m_cards.push_back(card);
          m_cardErrors.push_back(error);
          addLocked("autoread " + (card ? card->name() : "<none>") + " " +
                    (error ? std::to_string(error->code()) : "<none>"));
        });
    manager.onSamFound.connect(
        [this](const RFID::SAM::Info& i) { add("samfound " + std::to_string(i.slot)); });
    manager.onSamRemoved.connect(
        [this](const RFID::SAM::Info& i) { add("samremoved " + std::to_string(i.slot)); });
    manager.onSamChanged.connect(
        [this](const RFID::SAM::Info& i) { add("samchanged " + std::to_string(i.slot)); });
    manager.onUpdateProgress.connect([this](int p, int m, int s) {
      add("progress " + std::to_string(p) + " " + std::to_string(m) + " " + std::to_string(s));
    });
    manager.onReaderResetRequired.connect([this] { add("reset"); });
  }

  // Waits until `event` has been recorded `times` times in all.
  bool waitFor(const std::string& event, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return countLocked(event) >= times; });
  }
  // Waits until an event starting with `prefix` has been recorded `times` times in all.
  bool waitForPrefix(const std::string& prefix, size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(), [&](const std::string& e) {
               return e.rfind(prefix, 0) == 0;
             })) >= times;
    });
  }
  // Waits until `n` events have been recorded in all.
  bool waitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= n; });
  }
  size_t count(const std::string& event) {
    std::lock_guard lock(m_lock);
    return countLocked(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  // The events after the last `clear`.
  void clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
    m_cards.clear();
    m_cardErrors.clear();
  }
  std::shared_ptr<RFID::Card> autoReadCard(size_t i) {
    std::lock_guard lock(m_lock);
    return m_cards.at(i);
  }
  std::shared_ptr<RFID::Error> autoReadError(size_t i) {
    std::lock_guard lock(m_lock);
    return m_cardErrors.at(i);
  }

  static std::string uid(const std::shared_ptr<NFC::Tag>& tag) {
    return tag ? LinuxLib::String::toHex(tag->uid()) : "<none>";
  }

 private:
  void add(const std::string& event) {
    std::lock_guard lock(m_lock);
    addLocked(event);
  }
  void addLocked(const std::string& event) {
    m_events.push_back(event);
    m_changed.notify_all();
  }
  size_t countLocked(const std::string& event) const {
    return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::vector<std::shared_ptr<RFID::Card>> m_cards;
  std::vector<std::shared_ptr<RFID::Error>> m_cardErrors;
};

// How often the manager has opened the reader.
inline size_t opens(LockedDriver& driver) {
  return driver.with([](Sim::Driver& d) { return d.callCount(Sim::Driver::Op::Open); });
}

// The manager, its driver and its directory. Call start() after adjusting config, options
// and the driver.
struct Rig : testing::Test {
  Rig() {
    config.setDevice("sim");
    config.setSamEnabled(false);
    config.setSamServer({});
    config.setFirmwarePath((dir.path() / "firmware").string());
    config.setSamKeyStorePath((dir.path() / "keystore").string());
    std::filesystem::create_directories(dir.path() / "firmware");
    options.driver = driver;
    options.readerCheckInterval = std::chrono::hours(1);
    options.samCheckInterval = std::chrono::milliseconds(0);
    options.searchPace = std::chrono::milliseconds(2);
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    options.wait = [this](std::chrono::milliseconds wait) {
      std::lock_guard lock(waitLock);
      waits.push_back(wait);
    };
    describe(*driver);
  }
  // The manager stops before anything its thread may use goes: gtest tears down while the
  // fixture's members, a derived fixture's included, are all still there.
  void TearDown() override { stopManager(); }
  ~Rig() override { stopManager(); }

  // Drives the manager through `other` instead (before start()).
  void use(std::shared_ptr<LockedDriver> other) {
    driver = std::move(other);
    options.driver = driver;
    describe(*driver);
  }
  static void describe(LockedDriver& reader) {
    reader.with([](Sim::Driver& d) {
      Sim::Driver::Info info;
      info.manufacturer = "Sim";
      info.model = "Model";
      info.firmware = "1.0.0";
      d.setInfo(info);
    });
  }

  RFID::Manager& start() {
    manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    events = std::make_unique<EventLog>(*manager);
    manager->runAsync();
    return *manager;
  }

  // Starts and waits for the end of the first initialisation (the device information).
  RFID::Manager& startIdle() {
    start();
    EXPECT_TRUE(events->waitForPrefix("info "));
    return *manager;
  }

  // Stops the manager and waits for its thread; from then on withManager calls nothing.
  void stopManager() {
    std::unique_ptr<RFID::Manager> stopping;
    {
      std::lock_guard lock(managerUse);
      stopping = std::move(manager);
    }
    stopping.reset();
  }
  // For hooks on the manager's own thread (driver hooks, signal handlers) that ask the manager
  // for more: they reach it through this, never through `manager`, which the rig resets as it
  // stops. `call` must not wait for the manager's thread.
  void withManager(const std::function<void(RFID::Manager&)>& call) {
    std::lock_guard lock(managerUse);
    if (manager) call(*manager);
  }

  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(waitLock);
    return waits;
  }

  TestSupport::TempDir dir;
  std::shared_ptr<LockedDriver> driver = std::make_shared<LockedDriver>();
  RFID::Config config;
  RFID::ManagerOptions options;
  std::mutex managerUse;  // held while a hook uses the manager, and as the rig stops it
  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<EventLog> events;
  std::mutex waitLock;
  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace ManagerTest
