// ctest-labels: mqtt
// Kept in a program of its own: with a single MQTT client in the process the library
// connects without waiting for its polling rounds, so the times measured are the client's.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "net/MQTTRpcClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Mosquitto.h"

using MQTT::Client;
using TestSupport::MosquittoBroker;
using namespace std::chrono_literals;

namespace {
namespace MQTTReconnect_test {

// Counts the emissions of a signal and waits for them.
class Counter {
 public:
  explicit Counter(LinuxLib::Signal<>& signal) : m_signal(signal) {
    m_id = signal.connect([this] {
      std::lock_guard lock(m_lock);
      ++m_count;
      m_changed.notify_all();
    });
  }
  ~Counter() { m_signal.disconnect(m_id); }
  bool waitFor(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
  }

 private:
  LinuxLib::Signal<>& m_signal;
  int m_id;
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
};

MQTT::Config settingsFor(const std::string& address) {
  MQTT::Config config("site/dev1", "reconnect");
  config.setUrl(address);
  return config;
}

TEST(MQTTReconnectTest, AfterABrokerRestartTheClientReconnectsAndSubscribesAgain) {
  MosquittoBroker broker;
  Client client("site/dev1", "reconnect");
  client.setConfig(settingsFor(broker.address()));
  std::mutex lock;
  std::condition_variable heard;
  std::vector<std::string> pings;
  client.subscribeCommand(
      "ping",
      [&](const MQTT::Message& message) {
        std::lock_guard guard(lock);
        pings.push_back(message.payload);
        heard.notify_all();
      },
      true);
  auto waitForPing = [&](size_t count) {
    std::unique_lock guard(lock);
    return heard.wait_for(guard, 3s, [&] { return pings.size() >= count; });
  };
  // `connected` tells that the subscriptions went out; the broker confirms each one.
  std::atomic<int> confirmations{0};
  const int slot = client.subscribed.connect([&](const std::string& topic) {
    if (topic == "site/dev1/ping") ++confirmations;
  });
  struct Disconnect {
    LinuxLib::Signal<std::string>& signal;
    int slot;
    ~Disconnect() { signal.disconnect(slot); }
  } disconnectSlot{client.subscribed, slot};
  auto waitForConfirmation = [&](int count) {
    for (int i = 0; i < 300 && confirmations < count; ++i) std::this_thread::sleep_for(10ms);
    return confirmations >= count;
  };
  Counter connected(client.connected), disconnected(client.disconnected);
  client.start();
  ASSERT_TRUE(connected.waitFor(1, 5s));
  ASSERT_TRUE(waitForConfirmation(1));
  TestSupport::mosquittoPublish(broker, "site/dev1/ping", "before", 1);
  ASSERT_TRUE(waitForPing(1));

  broker.kill();
  ASSERT_TRUE(disconnected.waitFor(1, 5s));
  broker.start();
  const auto restarted = std::chrono::steady_clock::now();
  // A new attempt 2 s after the loss, then the subscriptions again. The Paho C library of
  // the distribution (1.3.12) adds one round of its 1 s socket polling to every connection
  // made while its threads already run (bench_mqtt measures the whole).
  ASSERT_TRUE(connected.waitFor(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 3500ms);
  ASSERT_TRUE(waitForConfirmation(2));
  TestSupport::mosquittoPublish(broker, "site/dev1/ping", "after", 1);
  ASSERT_TRUE(waitForPing(2));
  EXPECT_EQ(pings, (std::vector<std::string>{"before", "after"}));
}

TEST(MQTTReconnectTest, ALostConnectionIsTakenUpAgainOnceByTheClientAlone) {
  MosquittoBroker broker;
  Client client("site/dev1", "taken");
  MQTT::Config config = settingsFor(broker.address());
  config.setClientId("taken");
  client.setConfig(config);
  Counter connected(client.connected), disconnected(client.disconnected);
  client.start();
  ASSERT_TRUE(connected.waitFor(1, 5s));

  // A second client with the same id makes the broker drop ours, then goes away itself.
  TestSupport::ChildProcess thief({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
                                   "taken", "-t", "site/other", "-m", "x"});
  ASSERT_EQ(thief.wait(), 0);
  ASSERT_TRUE(disconnected.waitFor(1, 5s));
  ASSERT_TRUE(connected.waitFor(2, 5s));
  // Only the client's own attempt connects: a second connection would replace the first and
  // report itself once more.
  EXPECT_FALSE(connected.waitFor(3, 3s));
  EXPECT_TRUE(client.isConnected());
}

TEST(MQTTReconnectTest, ARefusedLoginIsTriedAgainWhileStarted) {
  MosquittoBroker broker(MosquittoBroker::Login{"device", "right"});
  Client client("site/dev1", "login");
  MQTT::Config config = settingsFor(broker.address());
  config.setUsername("device");
  config.setPassword("wrong");
  client.setConfig(config);
  Counter failures(client.connectFailed);
  client.start();
  ASSERT_TRUE(failures.waitFor(2, 6s));
  EXPECT_FALSE(client.isConnected());

  // The right password, taken while running, restarts the client.
  Counter connected(client.connected);
  config.setPassword("right");
  client.setConfig(config);
  EXPECT_TRUE(connected.waitFor(1, 6s));
  EXPECT_TRUE(client.isConnected());
}

}  // namespace MQTTReconnect_test
}  // namespace
