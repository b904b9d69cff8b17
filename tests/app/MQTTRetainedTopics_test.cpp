// ctest-labels: mqtt
// The retained topics that mirror the card manager, published from two threads at once: one
// made its message from the manager as it was and is held before handing it on, the manager
// changes and the other thread publishes the change. The broker keeps the message it receives
// last, so that must be the newer one, however the threads interleave.
#include "src/app/MQTTRetainedTopics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace MQTTRetainedTopics_test {

using IPC::MQTT::Message;
using IPC::MQTT::RetainedTopics;
using nlohmann::json;
using namespace std::chrono_literals;

// A manager that is Initializing (version 0) until the test makes it Idle (version 1). The
// first read of it is held, once made, until the test lets it go.
class HeldManager {
 public:
  RFID::Manager::Status status() {
    RFID::Manager::Status status;
    const bool idle = m_version.load() == 1;
    status.state = idle ? RFID::Manager::Idle : RFID::Manager::Initializing;
    status.active = idle;
    holdTheFirstRead();
    return status;
  }
  RFID::Info info() {
    RFID::Info info = infoOf(m_version.load());
    holdTheFirstRead();
    return info;
  }
  static RFID::Info infoOf(int version) {
    RFID::Info info;
    info.setModel("model " + std::to_string(version));
    return info;
  }

  void change() { m_version = 1; }
  bool waitUntilHeld() {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, 30s, [this] { return m_held; });
  }
  void release() {
    std::lock_guard lock(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  void holdTheFirstRead() {
    std::unique_lock lock(m_lock);
    if (std::exchange(m_reads, m_reads + 1) != 0) return;
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }

  std::atomic<int> m_version{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_reads = 0;
  bool m_held = false;
  bool m_released = false;
};

// What reached the client, in order.
class Client {
 public:
  void publish(const Message& message) {
    std::lock_guard lock(m_lock);
    m_messages.push_back(message);
    m_changed.notify_all();
  }
  // Waits up to `limit` for `count` messages.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_messages.size() >= count; });
  }
  std::vector<Message> messages() {
    std::lock_guard lock(m_lock);
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Message> m_messages;
};

struct Race {
  const char* name;
  std::string topic;
  // Publishes from the manager as it is (held once it has read it).
  std::function<void(RetainedTopics&)> early;
  // Publishes the change.
  std::function<void(RetainedTopics&)> late;
  // Which version a published payload shows.
  std::function<int(const json&)> version;
};

TEST(RetainedTopics, TheMessageReceivedLastIsTheNewest) {
  const std::vector<Race> races = {
      // At a connection, or asked with "status/get"; then the state event.
      {"the status, then the state event", "status", [](RetainedTopics& topics) { topics.publishStatus(); },
       [](RetainedTopics& topics) { topics.publishStatus(); },
       [](const json& payload) { return payload["device"]["state"].get<int>(); }},
      {"\"info/get\", then the information event", "info",
       [](RetainedTopics& topics) { topics.publishInfo(); },
       [](RetainedTopics& topics) { topics.publishInfo(HeldManager::infoOf(1)); },
       [](const json& payload) {
         return std::stoi(payload["device"]["model"].get<std::string>().substr(6));
       }},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    HeldManager manager;
    Client client;
    RetainedTopics topics({[&] { return manager.status(); }, [&] { return manager.info(); }},
                          [&](const Message& message) { client.publish(message); });
    std::thread early([&] { race.early(topics); });
    if (!manager.waitUntilHeld()) {
      manager.release();
      early.join();
      FAIL() << "the manager was never read";
    }
    manager.change();
    std::thread late([&] { race.late(topics); });
    // Out of turn, the newer message would reach the client now, ahead of the held one; in
    // turn it cannot, and this wait ends with nothing received.
    client.waitFor(1, 1s);
    manager.release();
    early.join();
    late.join();

    const std::vector<Message> messages = client.messages();
    ASSERT_EQ(messages.size(), 2u);
    std::vector<int> versions;
    for (const Message& message : messages) {
      EXPECT_EQ(message.topic, race.topic);
      EXPECT_TRUE(message.retained);
      versions.push_back(race.version(json::parse(message.payload)));
    }
    EXPECT_EQ(versions, (std::vector<int>{0, 1}));
  }
}

}  // namespace MQTTRetainedTopics_test
}  // namespace
