// The running service: tessan (this build), mosquitto and tessan-readersim with the maker's
// OrvoDESv2 card and SAM.
//   BM_StatusRequest          a "status/get" request round trip through the service
//   BM_ConfigRequest          a "config/get" request round trip (the service alone, no card
//                             manager)
//   BM_BrokerEcho             the bare peer: a publish/subscribe echo through the same broker
//                             at the same QoS, one client answering another (the same two broker
//                             hops, no service)
//   BM_StatusRequest_Echoed   "status/get" as scripts/run starts the service: with -e, every
//                             line echoed to standard error
//   BM_CardRead_Echoed        a full "card/read" request (the card in the field, searching
//                             enabled), with -e as scripts/run
//   BM_StatusAfterMaximalCardWrites(_Echoed)
//                             how much 20 card writes at the card record's bounds, queued
//                             at once, delay a "status/get" request, and the resident memory
//                             before and after them (_Echoed: with -e, as scripts/run)
//   BM_StartToIdle            from starting the program to its retained status in state Idle
//                             (the reader open, the SAM probed), and its resident memory once
//                             idle, beside the program started to print its version and end
//                             (`tessan -V`: loading it, no service)
// References: each request against BM_BrokerEcho, the floor of its two broker hops, and an
// _Echoed one also against the same without -e; the delay after the card writes against a
// lone "status/get" and the memory after them against the memory before; the start against
// `tessan -V`.
// Note: where no syslog daemon listens on /dev/log, every line the logger cannot hand over goes
// to /dev/console (LOG_CONS), which drains at about 29 KB/s and dominates the figures of the
// runs without -e. With -e the lines reach standard error and the console is left out.
// Medians and 99th percentiles in milliseconds; memory in KiB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/MQTTClient.h"
#include "src/app/MQTTHandlers.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/QuietMqttListener.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
}

TestSupport::MosquittoBroker& broker() {
  static TestSupport::MosquittoBroker instance;
  return instance;
}

// The simulated reader and a tessan configured for it under a base topic of its own.
class RunningService {
 public:
  // `options`: the program's options beside -f (scripts/run passes -e).
  explicit RunningService(const std::string& base, std::vector<std::string> options = {})
      : m_base(base), m_options(std::move(options)) {
    const auto examples = TestSupport::sourceDir() / "sim/examples";
    std::filesystem::copy_file(examples / "orvodesv2-card.json", m_run.path() / "card.json");
    std::filesystem::copy_file(examples / "mifare-sam-maker.json", m_run.path() / "sam.json");
    m_reader = std::make_unique<TestSupport::ReaderSimProcess>(
        std::vector<std::string>{"elatec", "--framing", "2", "--card", (m_run.path() / "card.json").string(),
                                 "--sam", (m_run.path() / "sam.json").string()});
    TestSupport::writeFile(
        m_run.path() / "tessan.conf",
        nlohmann::json{
            {"mqtt", {{"url", broker().url()}, {"base", base}}},
            {"tcp", nlohmann::json::object()},
            {"rfid",
             {{"device", m_reader->devicePath()}, {"samKeyStorePath", (m_run.path() / "keystore").string()}}},
            {"samManager", {{"keyCacheFile", (m_run.path() / "ks.dat").string()}}}}
            .dump());
  }
  // Starts the program; the time until its retained status says Idle, in milliseconds.
  double startToIdle() {
    AppTest::MqttPeer watcher(broker().url(), {m_base + "/status"});
    const auto start = Clock::now();
    std::vector<std::string> arguments = m_options;
    arguments.insert(arguments.end(), {"-f", (m_run.path() / "tessan.conf").string()});
    m_program = std::make_unique<AppTest::Program>(arguments, m_run.path());
    if (!watcher.waitFor(
            [](const AppTest::Received& m) { return m.payload.find(R"("state":1)") != std::string::npos; }, 1,
            20s))
      throw std::runtime_error("the service did not reach Idle");
    return millisSince(start);
  }
  // One line of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", "RssFile").
  long statusKiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(m_program->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  void stop() { m_program.reset(); }

 private:
  std::string m_base;
  std::vector<std::string> m_options;
  TestSupport::TempDir m_run;
  std::unique_ptr<TestSupport::ReaderSimProcess> m_reader;
  std::unique_ptr<AppTest::Program> m_program;
};

RunningService& startedService(const std::string& base, const std::vector<std::string>& options) {
  static std::map<std::string, std::unique_ptr<RunningService>> services;
  auto& service = services[base];
  if (!service) {
    service = std::make_unique<RunningService>(base, options);
    service->startToIdle();
  }
  return *service;
}

// Round trips of one request topic through a running service.
void requestRoundTrips(benchmark::State& state, const std::string& base, const std::string& command,
                       const std::string& payload = "") {
  const std::string topic = base + "/" + command;
  AppTest::MqttPeer peer(broker().url(), {topic + "/response/+"});
  std::vector<double> millis;
  int id = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(id++);
    const auto start = Clock::now();
    peer.publish(topic + "/request/" + n, payload);
    const auto answer = peer.take(topic + "/response/" + n, 2s);
    if (answer.payload.find(R"("completed":true)") == std::string::npos) {
      state.SkipWithError("not answered as done");
      return;
    }
    millis.push_back(millisSince(start));
  }
  report(state, millis);
}

const std::vector<std::string> ScriptsRun = {"-e"};

void BM_StatusRequest(benchmark::State& state) {
  startedService("bench/service", {});
  requestRoundTrips(state, "bench/service", "status/get");
}
BENCHMARK(BM_StatusRequest)->Iterations(BenchRuns::count(1000))->Unit(benchmark::kMicrosecond);

// The same without the card manager: the service's own settings.
void BM_ConfigRequest(benchmark::State& state) {
  startedService("bench/service", {});
  requestRoundTrips(state, "bench/service", "config/get");
}
BENCHMARK(BM_ConfigRequest)->Iterations(BenchRuns::count(1000))->Unit(benchmark::kMicrosecond);

void BM_StatusRequest_Echoed(benchmark::State& state) {
  startedService("bench/echoed", ScriptsRun);
  requestRoundTrips(state, "bench/echoed", "status/get");
}
BENCHMARK(BM_StatusRequest_Echoed)->Iterations(BenchRuns::count(1000))->Unit(benchmark::kMicrosecond);

// Searching on and the card in the field, as after the "enable" line scripts/run prints.
void BM_CardRead_Echoed(benchmark::State& state) {
  startedService("bench/echoed", ScriptsRun);
  AppTest::MqttPeer peer(broker().url(), {"bench/echoed/card/found"});
  peer.publish("bench/echoed/enable", "{}");
  if (!peer.waitFor([](const AppTest::Received&) { return true; }, 1, 10s)) {
    state.SkipWithError("no card found");
    return;
  }
  requestRoundTrips(state, "bench/echoed", "card/read", R"({"template":"auto"})");
}
BENCHMARK(BM_CardRead_Echoed)->Iterations(BenchRuns::count(200))->Unit(benchmark::kMicrosecond);

// Answers every message on bench/echo/request/<n> on bench/echo/response/<n>.
class Echo : public TestSupport::QuietMqttListener {
 public:
  Echo() : m_client(this) {
    m_client.setUrl(broker().url());
    m_client.setClientId("bench_echo");
    m_client.connect();
    for (int i = 0; i < 500 && !m_client.isConnected(); ++i) std::this_thread::sleep_for(10ms);
    m_client.subscribe("bench/echo/request/+", 0);
    m_client.wait(5000);
  }
  ~Echo() override { m_client.close(); }
  void onMessageReceived(const std::string& topic, const std::string& payload, int, bool) override {
    m_client.publish("bench/echo/response/" + topic.substr(topic.rfind('/') + 1), payload, 0, false);
  }

 private:
  MQTTClient m_client;
};

void BM_BrokerEcho(benchmark::State& state) {
  Echo echo;
  AppTest::MqttPeer peer(broker().url(), {"bench/echo/response/+"});
  std::vector<double> millis;
  int id = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(id++);
    const auto start = Clock::now();
    peer.publish("bench/echo/request/" + n, "");
    if (peer.take("bench/echo/response/" + n, 2s).topic.empty()) {
      state.SkipWithError("unanswered");
      return;
    }
    millis.push_back(millisSince(start));
  }
  report(state, millis);
}
BENCHMARK(BM_BrokerEcho)->Iterations(BenchRuns::count(1000))->Unit(benchmark::kMicrosecond);

// Memory kept after payloads from outside of 5 and 10 MB: each is refused unread.
void BM_ResidentAfterLargePayloads(benchmark::State& state) {
  RunningService& service = startedService("bench/service", {});
  AppTest::MqttPeer peer(broker().url(), {"bench/service/card/read/response/+"});
  const long before = service.statusKiB("VmRSS");
  int id = 0;
  for (auto _ : state) {
    for (const size_t size : {5u << 20, 10u << 20}) {
      const std::string n = std::to_string(id++);
      peer.publish("bench/service/card/read/request/" + n,
                   R"({"template":")" + std::string(size, 'A') + R"("})");
      if (peer.take("bench/service/card/read/response/" + n, 10s).topic.empty())
        state.SkipWithError("unanswered");
    }
  }
  std::this_thread::sleep_for(1s);
  state.counters["rss_before_KiB"] = double(before);
  state.counters["rss_after_KiB"] = double(service.statusKiB("VmRSS"));
}
BENCHMARK(BM_ResidentAfterLargePayloads)->Iterations(BenchRuns::count(5))->Unit(benchmark::kMillisecond);

// A card write at both bounds of a card record: as many values as it may hold (a long array
// of texts, the shape of the report), each as long as the byte bound leaves room for.
std::string maximalCardRecord() {
  const size_t elements = IPC::MQTT::Handlers::CardItemLimit - 3;  // the two objects and the array
  const std::string head = R"({"data":{"l":[)", tail = "]}}";
  // Each element is its text, two quotes and a comma.
  const size_t text = (IPC::MQTT::Handlers::CardPayloadLimit - head.size() - tail.size()) / elements - 3;
  std::string record = head;
  for (size_t i = 0; i < elements; ++i) record += (i ? ",\"" : "\"") + std::string(text, 'x') + "\"";
  return record + tail;
}

// 20 maximal card writes published at once while the service is idle (each read whole, then
// refused by the card manager: searching was never enabled on this service of its own), then a
// "status/get" request: how much later it is answered than a lone "status/get", and the resident
// memory before the burst and a second after it.
void statusAfterMaximalCardWrites(benchmark::State& state, const std::string& base,
                                  const std::vector<std::string>& options) {
  RunningService& service = startedService(base, options);
  AppTest::MqttPeer peer(broker().url(), {base + "/status/get/response/+", base + "/error"});
  const std::string record = maximalCardRecord();
  const auto statusRoundTrip = [&](const std::string& id) {
    peer.publish(base + "/status/get/request/" + id, "");
    if (!peer.take(base + "/status/get/response/" + id, 30s).topic.empty()) return true;
    state.SkipWithError("unanswered");
    return false;
  };
  if (!statusRoundTrip("warm")) return;
  const long before = service.statusKiB("VmRSS");
  std::vector<double> delays;
  std::vector<double> lone;
  int id = 0;
  size_t refused = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!statusRoundTrip(std::to_string(id++))) return;
    lone.push_back(millisSince(start));
    start = Clock::now();
    for (int i = 0; i < 20; ++i) peer.publish(base + "/card/write", record);
    if (!statusRoundTrip(std::to_string(id++))) return;
    delays.push_back(millisSince(start) - lone.back());
    // Each write was read whole and reached the card manager (102: searching is off).
    refused += 20;
    if (!peer.waitFor(
            [](const AppTest::Received& m) { return m.payload.find(R"("code":102)") != std::string::npos; },
            refused, 30s)) {
      state.SkipWithError("a write was not read whole");
      return;
    }
  }
  std::this_thread::sleep_for(1s);
  report(state, delays);
  std::sort(lone.begin(), lone.end());
  state.counters["lone_ms"] = lone[lone.size() / 2];
  state.counters["rss_before_KiB"] = double(before);
  state.counters["rss_after_KiB"] = double(service.statusKiB("VmRSS"));
  state.counters["record_bytes"] = double(record.size());
}
void BM_StatusAfterMaximalCardWrites(benchmark::State& state) {
  statusAfterMaximalCardWrites(state, "bench/writes", {});
}
BENCHMARK(BM_StatusAfterMaximalCardWrites)->Iterations(BenchRuns::count(20))->Unit(benchmark::kMillisecond);

void BM_StatusAfterMaximalCardWrites_Echoed(benchmark::State& state) {
  statusAfterMaximalCardWrites(state, "bench/writes-echoed", ScriptsRun);
}
BENCHMARK(BM_StatusAfterMaximalCardWrites_Echoed)
    ->Iterations(BenchRuns::count(20))
    ->Unit(benchmark::kMillisecond);

// `tessan -V`: from its start to its end, in milliseconds.
double versionPrinted() {
  const auto start = Clock::now();
  AppTest::Program program({"-V"});
  if (program.wait() != 0) throw std::runtime_error("tessan -V failed");
  return millisSince(start);
}

void BM_StartToIdle(benchmark::State& state) {
  std::vector<double> millis, version;
  long resident = 0, anonymous = 0;
  int run = 0;
  for (auto _ : state) {
    version.push_back(versionPrinted());
    RunningService service("bench/start" + std::to_string(run++));
    millis.push_back(service.startToIdle());
    std::this_thread::sleep_for(1s);
    resident = std::max(resident, service.statusKiB("VmRSS"));
    anonymous = std::max(anonymous, service.statusKiB("RssAnon"));
  }
  report(state, millis);
  std::sort(version.begin(), version.end());
  state.counters["version_ms"] = version[version.size() / 2];
  // All resident pages, and those of the process's own (heap, stacks): the rest are pages
  // of shared libraries, shared with other processes.
  state.counters["idle_rss_KiB"] = double(resident);
  state.counters["idle_anon_KiB"] = double(anonymous);
}
BENCHMARK(BM_StartToIdle)->Iterations(BenchRuns::count(10))->Unit(benchmark::kMillisecond);

const BenchReference::Rules references{
    {.runs = "BM_(StatusRequest|ConfigRequest|StatusRequest_Echoed|CardRead_Echoed)",
     .figure = "median_ms",
     .benchmark = "BM_BrokerEcho",
     .what = "the floor: an echo through the same broker, the same two hops without the service"},
    {.runs = "BM_StatusRequest_Echoed",
     .figure = "median_ms",
     .benchmark = "BM_StatusRequest",
     .what = "the same without -e"},
    {.runs = "BM_BrokerEcho",
     .figure = "median_ms",
     .isFloor = true,
     .what = "the requests through the service"},
    {.runs = "BM_ResidentAfterLargePayloads|BM_StatusAfterMaximalCardWrites(_Echoed)?",
     .figure = "rss_after_KiB",
     .counter = "rss_before_KiB",
     .what = "the resident memory before them"},
    {.runs = "BM_StatusAfterMaximalCardWrites(_Echoed)?",
     .figure = "median_ms",
     .counter = "lone_ms",
     .what = "a lone \"status/get\" round trip, the same run"},
    {.runs = "BM_StartToIdle",
     .figure = "median_ms",
     .counter = "version_ms",
     .what = "`tessan -V` from its start to its end, the same run"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
