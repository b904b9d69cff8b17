// End to end: the card manager on the real Elatec driver, opening the pseudo terminal of a
// running tessan-readersim with a DESFire card and a SAM: the card found and read at once,
// taken away, and the device lost and found again.
// ctest-labels: manager

#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Korvel/Manager/Manager.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Readers/DESFireCardReader.h"
#include "core/String.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TestSupport.h"

namespace {
namespace manager_elatec_test {

namespace Prepared = TestSupport::Prepared;
using std::chrono::milliseconds;

// A layout that lists the card's applications: real DESFire traffic, no keys needed.
class ApplicationList : public RFID::DESFireCardReader {
 public:
  ApplicationList(std::shared_ptr<NFC::Tag> tag, std::shared_ptr<NFC::SAM> sam)
      : DESFireCardReader("OrvoDESv2", std::move(tag), std::move(sam)) {}

  std::shared_ptr<RFID::Card> read(unsigned, unsigned) override {
    std::vector<unsigned> aids;
    if (!getApplicationIds(aids)) return nullptr;
    auto card = RFID::Card::make(m_tag, name());
    card->data()["applications/_size"] = static_cast<unsigned>(aids.size());
    for (size_t i = 0; i < aids.size(); ++i)
      card->data()["applications/" + std::to_string(i)] = LinuxLib::String::format("%06X", aids[i]);
    m_activeCard = card;
    return card->clone();
  }

 protected:
  std::shared_ptr<RFID::Card> createChecked(bool, const LinuxLib::VariantMap&) override { return nullptr; }
  std::shared_ptr<RFID::Card> writeChecked(const LinuxLib::VariantMap&) override { return nullptr; }
  RFID::DataKeys dataKeys() const override { return {}; }
};

// The manager's events as text, waited for in order of arrival. Made before the manager it
// watches, which emits into it until its thread ends.
class Events {
 public:
  void watch(RFID::Manager& manager) {
    manager.onStateChanged.connect([this](RFID::Manager::State s) { add("state " + std::to_string(int(s))); });
    manager.onError.connect([this](RFID::Error e) { add("error " + std::to_string(e.code()) + " " + e.what()); });
    manager.onCardFound.connect([this](std::shared_ptr<NFC::Tag> t) { add("found " + LinuxLib::String::toHex(t->uid())); });
    manager.onCardRemoved.connect([this](std::shared_ptr<NFC::Tag>) { add("removed"); });
    manager.onInfoChanged.connect([this](RFID::Info i) { add("info " + i.manufacturer()); });
    manager.onSamFound.connect([this](const RFID::SAM::Info& i) { add("samfound " + std::to_string(i.slot)); });
    manager.onCardAutoRead.connect([this](std::shared_ptr<RFID::Card> card, std::shared_ptr<RFID::Error> error) {
      std::lock_guard lock(m_lock);
      m_card = card;
      m_events.push_back("autoread " + card->name() + " " + std::to_string(error->code()));
      m_changed.notify_all();
    });
  }

  // Waits for `event` after the first `from` events; its position, or -1.
  int waitFor(const std::string& event, size_t from = 0, milliseconds limit = milliseconds(10000)) {
    std::unique_lock lock(m_lock);
    int position = -1;
    m_changed.wait_for(lock, limit, [&] {
      for (size_t i = from; i < m_events.size(); ++i)
        if (m_events[i] == event) return (position = int(i)) >= 0;
      return false;
    });
    return position;
  }
  size_t size() {
    std::lock_guard lock(m_lock);
    return m_events.size();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  std::shared_ptr<RFID::Card> card() {
    std::lock_guard lock(m_lock);
    return m_card;
  }

 private:
  void add(const std::string& event) {
    std::lock_guard lock(m_lock);
    m_events.push_back(event);
    m_changed.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
  std::shared_ptr<RFID::Card> m_card;
};

class ManagerOnElatec : public testing::Test {
 protected:
  ManagerOnElatec() {
    RFID::CardReaderFactory::registerTemplate(
        "OrvoDESv2", [](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams, unsigned) {
          return std::make_shared<ApplicationList>(tag, RFID::CardReaderFactory::firstSam(sams));
        });
  }
  ~ManagerOnElatec() override { RFID::CardReaderFactory::registerTemplate("OrvoDESv2", nullptr); }

  std::string save(const std::string& name, const Sim::Model& model) {
    const std::filesystem::path path = dir.path() / name;
    Sim::saveJsonFile(path, model.saveState());
    return path.string();
  }

  std::vector<std::string> simArguments(const std::string& link) {
    return {"elatec", "--framing", "18", "--card", save("desfire.json", Prepared::desfire(Sim::Bytes(16, 0x3C))),
            "--sam", save("qj.json", Sim::QjSam()), "--link", link};
  }
  RFID::Config config(const std::string& link) {
    RFID::Config config;
    config.setDevice(link);
    config.setSamServer({});
    config.setFirmwarePath(dir.path().string());
    config.setDesfireCardTemplates({{int(Prepared::kAid), "OrvoDESv2"}});
    return config;
  }
  RFID::ManagerOptions options() {
    RFID::ManagerOptions options;
    options.readerCheckInterval = milliseconds(500);
    options.idlePeriods[RFID::Manager::Error] = 200;
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    return options;
  }

  TestSupport::TempDir dir;
};

// The events among `events` from position `from` on that say the card came or went.
std::vector<std::string> tapEventsFrom(const std::vector<std::string>& events, size_t from) {
  std::vector<std::string> taps;
  for (size_t i = from; i < events.size(); ++i)
    if (events[i] == "removed" || events[i].rfind("found ", 0) == 0 || events[i].rfind("autoread ", 0) == 0)
      taps.push_back(events[i]);
  return taps;
}

TEST_F(ManagerOnElatec, ReadsACardAtOnceSeesItLeaveAndOutlivesTheDeviceGoingAway) {
  const std::string link = (dir.path() / "rfid").string();
  TestSupport::ReaderSimProcess sim(simArguments(link));
  Events events;
  RFID::Manager manager(config(link), nullptr, options());
  events.watch(manager);
  manager.runAsync();

  ASSERT_GE(events.waitFor("info TWN4"), 0) << manager.error().what();
  EXPECT_GE(events.waitFor("samfound 0"), 0);
  EXPECT_EQ(manager.info().path(), link);

  ASSERT_TRUE(manager.enableRF(true, 1, 0));
  const int read = events.waitFor("autoread OrvoDESv2 0");
  ASSERT_GE(read, 0);
  EXPECT_GE(events.waitFor("found 04522C926B1D80"), 0);
  const auto card = events.card();
  EXPECT_EQ(card->uidstr(), "04522C926B1D80");
  EXPECT_EQ(card->data().get("applications/0").toString(), "000001");

  EXPECT_EQ(sim.command("remove 0"), "ok");
  const int removed = events.waitFor("removed", read);
  ASSERT_GE(removed, 0);
  ASSERT_GE(events.waitFor("state 2", removed), 0);

  const size_t beforeUnplug = events.size();
  const auto unplugged = std::chrono::steady_clock::now();
  EXPECT_EQ(sim.command("unplug"), "ok");
  ASSERT_GE(events.waitFor("error 100 Device I/O error", beforeUnplug), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(5));
  EXPECT_GE(events.waitFor("state 5", beforeUnplug), 0);

  const size_t beforePlug = events.size();
  EXPECT_EQ(sim.command("plug").rfind("ok device: ", 0), 0u);
  ASSERT_GE(events.waitFor("info TWN4", beforePlug), 0);
  EXPECT_TRUE(manager.status().active);
}

// A reader stopped for longer than the driver waits for an answer (its process held with SIGSTOP)
// is not a card taken away: the card lying still is neither told removed nor found and read
// again; a card taken away during such a stall is told removed once the reader answers.
TEST_F(ManagerOnElatec, AReaderThatStallsIsNoCardTakenAway) {
  static constexpr std::string_view kSilent = "The reader did not answer the presence check";
  const std::string link = (dir.path() / "rfid").string();
  TestSupport::ReaderSimProcess sim(simArguments(link));
  Events events;
  RFID::Manager manager(config(link), nullptr, options());
  events.watch(manager);
  TestSupport::LogCapture log;
  manager.runAsync();
  ASSERT_GE(events.waitFor("info TWN4"), 0) << manager.error().what();
  ASSERT_GE(events.waitFor("samfound 0"), 0);
  ASSERT_TRUE(manager.enableRF(true, 1, 0));
  ASSERT_GE(events.waitFor("autoread OrvoDESv2 0"), 0);
  // Past the SAM work that follows a tap, the manager only watches the card.
  std::this_thread::sleep_for(milliseconds(2000));
  const size_t lyingStill = events.size();
  // How often the log says the reader fell silent: each stall is held until the manager has seen
  // it (a check that timed out), however slowly a loaded machine gets there.
  const auto silences = [&] {
    const std::string text = log.text();
    size_t count = 0;
    for (size_t at = text.find(kSilent); at != std::string::npos; at = text.find(kSilent, at + 1)) ++count;
    return count;
  };

  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(milliseconds(1500));
  const bool seen = TestSupport::eventually([&] { return silences() == 1; });
  ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
  ASSERT_TRUE(seen) << "the stall was not seen: " << log.text();
  ASSERT_TRUE(TestSupport::eventually(
      [&] { return log.text().find("The reader answers the presence check again") != std::string::npos; }))
      << log.text();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(tapEventsFrom(events.all(), lyingStill), std::vector<std::string>{});

  const size_t stalled = events.size();
  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
  // Its control line waits with the rest of the process.
  std::future<std::string> removed = std::async(std::launch::async, [&] { return sim.command("remove 0"); });
  std::this_thread::sleep_for(milliseconds(1500));
  const bool seenAgain = TestSupport::eventually([&] { return silences() == 2; });
  EXPECT_EQ(tapEventsFrom(events.all(), stalled), std::vector<std::string>{}) << "told while the reader was silent";
  ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);
  ASSERT_TRUE(seenAgain) << "the second stall was not seen: " << log.text();
  EXPECT_EQ(removed.get(), "ok");
  ASSERT_GE(events.waitFor("removed", stalled), 0);
  ASSERT_GE(events.waitFor("state 2", stalled), 0);
  EXPECT_EQ(tapEventsFrom(events.all(), stalled), std::vector<std::string>{"removed"});
}

}  // namespace manager_elatec_test
}  // namespace
