// What a SAM in another device costs: 1,000 sequential getKeyEntry calls through the remote
// MIFARE SAM proxy and a serving device in another process, beside a bare publish/subscribe
// echo through the same serving process and the same loopback broker (set_tcp_nodelay on) in
// the same run; the time from a status message to the SAM manager's samFound for a newly
// announced SAM; the time from a serving device's death (SIGKILL: the broker publishes its
// last will) to its SAMs leaving the list; and the time to Idle of a card manager whose only
// SAMs are a SAM server's. Each figure is the median and the 99th percentile of its samples,
// in µs; the calls and echoes alternate, so both see the same load. Every figure is measured
// against such an echo at QoS 0 in the same run (the proxy's calls also against one at QoS 2,
// the level they travel at): one broker round trip, the floor of what goes through the broker.
// Run: build/release/bench/bench_remotesam
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../../tests/support/RemoteSamRig.h"
#include "Korvel/Manager/Manager.h"
#include "Korvel/SAM/MqttAdapter.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "tests/support/ChildModes.h"

namespace {

using namespace RemoteSamRig;
using Clock = std::chrono::steady_clock;

const int kCalls = BenchRuns::count(1000);
const int kAnnouncements = BenchRuns::count(100);
const int kDeaths = BenchRuns::count(10);
const int kStarts = BenchRuns::count(5);
const std::string kBase = "orvo/bench/rfid";

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void report(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  state.counters[name + "_median_us"] = samples[samples.size() / 2];
  state.counters[name + "_p99_us"] = samples[samples.size() * 99 / 100];
  state.counters[name + "_over_10ms"] = static_cast<double>(
      std::count_if(samples.begin(), samples.end(), [](double us) { return us > 10000; }));
}

// The client's side of the echo: one message out, the echoed one back.
class Echo {
 public:
  explicit Echo(MQTT::Client& client) : m_client(client) {
    m_client.subscribeCommand(
        kBase + "/echoed", [this](const MQTT::Message&) { arrived(); }, false);
  }
  // Until the subscription is in place, an echo goes nowhere: the first that comes back.
  bool ready() {
    for (int i = 0; i < 10; ++i)
      if (roundTrip(MQTT::QoS::AtMostOnce)) return true;
    return false;
  }
  bool roundTrip(MQTT::QoS qos) {
    std::unique_lock lock(m_lock);
    m_arrived = false;
    lock.unlock();
    m_client.publish({kBase + "/echo", "ping", MQTT::Retained::No, qos}, false);
    lock.lock();
    return m_wake.wait_for(lock, std::chrono::seconds(2), [this] { return m_arrived; });
  }

 private:
  void arrived() {
    std::lock_guard lock(m_lock);
    m_arrived = true;
    m_wake.notify_all();
  }
  MQTT::Client& m_client;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_arrived = false;
};

// `count` echo round trips at QoS 0 through the serving device, as "echo_qos0" figures.
void reportEchoes(benchmark::State& state, Echo& echo, int count) {
  if (!echo.ready()) return state.SkipWithError("no echo");
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!echo.roundTrip(MQTT::QoS::AtMostOnce)) state.SkipWithError("no echo");
    samples.push_back(micros(Clock::now() - start));
  }
  report(state, "echo_qos0", samples);
}

struct Rig {
  TestSupport::MosquittoBroker broker;
  ServingDevice serving{broker, kBase};
  // Shared with the proxies.
  std::shared_ptr<MQTT::Client> shared = std::make_shared<MQTT::Client>("", "Bench");
  MQTT::Client& client = *shared;

  Rig() {
    MQTT::Config settings("", "Bench");
    settings.setUrl(broker.address());
    client.setConfig(settings);
    client.start();
    if (!client.waitConnected(5000)) throw std::runtime_error("no broker");
  }
};

void proxyBesideEcho(benchmark::State& state) {
  Rig rig;
  Echo echo(rig.client);
  // The announcement of the serving device's AV3, as its status message carries it.
  nlohmann::json announced;
  {
    TestSupport::MosquittoSubscriber status(rig.broker, {kBase + "/status"});
    if (!status.waitForLines(1, std::chrono::seconds(10))) throw std::runtime_error("no serving device");
    const std::string line = status.lines().at(0);
    announced = nlohmann::json::parse(line.substr(line.find(' ') + 1)).at("device").at("sams").at(kAv3Slot);
  }
  RFID::MqttAdapter proxy(rig.shared, kBase, announced);
  for (auto _ : state) {
    std::vector<double> calls, echoes, echoesQos2;
    for (int i = 0; i < kCalls; ++i) {
      NFC::MifareSAM::KeyEntry entry;
      auto start = Clock::now();
      if (proxy.getKeyEntry(kOfflineEntry, entry) != 0) state.SkipWithError("getKeyEntry failed");
      calls.push_back(micros(Clock::now() - start));
      start = Clock::now();
      if (!echo.roundTrip(MQTT::QoS::AtMostOnce)) state.SkipWithError("no echo");
      echoes.push_back(micros(Clock::now() - start));
      start = Clock::now();
      if (!echo.roundTrip(MQTT::QoS::ExactlyOnce)) state.SkipWithError("no echo");
      echoesQos2.push_back(micros(Clock::now() - start));
    }
    report(state, "proxy", calls);
    report(state, "echo_qos0", echoes);
    report(state, "echo_qos2", echoesQos2);
  }
}

void discoveryOfANewSam(benchmark::State& state) {
  Rig rig;
  ClientDevice device(rig.broker);
  std::mutex lock;
  std::condition_variable wake;
  std::string foundUid;
  device.manager->samFound.connect([&](auto sam) {
    std::lock_guard guard(lock);
    foundUid = sam->info().uid;
    wake.notify_all();
  });
  device.start();
  if (!device.waitForSams(3)) throw std::runtime_error("the serving device's SAMs were not found");
  Echo echo(rig.client);
  for (auto _ : state) {
    reportEchoes(state, echo, kAnnouncements);
    std::vector<double> samples;
    for (int i = 0; i < kAnnouncements; ++i) {
      char uid[16];
      std::snprintf(uid, sizeof uid, "04%012X", i);
      // One server whose SAM in slot 0 is another one each time.
      const nlohmann::json status{
          {"device",
           {{"sams", {{{"slot", 0}, {"type", 1}, {"uid", uid}, {"enabled", true}, {"mode", "AV3"}}}}}}};
      std::unique_lock guard(lock);
      const auto start = Clock::now();
      rig.client.publish({"orvo/new/rfid/status", status.dump(), MQTT::Retained::No, MQTT::QoS::AtMostOnce},
                         false);
      if (!wake.wait_for(guard, std::chrono::seconds(2), [&] { return foundUid == uid; }))
        state.SkipWithError("a new SAM was not found");
      samples.push_back(micros(Clock::now() - start));
    }
    report(state, "discovery", samples);
  }
}

// The moments a condition came true, by the thread that saw it.
class Moments {
 public:
  void mark(const std::string& what) {
    std::lock_guard lock(m_lock);
    m_at[what] = Clock::now();
    m_wake.notify_all();
  }
  void forget() {
    std::lock_guard lock(m_lock);
    m_at.clear();
  }
  std::optional<Clock::time_point> waitFor(const std::string& what, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    if (!m_wake.wait_for(lock, limit, [&] { return m_at.count(what) != 0; })) return std::nullopt;
    return m_at.at(what);
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<std::string, Clock::time_point> m_at;
};

// Another client of the broker that notes when the serving device's status turns to its last
// will, and when it first lists SAMs.
void watchStatus(MQTT::Client& client, Moments& moments) {
  client.subscribeCommand(
      kBase + "/status",
      [&moments](const MQTT::Message& message) {
        const auto status = nlohmann::json::parse(message.payload, nullptr, false);
        if (status.is_object() && status.value("service", true) == false) moments.mark("will");
        if (status.is_object() && status.contains("device")) moments.mark("announced");
      },
      false);
}

void deathOfAServer(benchmark::State& state) {
  Rig rig;
  Moments moments;
  watchStatus(rig.client, moments);
  ClientDevice device(rig.broker, {"orvo/+/rfid"});
  std::atomic<int> removed{0};
  device.manager->samRemoved.connect([&](auto) {
    if (++removed == 3) moments.mark("gone");
  });
  Echo echo(rig.client);
  reportEchoes(state, echo, kCalls);
  rig.serving.kill();
  device.start();
  for (auto _ : state) {
    std::vector<double> fromKill, fromWill;
    for (int i = 0; i < kDeaths; ++i) {
      ServingDevice serving(rig.broker, kBase);
      if (!device.waitForSams(3, std::chrono::seconds(20)))
        state.SkipWithError("no SAMs of the serving device");
      moments.forget();
      removed = 0;
      const auto killed = Clock::now();
      serving.kill();
      const auto gone = moments.waitFor("gone", std::chrono::seconds(10));
      const auto will = moments.waitFor("will", std::chrono::seconds(10));
      if (!gone || !will) {
        state.SkipWithError("the SAMs of a dead server stayed");
        break;
      }
      fromKill.push_back(micros(*gone - killed));
      fromWill.push_back(micros(*gone - *will));
    }
    report(state, "kill_to_gone", fromKill);
    report(state, "will_to_gone", fromWill);
  }
}

// A card manager on the in-process driver without SAMs of its own, whose SAM server is the
// broker; Idle is noted as it is entered.
struct RemoteOnlyManager {
  TestSupport::TempDir dir;
  std::unique_ptr<RFID::Manager> manager;

  RemoteOnlyManager(const TestSupport::MosquittoBroker& broker, Moments& moments) {
    RFID::Config config;
    config.setDevice("sim");
    config.setSamEnabled(true);
    config.setInitReTries(-1);
    config.setSamServer({broker.address(), "", "", {"orvo/+/rfid"}});
    config.setFirmwarePath((dir.path() / "firmware").string());
    config.setSamKeyStorePath((dir.path() / "keystore").string());
    RFID::ManagerOptions options;
    options.driver = std::make_shared<Sim::Driver>(0);
    options.samManager.keyCacheFile = (dir.path() / "ks.dat").string();
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    manager = std::make_unique<RFID::Manager>(config, nullptr, options);
    manager->onStateChanged.connect([&moments](RFID::Manager::State state) {
      if (state == RFID::Manager::Idle) moments.mark("idle");
    });
  }
};

void idleWithRemoteSamsOnly(benchmark::State& state) {
  Rig rig;
  Moments moments;
  watchStatus(rig.client, moments);
  Echo echo(rig.client);
  reportEchoes(state, echo, kCalls);
  rig.serving.kill();
  for (auto _ : state) {
    std::vector<double> serverFirst, serverLater;
    {
      ServingDevice serving(rig.broker, kBase, ServingDevice::Sams::Unlocked);
      if (!moments.waitFor("announced", std::chrono::seconds(20))) state.SkipWithError("no serving device");
      for (int i = 0; i < kStarts; ++i) {
        moments.forget();
        RemoteOnlyManager device(rig.broker, moments);
        const auto started = Clock::now();
        device.manager->runAsync();
        const auto idle = moments.waitFor("idle", std::chrono::seconds(20));
        if (!idle) state.SkipWithError("never Idle");
        serverFirst.push_back(micros(idle.value_or(started) - started));
      }
    }
    for (int i = 0; i < kStarts; ++i) {
      RemoteOnlyManager device(rig.broker, moments);
      device.manager->runAsync();
      // The manager initialises, finds no SAM and tries again; then the server comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      moments.forget();
      ServingDevice serving(rig.broker, kBase, ServingDevice::Sams::Unlocked);
      const auto announced = moments.waitFor("announced", std::chrono::seconds(20));
      const auto idle = moments.waitFor("idle", std::chrono::seconds(20));
      if (!announced || !idle) {
        state.SkipWithError("never Idle after the server's announcement");
        break;
      }
      serverLater.push_back(micros(*idle - *announced));
    }
    report(state, "start_to_idle_server_up", serverFirst);
    report(state, "announced_to_idle", serverLater);
  }
}

const BenchReference::Rules references{
    {.runs = "proxyBesideEcho",
     .figure = "proxy_median_us",
     .counter = "echo_qos2_median_us",
     .what = "an echo at QoS 2 through the same broker and serving process"},
    {.runs = "proxyBesideEcho",
     .figure = "proxy_median_us",
     .counter = "echo_qos0_median_us",
     .what = "an echo at QoS 0 through the same broker and serving process"},
    {.runs = "discoveryOfANewSam",
     .figure = "discovery_median_us",
     .counter = "echo_qos0_median_us",
     .what = "an echo at QoS 0 through the same broker and serving process"},
    {.runs = "deathOfAServer",
     .figure = "kill_to_gone_median_us",
     .counter = "echo_qos0_median_us",
     .what = "an echo at QoS 0 through the same broker and a serving process"},
    {.runs = "idleWithRemoteSamsOnly",
     .figure = "start_to_idle_server_up_median_us",
     .counter = "echo_qos0_median_us",
     .what = "an echo at QoS 0 through the same broker and a serving process"},
    {.runs = "idleWithRemoteSamsOnly",
     .figure = "announced_to_idle_median_us",
     .counter = "echo_qos0_median_us",
     .what = "an echo at QoS 0 through the same broker and a serving process"},
};

BENCHMARK(proxyBesideEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(discoveryOfANewSam)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(deathOfAServer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(idleWithRemoteSamsOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const auto served = TestSupport::runChildMode()) return *served;
  return BenchReference::runBenchmarks(argc, argv);
}
