// What a SAM in another device costs: 1,000 sequential getKeyEntry calls through the remote
// MIFARE SAM proxy and a serving device in another process, beside a bare publish/subscribe
// echo through the same serving process and the same loopback broker (set_tcp_nodelay on) in
// the same run, and the time from a status message to the SAM manager's samFound for a newly
// announced SAM. Each figure is the median and the 99th percentile of its samples, in µs; the
// calls and echoes alternate, so both see the same load.
// Run: build/release/bench/bench_remotesam
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "../../tests/support/RemoteSamRig.h"
#include "Korvel/SAM/MqttAdapter.h"
#include "bench/ServiceLogLevel.h"

namespace {

using namespace RemoteSamRig;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr int kAnnouncements = 100;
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

struct Rig {
  TestSupport::MosquittoBroker broker;
  ServingDevice serving{broker, kBase};
  MQTT::Client client{"", "Bench"};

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
  RFID::MqttAdapter proxy(rig.client, kBase, announced);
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
    std::sort(calls.begin(), calls.end());
    std::sort(echoes.begin(), echoes.end());
    std::sort(echoesQos2.begin(), echoesQos2.end());
    state.counters["ratio_to_qos0"] = calls[calls.size() / 2] / echoes[echoes.size() / 2];
    state.counters["ratio_to_qos2"] = calls[calls.size() / 2] / echoesQos2[echoesQos2.size() / 2];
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
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < kAnnouncements; ++i) {
      char uid[16];
      std::snprintf(uid, sizeof uid, "04%012X", i);
      const nlohmann::json status{
          {"device",
           {{"sams", {{{"slot", 10 + i}, {"type", 1}, {"uid", uid}, {"enabled", true}, {"mode", "AV3"}}}}}}};
      std::unique_lock guard(lock);
      const auto start = Clock::now();
      rig.client.publish({"orvo/new" + std::to_string(i) + "/rfid/status", status.dump(), MQTT::Retained::No,
                          MQTT::QoS::AtMostOnce},
                         false);
      if (!wake.wait_for(guard, std::chrono::seconds(2), [&] { return foundUid == uid; }))
        state.SkipWithError("a new SAM was not found");
      samples.push_back(micros(Clock::now() - start));
    }
    report(state, "discovery", samples);
  }
}

BENCHMARK(proxyBesideEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(discoveryOfANewSam)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const auto served = RemoteSamRig::servingDeviceMode()) return *served;
  BenchLog::Scope info(LinuxLib::Log::Info);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
