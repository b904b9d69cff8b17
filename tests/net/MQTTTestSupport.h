#pragma once
// Shared by the MQTT suites: a listener that records what it hears, and waits for it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/MQTTClientListener.h"
#include "net/MQTTRpcClient.h"
#include "tests/support/TestSupport.h"

namespace MQTTTest {

using namespace std::chrono_literals;

// Whether a client has connected and the broker has confirmed its round of subscriptions (every
// topic of its registrations) since this was made. Its `connected` signal comes once the round
// is sent: a message published before a subscription is confirmed may be dropped by the
// broker, and a test that registers or removes topics before then races that round, which may
// bind again what the test has just removed.
class Settled {
 public:
  explicit Settled(MQTT::Client& client)
      : m_client(client),
        m_connectedSlot(client.connected.connect([this] {
          std::lock_guard lock(m_lock);
          m_connected = true;
          m_changed.notify_all();
        })),
        m_subscribedSlot(client.subscribed.connect([this](const std::string& topic) {
          std::lock_guard lock(m_lock);
          m_confirmed.insert(topic);
          m_changed.notify_all();
        })) {}
  // Waits for emissions under way: nothing of this is used after it.
  ~Settled() {
    m_client.connected.disconnect(m_connectedSlot);
    m_client.subscribed.disconnect(m_subscribedSlot);
  }
  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;

  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] {
      if (!m_connected) return false;
      for (const auto& topic : m_client.subscriptions())
        if (m_confirmed.count(topic) == 0) return false;
      return true;
    });
  }

 private:
  MQTT::Client& m_client;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_connected = false;
  std::set<std::string> m_confirmed;
  const int m_connectedSlot;
  const int m_subscribedSlot;
};

// Starts the client and waits until it has settled.
inline bool startSettled(MQTT::Client& client, std::chrono::milliseconds timeout = 10s) {
  Settled settled(client);
  client.start();
  return settled.wait(timeout);
}

// The subscriptions of a client the broker has confirmed since this was made. A message
// published before its subscription is confirmed may be dropped by the broker, so a test
// waits for the subscriptions it relies on before it sends.
class Confirmations {
 public:
  explicit Confirmations(MQTT::Client& client)
      : m_client(client), m_slot(client.subscribed.connect([this](const std::string& topic) {
          std::lock_guard lock(m_lock);
          m_topics.insert(topic);
          m_changed.notify_all();
        })) {}
  ~Confirmations() { m_client.subscribed.disconnect(m_slot); }
  Confirmations(const Confirmations&) = delete;
  Confirmations& operator=(const Confirmations&) = delete;

  bool waitFor(const std::set<std::string>& topics, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] {
      for (const auto& topic : topics)
        if (m_topics.count(topic) == 0) return false;
      return true;
    });
  }

 private:
  MQTT::Client& m_client;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<std::string> m_topics;
  const int m_slot;
};

class RecordingListener : public MQTTClientListener {
 public:
  void onConnected() override { add("connected"); }
  void onDisconnected() override { add("disconnected"); }
  void onSubscribed(const std::string& topic) override { add("subscribed " + topic); }
  void onUnsubscribed(const std::string& topic) override { add("unsubscribed " + topic); }
  void onMessageSent(int) override { add("sent"); }
  void onMessageDelivered(int) override { add("delivered"); }
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override {
    add("received " + topic + " " + payload + " qos=" + std::to_string(qos) + (retained ? " retained" : ""));
  }
  void onConnectFailed(const std::string& reason) override { add("connect failed: " + reason); }
  void onSubscribeFailed(const std::string& topic) override { add("subscribe failed " + topic); }
  void onUnsubscribeFailed(const std::string& topic) override { add("unsubscribe failed " + topic); }
  void onMessageSendFailed(int) override { add("send failed"); }

  // Waits until the event has been heard count times in all.
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 5s, int count = 1) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return countLocked(event) >= count; });
  }
  // Waits for the first event that begins with the prefix and returns it (empty: none).
  std::string waitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_lock);
    std::string found;
    m_changed.wait_for(lock, timeout, [&] {
      for (const auto& event : m_events)
        if (event.rfind(prefix, 0) == 0) {
          found = event;
          return true;
        }
      return false;
    });
    return found;
  }
  int count(const std::string& event) {
    std::lock_guard lock(m_lock);
    return countLocked(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }

 private:
  void add(const std::string& event) {
    std::lock_guard lock(m_lock);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  int countLocked(const std::string& event) const {
    int n = 0;
    for (const auto& e : m_events) n += e == event;
    return n;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

}  // namespace MQTTTest
