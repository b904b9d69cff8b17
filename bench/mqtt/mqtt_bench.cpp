// Request/response round trips through a local mosquitto: one client calls a command that
// another client serves. The floor is the same exchange made by bare clients of the MQTT library
// (paho), with nothing of ours in the way, each doing what ours does on one connection of its
// own: the requester subscribes to the answers at QoS 0 and publishes each request at QoS 2; the
// responder, subscribed to the requests at QoS 0, publishes each back as the answer at the QoS
// it got it (0). Each reports the median and the 99th percentile of 1,000 round trips, against a
// broker with mosquitto's default socket settings (tcp_nodelay:0) and one with set_tcp_nodelay
// (tcp_nodelay:1). Each round trip of ours is measured against the floor on the same broker, and
// the floor on the broker's defaults against the floor with set_tcp_nodelay: what the broker's
// socket settings cost the exchange itself.

#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/MQTTRpcClient.h"
#include "tests/support/Mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 1000;
const std::string kPayload = R"({"cmd":"0A","data":"00112233445566778899AABBCCDDEEFF"})";

TestSupport::MosquittoBroker& broker(bool tcpNoDelay) {
  auto options = [](bool noDelay) {
    TestSupport::MosquittoBroker::Options options;
    options.tcpNoDelay = noDelay;
    return options;
  };
  static TestSupport::MosquittoBroker plain(options(false));
  static TestSupport::MosquittoBroker noDelay(options(true));
  return tcpNoDelay ? noDelay : plain;
}

void report(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
}

std::unique_ptr<MQTT::Client> started(const TestSupport::MosquittoBroker& broker, const std::string& base,
                                      const std::string& name) {
  auto client = std::make_unique<MQTT::Client>(base, name);
  MQTT::Config config(base, name);
  config.setUrl(broker.address());
  config.setClientId(name);
  client->setConfig(config);
  client->start();
  if (!client->waitConnected(10000)) throw std::runtime_error("no connection to mosquitto");
  return client;
}

void BM_RpcRoundTrip(benchmark::State& state) {
  const auto& target = broker(state.range(0) != 0);
  auto responder = started(target, "bench/dev2", "responder");
  auto requester = started(target, "bench/dev1", "requester");
  responder->subscribeRpc("sam/command",
                          [](const std::string&, const std::string& payload, const std::string&) {
                            return MQTT::Client::makeRpcCompleted(nlohmann::json{{"echo", payload}});
                          });
  // The first call waits until the responder's subscription is in place.
  while (!requester->rpc("bench/dev2/sam/command", kPayload, 200).first) {
  }
  std::vector<double> millis;
  millis.reserve(kCalls);
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = requester->rpc("bench/dev2/sam/command", kPayload, 2000).first;
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!ok) state.SkipWithError("rpc went unanswered");
    state.SetIterationTime(elapsed.count());
    millis.push_back(elapsed.count() * 1000);
  }
  report(state, millis);
}
BENCHMARK(BM_RpcRoundTrip)
    ->ArgName("tcp_nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(BenchRuns::count(kCalls))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A bare client of the MQTT library on one connection, subscribed to `topic` at QoS 0.
class BareClient {
 public:
  BareClient(const TestSupport::MosquittoBroker& broker, const std::string& id, const std::string& topic)
      : m_client(broker.address(), id) {
    m_client.start_consuming();
    m_client.connect(mqtt::connect_options_builder().clean_session().finalize())->wait();
    m_client.subscribe(topic, 0)->wait();
  }
  ~BareClient() {
    try {
      m_client.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  void publish(const std::string& topic, const std::string& payload, int qos) {
    m_client.publish(topic, payload, qos, false);
  }
  // The next message that comes, or nullptr after two seconds.
  mqtt::const_message_ptr next() { return m_client.try_consume_message_for(std::chrono::seconds(2)); }

 private:
  mqtt::async_client m_client;
};

void BM_BareClientRoundTrip(benchmark::State& state) {
  const auto& target = broker(state.range(0) != 0);
  BareClient responder(target, "floor-responder", "floor/request");
  BareClient requester(target, "floor-requester", "floor/response");
  std::atomic<bool> serving{true};
  std::thread answering([&] {
    while (serving)
      if (const auto request = responder.next()) responder.publish("floor/response", request->to_string(), 0);
  });
  std::vector<double> millis;
  millis.reserve(kCalls);
  for (auto _ : state) {
    const auto start = Clock::now();
    requester.publish("floor/request", kPayload, 2);
    const auto answer = requester.next();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!answer || answer->to_string() != kPayload) state.SkipWithError("the bare responder did not answer");
    state.SetIterationTime(elapsed.count());
    millis.push_back(elapsed.count() * 1000);
  }
  serving = false;
  answering.join();
  report(state, millis);
}
BENCHMARK(BM_BareClientRoundTrip)
    ->ArgName("tcp_nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(BenchRuns::count(kCalls))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const BenchReference::Rules references{
    {.runs = "BM_RpcRoundTrip/tcp_nodelay:([01])",
     .figure = "median_ms",
     .benchmark = "BM_BareClientRoundTrip/tcp_nodelay:$1",
     .what =
         "the floor: the same exchange, a request and its answer, made by bare clients of the MQTT library,"
         " each on one connection as ours"},
    {.runs = "BM_BareClientRoundTrip/tcp_nodelay:0",
     .figure = "median_ms",
     .benchmark = "BM_BareClientRoundTrip/tcp_nodelay:1",
     .what = "the same floor on a broker with set_tcp_nodelay"},
    {.runs = "BM_BareClientRoundTrip/tcp_nodelay:1",
     .figure = "median_ms",
     .isFloor = true,
     .what = "the round trips through a broker with set_tcp_nodelay"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
