// Reconnection after a broker restart: the broker is killed and started again at once on
// the same port, and each client of the process is timed until it is back: connected,
// subscribed again and hearing its own retained status, which it publishes on each
// connection as the MQTT service does. Times count from the broker accepting connections
// again; "from_loss" counts from the kill. The client waits a designed 2 s after a loss
// before it tries again, the reference of the time from the loss. Argument: how many clients
// the process holds (the service has two).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "bench/Reference.h"
#include "bench/Runs.h"
#include "net/MQTTRpcClient.h"
#include "tests/support/Mosquitto.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRestarts = 8;

double millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One client that publishes its retained status on each connection and notes when it hears it.
class StatusClient {
 public:
  StatusClient(const TestSupport::MosquittoBroker& broker, const std::string& name)
      : m_client("bench/" + name, name) {
    MQTT::Config config("bench/" + name, name);
    config.setUrl(broker.address());
    config.setClientId(name);
    m_client.setConfig(config);
    m_client.subscribeCommand(
        "status",
        [this](const MQTT::Message&) {
          std::lock_guard lock(m_lock);
          m_back = Clock::now();
          ++m_heard;
          m_changed.notify_all();
        },
        true);
    m_client.connected.connect([this] {
      m_client.publish(MQTT::Message{"status", "online", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce}, true);
    });
    m_client.start();
  }

  int heard() {
    std::lock_guard lock(m_lock);
    return m_heard;
  }
  // When the status was heard for more than the given count; false after 10 s.
  bool waitBack(int count, Clock::time_point& at) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_heard > count; })) return false;
    at = m_back;
    return true;
  }

 private:
  MQTT::Client m_client;
  std::mutex m_lock;
  std::condition_variable m_changed;
  Clock::time_point m_back;
  int m_heard = 0;
};

void BM_ReconnectAfterBrokerRestart(benchmark::State& state) {
  TestSupport::MosquittoBroker broker;
  std::vector<std::unique_ptr<StatusClient>> clients;
  for (int i = 0; i < state.range(0); ++i)
    clients.push_back(std::make_unique<StatusClient>(broker, "client" + std::to_string(i)));
  Clock::time_point at;
  for (auto& client : clients)
    if (!client->waitBack(0, at)) state.SkipWithError("no first connection");
  std::vector<double> fromUp, fromLoss;
  for (auto _ : state) {
    std::vector<int> before;
    for (auto& client : clients) before.push_back(client->heard());
    const auto killed = Clock::now();
    broker.kill();
    broker.start();
    const auto up = Clock::now();
    double slowest = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!clients[i]->waitBack(before[i], at)) {
        state.SkipWithError("a client did not come back");
        return;
      }
      fromUp.push_back(millisBetween(up, at));
      fromLoss.push_back(millisBetween(killed, at));
      slowest = std::max(slowest, millisBetween(up, at));
    }
    state.SetIterationTime(slowest / 1000);
  }
  const auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  state.counters["mean_ms"] = mean(fromUp);
  state.counters["worst_ms"] = *std::max_element(fromUp.begin(), fromUp.end());
  state.counters["mean_from_loss_ms"] = mean(fromLoss);
  state.counters["worst_from_loss_ms"] = *std::max_element(fromLoss.begin(), fromLoss.end());
}
BENCHMARK(BM_ReconnectAfterBrokerRestart)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(BenchRuns::count(kRestarts))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const BenchReference::Rules reconnectReferences{
    {.runs = "BM_ReconnectAfterBrokerRestart/clients:[12]",
     .figure = "mean_from_loss_ms",
     .aim = 2000,
     .what = "the client's designed wait after a loss"},
};

}  // namespace
