#pragma once
// Another process's view of the service over the broker: a client that publishes and keeps
// every message it receives, and waits for the ones a test expects.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/MQTTClient.h"
#include "tests/support/QuietMqttListener.h"

namespace AppTest {

using namespace std::chrono_literals;

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
  // When it came.
  std::chrono::steady_clock::time_point at;
};

class MqttPeer : public TestSupport::QuietMqttListener {
 public:
  // Connected and subscribed to every topic given when the constructor returns.
  MqttPeer(const std::string& url, const std::vector<std::string>& topics) : m_client(this) {
    m_client.setUrl(url);
    // Unique across the test programs running at once: the broker drops a client when
    // another connects with its identifier (an address alone repeats from run to run).
    static std::atomic<int> peers{0};
    m_client.setClientId("peer_" + std::to_string(::getpid()) + "_" + std::to_string(++peers));
    m_client.connect();
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, 10s, [&] { return m_connected; }))
      throw std::runtime_error("peer not connected");
    lock.unlock();
    for (const auto& topic : topics) {
      m_client.subscribe(topic, 0);
      m_client.wait(5000);
    }
  }
  ~MqttPeer() override { m_client.close(); }

  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    m_client.publish(topic, payload, 0, retained);
  }

  // The first message on the topic not taken before; an empty topic after the time-out.
  Received take(const std::string& topic, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_lock);
    Received found;
    m_changed.wait_for(lock, timeout, [&] {
      for (auto it = m_messages.begin(); it != m_messages.end(); ++it)
        if (it->topic == topic) {
          found = *it;
          m_messages.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until `count` messages satisfy the test.
  bool waitFor(const std::function<bool(const Received&)>& test, size_t count,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return countLocked(test) >= count; });
  }
  size_t count(const std::function<bool(const Received&)>& test) {
    std::lock_guard lock(m_lock);
    return countLocked(test);
  }
  // How often the connection was lost (a lost connection loses the QoS 0 messages on the way).
  int disconnections() const { return m_disconnections; }

  // Every message kept, in the order they came.
  std::vector<Received> messages() {
    std::lock_guard lock(m_lock);
    return m_messages;
  }

  void clear() {
    std::lock_guard lock(m_lock);
    m_messages.clear();
  }

  void onConnected() override {
    std::lock_guard lock(m_lock);
    m_connected = true;
    m_changed.notify_all();
  }
  void onMessageReceived(const std::string& topic, const std::string& payload, int, bool retained) override {
    std::lock_guard lock(m_lock);
    m_messages.push_back({topic, payload, retained, std::chrono::steady_clock::now()});
    m_changed.notify_all();
  }
  void onDisconnected() override { ++m_disconnections; }

 private:
  size_t countLocked(const std::function<bool(const Received&)>& test) const {
    size_t n = 0;
    for (const auto& message : m_messages) n += test(message);
    return n;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_connected = false;
  std::atomic<int> m_disconnections{0};
  std::vector<Received> m_messages;
  MQTTClient m_client;
};

}  // namespace AppTest
