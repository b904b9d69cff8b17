// The Elatec TWN reader over a pseudo terminal: one simple-protocol exchange end to end, in
// each framing, and a DESFire authentication through the MIFARE SAM plus a 1 KiB read through
// the reader facade, each with the bytes it puts on the line. At 115200 baud (10 bits a byte) a real
// line alone needs about 87 us a byte; the counter line_s gives that time, the reference of each
// exchange's measured time (bench/LinkTime.h).
// The card manager searching on it (the reader and its model both in this process):
//   managerSearchingAnEmptyField  the share of one core the manager's thread (the search loop)
//                                 uses while it searches a field with no card, the share of
//                                 the whole process (the reader model answering it included),
//                                 and the line's bytes a second
//                                 (against one core, and the line's capacity at 115200 baud)
//   cardPlacedToFound             a card put in the field until the manager reports it found
//   searchWithACardInTheField     the floor for the last: one search that finds the card at
//                                 once, with its ATS, ATQA and SAK, through the driver alone
//                                 (against its bytes' time on the line)
// Run: build/release/bench/bench_elatec.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Korvel/Manager/Manager.h"
#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "NFC/Drivers/ElatecTWN/PRS.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "bench/LinkTime.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "core/Log.h"
#include "sim/models/readers/ElatecDevice.h"
#include "tests/support/PreparedModels.h"
#include "tests/support/TestSupport.h"

namespace {

const char* framingName(Sim::ElatecFraming::Kind framing) {
  switch (framing) {
    case Sim::ElatecFraming::Ascii:
      return "ASCII";
    case Sim::ElatecFraming::Binary:
      return "binary";
    case Sim::ElatecFraming::AsciiCrc:
      return "ASCII with CRC";
    case Sim::ElatecFraming::BinaryCrc:
      return "binary with CRC";
  }
  return "?";
}

void simpleProtocolRoundTrip(benchmark::State& state) {
  const auto framing = static_cast<Sim::ElatecFraming::Kind>(state.range(0));
  state.SetLabel(framingName(framing));
  Sim::ElatecDevice device(framing, std::make_shared<Sim::ElatecTwn>());
  ElatecTWN::PRS prs(device.devicePath(), static_cast<uint8_t>(framing));
  ElatecTWN::Bytes answer;
  const size_t before = device.lineBytes();
  for (auto _ : state) {
    if (prs.xfer(0x0005, nullptr, &answer) != 0) state.SkipWithError("exchange failed");
  }
  BenchLink::reportSerialLine(state, device.lineBytes() - before);
}

void desfireAuthenticateAndRead1KiB(benchmark::State& state) {
  namespace Prepared = TestSupport::Prepared;
  Sim::Bytes content(1024);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  auto reader = std::make_shared<Sim::ElatecTwn>();
  reader->addCard(std::make_shared<Sim::DesfireCard>(Prepared::desfire(content)));
  auto samModel = std::make_shared<Sim::MifareSam>(Prepared::mifareSam());
  reader->insertSam(0, samModel, samModel->atr());
  Sim::ElatecDevice device(Sim::ElatecFraming::BinaryCrc, reader);

  NFC::Reader facade;
  auto sam = facade.open(device.devicePath(), 115200)
                 ? std::dynamic_pointer_cast<NFC::MifareSAM>(facade.turnOnSam(0))
                 : nullptr;
  auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(facade.searchTag(0));
  if (!sam || !desfire || sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0) != 0) {
    state.SkipWithError("reader, SAM or card not found");
    return;
  }
  desfire->assignMifareSAM(sam);
  const size_t before = device.lineBytes();
  for (auto _ : state) {
    Sim::Bytes data;
    if (desfire->selectApplication(Prepared::kAid) != NFC::DESFire::Success ||
        desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0) !=
            NFC::DESFire::Success ||
        desfire->readData(Prepared::kFileNo, 0, content.size(), data, false) != NFC::DESFire::Success ||
        data != content)
      state.SkipWithError("authentication or read failed");
  }
  BenchLink::reportSerialLine(state, device.lineBytes() - before);
}

using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The time one thread of this process has run, from the scheduler's account of it.
double threadCpuSeconds(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1e9;
}

// Median, 99th percentile and maximum of the samples in milliseconds, as counters.
void reportMillis(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["max_ms"] = samples.back();
}

// A card manager that opened the reader model on its pseudo terminal and searches, without
// reading the cards it finds. The model holds one DESFire card, out of the field.
class SearchingManager {
 public:
  SearchingManager() {
    m_model->addCard(m_card);
    m_card->remove();
    RFID::Config config;
    config.setDevice(m_device.devicePath());
    config.setSamEnabled(false);
    config.setSamServer({});
    config.setFirmwarePath(m_dir.path().string());
    config.setSamKeyStorePath((m_dir.path() / "keystore").string());
    RFID::ManagerOptions options;
    options.samCheckInterval = std::chrono::milliseconds(0);
    options.samManager.keyCacheFile = (m_dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((m_dir.path() / "SAMstatuses").string());
    manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    // The manager's states and card events come on its own thread.
    manager->onStateChanged.connect([this](RFID::Manager::State state) {
      std::lock_guard lock(m_lock);
      m_state = state;
      m_thread = ::gettid();
      m_changed.notify_all();
    });
    manager->onCardFound.connect([this](std::shared_ptr<NFC::Tag>) {
      std::lock_guard lock(m_lock);
      m_found = Clock::now();
      m_changed.notify_all();
    });
    manager->onCardRemoved.connect([this](std::shared_ptr<NFC::Tag>) {
      std::lock_guard lock(m_lock);
      m_removed = true;
      m_changed.notify_all();
    });
    manager->runAsync();
    ready =
        waitFor(RFID::Manager::Idle) && manager->enableRF(false, 1, 0) && waitFor(RFID::Manager::Searching);
  }
  ~SearchingManager() { manager.reset(); }

  bool waitFor(RFID::Manager::State state) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_state == state; });
  }
  // Puts the card in the field; how long until the manager reported it found, in ms.
  double placeCard() {
    {
      std::lock_guard lock(m_lock);
      m_found.reset();
    }
    const Clock::time_point placed = Clock::now();
    m_device.locked([this](Sim::ElatecTwn&) { m_card->place(); });
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_found.has_value(); })) return -1;
    return std::chrono::duration<double, std::milli>(*m_found - placed).count();
  }
  // Takes the card out of the field; whether the manager reported it gone. The state alone
  // would not tell: the manager reports a card found before it enters CardFound.
  bool removeCard() {
    {
      std::lock_guard lock(m_lock);
      m_removed = false;
    }
    m_device.locked([this](Sim::ElatecTwn&) { m_card->remove(); });
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_removed; });
  }
  size_t lineBytes() const { return m_device.lineBytes(); }
  // The manager's thread, as its last state change showed it.
  pid_t thread() {
    std::lock_guard lock(m_lock);
    return m_thread;
  }

  std::unique_ptr<RFID::Manager> manager;
  bool ready = false;

 private:
  TestSupport::TempDir m_dir;
  std::shared_ptr<Sim::ElatecTwn> m_model = std::make_shared<Sim::ElatecTwn>();
  std::shared_ptr<Sim::DesfireCard> m_card = std::make_shared<Sim::DesfireCard>();
  Sim::ElatecDevice m_device{Sim::ElatecFraming::Binary, m_model};
  std::mutex m_lock;
  std::condition_variable m_changed;
  RFID::Manager::State m_state = RFID::Manager::Initializing;
  std::optional<Clock::time_point> m_found;
  bool m_removed = false;
  pid_t m_thread = 0;
};

void managerSearchingAnEmptyField(benchmark::State& state) {
  SearchingManager rig;
  if (!rig.ready) {
    state.SkipWithError("the manager did not search");
    return;
  }
  const pid_t searching = rig.thread();
  double share = 0, managerShare = 0, bytesPerSecond = 0;
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const double managerCpu = threadCpuSeconds(searching);
    const size_t bytes = rig.lineBytes();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    share = (processCpuSeconds() - cpu) / wall * 100.0;
    managerShare = (threadCpuSeconds(searching) - managerCpu) / wall * 100.0;
    bytesPerSecond = double(rig.lineBytes() - bytes) / wall;
  }
  state.counters["cpu_percent"] = share;
  state.counters["manager_cpu_percent"] = managerShare;
  state.counters["line_bytes_per_s"] = bytesPerSecond;
}

void cardPlacedToFound(benchmark::State& state) {
  SearchingManager rig;
  if (!rig.ready) {
    state.SkipWithError("the manager did not search");
    return;
  }
  std::vector<double> millis;
  int placed = 0;
  for (auto _ : state) {
    // Put down at another moment of the search loop each time, not always just after the
    // manager began searching again.
    std::this_thread::sleep_for(std::chrono::microseconds(placed++ * 7919 % 20000));
    const double found = rig.placeCard();
    if (found < 0) {
      state.SkipWithError("the card was not found");
      break;
    }
    millis.push_back(found);
    if (!rig.removeCard() || !rig.waitFor(RFID::Manager::Searching)) {
      state.SkipWithError("the removal was not noticed");
      break;
    }
  }
  reportMillis(state, millis);
}

void searchWithACardInTheField(benchmark::State& state) {
  auto model = std::make_shared<Sim::ElatecTwn>();
  model->addCard(std::make_shared<Sim::DesfireCard>());
  Sim::ElatecDevice device(Sim::ElatecFraming::Binary, model);
  ElatecTWN::Driver driver;
  if (!driver.open(device.devicePath(), 115200, nullptr)) {
    state.SkipWithError("the reader did not open");
    return;
  }
  std::vector<double> millis;
  const size_t before = device.lineBytes();
  for (auto _ : state) {
    NFC::Selection card;
    const Clock::time_point start = Clock::now();
    if (driver.searchCard(card, 0) != NFC::Driver::Search::Found) state.SkipWithError("no card found");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  reportMillis(state, millis);
  BenchLink::reportSerialLine(state, device.lineBytes() - before);
}

constexpr int kRepetitions = 5;

}  // namespace

BENCHMARK(simpleProtocolRoundTrip)
    ->ArgName("framing")
    ->Arg(Sim::ElatecFraming::Binary)
    ->Arg(Sim::ElatecFraming::BinaryCrc)
    ->Arg(Sim::ElatecFraming::Ascii)
    ->Arg(Sim::ElatecFraming::AsciiCrc)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(desfireAuthenticateAndRead1KiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

BENCHMARK(managerSearchingAnEmptyField)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(cardPlacedToFound)->Iterations(BenchRuns::count(50))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(searchWithACardInTheField)
    ->Iterations(BenchRuns::count(200))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const BenchReference::Rules references{
    {.runs =
         "simpleProtocolRoundTrip/framing:[0-9]+|desfireAuthenticateAndRead1KiB|searchWithACardInTheField",
     .counter = "line_s",
     .what = "the same bytes on a serial line at 115200 baud"},
    {.runs = "managerSearchingAnEmptyField", .figure = "manager_cpu_percent", .aim = 100, .what = "one core"},
    {.runs = "managerSearchingAnEmptyField",
     .figure = "line_bytes_per_s",
     .aim = BenchLink::ReaderBaud / 10,
     .what = "the line's capacity at 115200 baud"},
    {.runs = "cardPlacedToFound",
     .figure = "median_ms",
     .benchmark = "searchWithACardInTheField",
     .what = "the floor: one search that finds the card at once"},
};

TESSAN_BENCHMARK_MAIN();
