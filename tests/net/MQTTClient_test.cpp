// ctest-labels: mqtt
#include "net/MQTTClient.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "net/MQTTMemoryPersistence.h"
#include "tests/net/MQTTTestSupport.h"
#include "tests/support/ChildModes.h"
#include "tests/support/Mosquitto.h"

using MQTTTest::RecordingListener;
using TestSupport::MosquittoBroker;
using TestSupport::MosquittoSubscriber;
using namespace std::chrono_literals;

namespace {
namespace MQTTClient_test {

constexpr const char* kWillBrokerVariable = "MQTT_WILL_BROKER";
constexpr const char* kWillReadyVariable = "MQTT_WILL_READY";

// A broker on a loaded machine (a password check costs it a key derivation) may take seconds
// to answer; only the test of a silent broker wants the time-out short.
struct Connection {
  explicit Connection(const std::string& address, int connectTimeoutSeconds = 10) {
    client.setClientId("test-" + std::to_string(++s_count));
    client.setUrl(address);
    client.setConnectTimeout(connectTimeoutSeconds);
  }
  bool connect() {
    client.connect();
    return listener.waitFor("connected", 20s);
  }
  RecordingListener listener;
  MQTTClient client{&listener};
  static inline int s_count = 0;
};

class MQTTClientTest : public ::testing::Test {
 protected:
  MosquittoBroker m_broker;
};

TEST(MQTTClientOffline, OperationsBeforeTheFirstAttemptFailWithoutEvents) {
  RecordingListener listener;
  MQTTClient client(&listener);
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(client.publish("t", "x", 1, false));
  EXPECT_FALSE(client.subscribe("t", 0));
  EXPECT_FALSE(client.unsubscribe("t"));
  EXPECT_FALSE(client.disconnect(0));
  EXPECT_FALSE(client.wait(0));
  EXPECT_TRUE(listener.events().empty());
}

TEST(MQTTClientOffline, SettingsAreKeptForTheNextAttempt) {
  MQTTClient client(nullptr);
  EXPECT_EQ(client.clientId(), "orvo_mqtt_client");
  EXPECT_EQ(client.username(), "");
  EXPECT_EQ(client.password(), "");
  client.setUsername("user");
  client.setPassword("secret");
  client.setUrl("127.0.0.1:1");
  EXPECT_EQ(client.username(), "user");
  EXPECT_EQ(client.password(), "secret");
  EXPECT_EQ(client.url(), "127.0.0.1:1");
}

TEST_F(MQTTClientTest, ConnectsSubscribesPublishesAndDisconnects) {
  Connection c(m_broker.address());
  ASSERT_TRUE(c.connect());
  EXPECT_TRUE(c.client.isConnected());
  ASSERT_TRUE(c.client.subscribe("a/+", 1));
  ASSERT_TRUE(c.listener.waitFor("subscribed a/+"));

  TestSupport::mosquittoPublish(m_broker, "a/b", "from outside", 1);
  EXPECT_TRUE(c.listener.waitFor("received a/b from outside qos=1"));
  ASSERT_TRUE(c.client.publish("a/c", "to myself", 0, false));
  EXPECT_TRUE(c.listener.waitFor("received a/c to myself qos=0"));
  EXPECT_TRUE(c.listener.waitFor("sent"));

  ASSERT_TRUE(c.client.unsubscribe("a/+"));
  ASSERT_TRUE(c.listener.waitFor("unsubscribed a/+"));
  ASSERT_TRUE(c.client.disconnect(0));
  EXPECT_TRUE(c.listener.waitFor("disconnected"));
  EXPECT_FALSE(c.client.isConnected());
}

TEST_F(MQTTClientTest, QosAndRetainedFlagsPassUnchanged) {
  Connection publisher(m_broker.address());
  Connection subscriber(m_broker.address());
  ASSERT_TRUE(publisher.connect());
  ASSERT_TRUE(subscriber.connect());
  struct Case {
    int qos;
    bool retained;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{2, false}}) {
    const std::string topic = "q/" + std::to_string(c.qos) + (c.retained ? "r" : "n");
    const std::string expected =
        "received " + topic + " v qos=" + std::to_string(c.qos) + (c.retained ? " retained" : "");
    // A retained message is published first and reaches the later subscription flagged.
    if (c.retained) {
      ASSERT_TRUE(publisher.client.publish(topic, "v", c.qos, true));
      ASSERT_TRUE(publisher.client.wait(2000));
    }
    ASSERT_TRUE(subscriber.client.subscribe(topic, 2));
    ASSERT_TRUE(subscriber.listener.waitFor("subscribed " + topic));
    if (!c.retained) {
      ASSERT_TRUE(publisher.client.publish(topic, "v", c.qos, false));
    }
    EXPECT_TRUE(subscriber.listener.waitFor(expected)) << expected;
  }
}

TEST_F(MQTTClientTest, ConnectingAgainReplacesTheConnection) {
  Connection c(m_broker.address());
  ASSERT_TRUE(c.connect());
  c.client.connect();
  ASSERT_TRUE(c.listener.waitFor("connected", 20s, 2));
  ASSERT_TRUE(c.client.subscribe("r", 0));
  EXPECT_TRUE(c.listener.waitFor("subscribed r"));
  ASSERT_TRUE(c.client.publish("r", "again", 0, false));
  EXPECT_TRUE(c.listener.waitFor("received r again qos=0"));
  // The replaced client's end is not reported as a loss of the new one.
  EXPECT_EQ(c.listener.count("disconnected"), 0);
}

// A listener that keeps the library's thread in its first message for a while.
class SlowListener : public RecordingListener {
 public:
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override {
    if (!std::exchange(m_slowed, true)) {
      entered.set_value();
      std::this_thread::sleep_for(300ms);
    }
    RecordingListener::onMessageReceived(topic, payload, qos, retained);
  }
  std::promise<void> entered;

 private:
  bool m_slowed = false;
};

TEST_F(MQTTClientTest, AReplacedClientOutlivesItsRunningCallback) {
  SlowListener listener;
  MQTTClient client(&listener);
  client.setUrl(m_broker.address());
  client.connect();
  ASSERT_TRUE(listener.waitFor("connected"));
  ASSERT_TRUE(client.subscribe("slow", 0));
  ASSERT_TRUE(listener.waitFor("subscribed slow"));
  ASSERT_TRUE(client.publish("slow", "x", 0, false));
  ASSERT_EQ(listener.entered.get_future().wait_for(5s), std::future_status::ready);
  client.connect();  // replaces the client whose callback is running
  EXPECT_TRUE(listener.waitFor("received slow x qos=0"));
  EXPECT_TRUE(listener.waitFor("connected", 5s, 2));
}

TEST_F(MQTTClientTest, ALostConnectionIsReportedAndNotRetriedByTheWrapper) {
  Connection c(m_broker.address());
  ASSERT_TRUE(c.connect());
  m_broker.kill();
  ASSERT_TRUE(c.listener.waitFor("disconnected"));
  EXPECT_FALSE(c.client.publish("t", "lost", 0, false));
  m_broker.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.listener.count("connected"), 1);
  EXPECT_TRUE(c.connect());
}

// Counts what arrives on one topic, payloads kept, without the recording listener's history.
class ArrivalCounter : public RecordingListener {
 public:
  void onMessageReceived(const std::string&, const std::string& payload, int, bool) override {
    std::lock_guard lock(m_lock);
    m_payloads.insert(payload);
    m_arrived.notify_all();
  }
  size_t waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    m_arrived.wait_for(lock, timeout, [&] { return m_payloads.size() >= count; });
    return m_payloads.size();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::set<std::string> m_payloads;
};

// The library checks for room and queues a publish in two steps; two threads passing the check
// together overfill its buffer, and it then silently discards the oldest queued message.
TEST(MQTTClientBurst, PublishesFromSeveralThreadsAtAFullBufferAllArrive) {
  MosquittoBroker::Options options;
  options.unboundedQueues = true;
  MosquittoBroker broker(options);
  ArrivalCounter counter;
  MQTTClient subscriber(&counter);
  subscriber.setUrl(broker.address());
  subscriber.connect();
  ASSERT_TRUE(counter.RecordingListener::waitFor("connected", 20s));
  ASSERT_TRUE(subscriber.subscribe("burst", 0));
  ASSERT_TRUE(counter.RecordingListener::waitFor("subscribed burst"));

  Connection publisher(broker.address());
  publisher.client.setBuffering(8, 30000);
  ASSERT_TRUE(publisher.connect());
  constexpr int Threads = 4;
  constexpr int PerThread = 1000;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i)
        if (!publisher.client.publish("burst", std::to_string(t) + "/" + std::to_string(i), 0, false))
          ++refused;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(counter.waitFor(Threads * PerThread, 60s), size_t(Threads * PerThread));
}

// Answers each question, from the library's callback, through the client it is given. It
// takes a moment first, as a handler that reads its request does.
class Answerer : public RecordingListener {
 public:
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override {
    if (topic != "question") return RecordingListener::onMessageReceived(topic, payload, qos, retained);
    {
      std::lock_guard lock(m_lock);
      ++m_entered;
      m_changed.notify_all();
    }
    std::this_thread::sleep_for(20ms);
    through->publish("answer", payload, 0, false);
  }
  bool waitEntered(int count) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, 5s, [&] { return m_entered >= count; });
  }
  MQTTClient* through = nullptr;  // set before the first question

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_entered = 0;
};

// The library calls back holding a lock of the whole process, and a publish from another
// thread may wait for that lock inside the library. A callback that publishes (an answer, an
// error report) through the client that thread publishes on, or through any other client of
// the process, must not wait for that publish in turn.
TEST(MQTTClientCallbackPublish, AnswersFromCallbacksAndPublishesFromAThreadDoNotWaitForEachOther) {
  constexpr int Questions = 20;
  for (const bool throughAnotherClient : {false, true}) {
    SCOPED_TRACE(throughAnotherClient ? "answers through another client" : "answers through its own client");
    MosquittoBroker broker;
    MosquittoSubscriber answers(broker, {"answer"});
    // Left behind, never destroyed, when the two publishes wait for each other for ever.
    struct Clients {
      Answerer answerer;
      MQTTClient answering{&answerer};
      std::optional<Connection> other;
      std::promise<void> asked;
    };
    auto clients = std::make_unique<Clients>();
    Clients& c = *clients;
    c.answering.setClientId("answering");
    c.answering.setUrl(broker.address());
    c.answering.connect();
    ASSERT_TRUE(c.answerer.waitFor("connected", 20s));
    c.answerer.through = &c.answering;
    if (throughAnotherClient) {
      c.other.emplace(broker.address());
      ASSERT_TRUE(c.other->connect());
      c.answerer.through = &c.other->client;
    }
    ASSERT_TRUE(c.answering.subscribe("question", 0));
    ASSERT_TRUE(c.answerer.waitFor("subscribed question"));

    // Each question is followed by a remark published while its answer is being made. At
    // QoS 1 the library takes its lock of the whole process to number the message.
    auto asked = c.asked.get_future();
    std::thread asking([&c] {
      for (int i = 0; i < Questions; ++i) {
        c.answerer.through->publish("question", std::to_string(i), 1, false);
        if (c.answerer.waitEntered(i + 1)) c.answerer.through->publish("remark", std::to_string(i), 1, false);
      }
      c.asked.set_value();
    });
    if (asked.wait_for(20s) != std::future_status::ready) {
      asking.detach();
      clients.release();
      FAIL() << "a publish from a callback and one from another thread wait for each other";
    }
    asking.join();
    ASSERT_TRUE(answers.waitForLines(Questions, 20s));
    std::vector<std::string> expected;
    for (int i = 0; i < Questions; ++i) expected.push_back("answer " + std::to_string(i));
    EXPECT_EQ(answers.lines(), expected);
  }
}

// Connects the client under the identifier given and has it ask the broker for "question", as
// the clients that answer from their callbacks do.
void connectForQuestions(MQTTClient& client, RecordingListener& listener, const std::string& id,
                         const MosquittoBroker& broker) {
  client.setClientId(id);
  client.setUrl(broker.address());
  client.connect();
  ASSERT_TRUE(listener.waitFor("connected", 20s));
  ASSERT_TRUE(client.subscribe("question", 0));
  ASSERT_TRUE(listener.waitFor("subscribed question"));
}

// Answers a question four times from the library's callback, then lets the test go on while the
// callback still runs.
class FourAnswers : public RecordingListener {
 public:
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override {
    if (topic != "question") return RecordingListener::onMessageReceived(topic, payload, qos, retained);
    for (int i = 1; i <= 4; ++i) client->publish("answer", std::to_string(i), 0, false);
    answered.set_value();
    std::this_thread::sleep_for(100ms);
  }
  MQTTClient* client = nullptr;  // set before the question
  std::promise<void> answered;
};

// The library makes room in its buffer on its own threads, which wait while one of them runs a
// callback: a callback that publishes into a full buffer must not wait there for room, and
// loses nothing. Its publishes go out in the order it made them: those made while an earlier
// one waits for room queue behind it. A disconnect asked for after those publishes goes after
// them.
TEST(MQTTClientCallbackPublish, ACallbackPublishingIntoAFullBufferLosesNothing) {
  MosquittoBroker broker;
  MosquittoSubscriber answers(broker, {"answer"});
  FourAnswers listener;
  MQTTClient client(&listener);
  listener.client = &client;
  client.setBuffering(1, 3000);
  ASSERT_NO_FATAL_FAILURE(connectForQuestions(client, listener, "answering", broker));
  TestSupport::mosquittoPublish(broker, "question", "?");
  ASSERT_EQ(listener.answered.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(client.disconnect(5000));
  answers.waitForLines(4, 10s);
  EXPECT_EQ(answers.lines(), (std::vector<std::string>{"answer 1", "answer 2", "answer 3", "answer 4"}));
}

// Publishes an event from the library's callback for each question, then tells the test which.
class EventOnCallback : public RecordingListener {
 public:
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override {
    if (topic != "question") return RecordingListener::onMessageReceived(topic, payload, qos, retained);
    client->publish("events", "callback " + payload, 0, false);
    published = std::stoi(payload);
  }
  MQTTClient* client = nullptr;  // set before the first question
  std::atomic<int> published{-1};
};

// A publish made on a callback of the library goes out from the wrapper's task thread. One that
// another thread makes once the callback has made its own must not overtake it: a service's
// events (an answer made on the callback, an event of the card manager's thread after it) reach
// the host in the order they were published. The other thread publishes the moment it learns
// of the callback's publish, while that publish may still wait for the task thread.
TEST(MQTTClientCallbackPublish, APublishFromAnotherThreadNeverOvertakesOneACallbackMadeBefore) {
  constexpr int Rounds = 40;
  MosquittoBroker broker;
  MosquittoSubscriber events(broker, {"events"});
  EventOnCallback listener;
  MQTTClient client(&listener);
  listener.client = &client;
  ASSERT_NO_FATAL_FAILURE(connectForQuestions(client, listener, "events", broker));
  std::vector<std::string> expected;
  for (int i = 0; i < Rounds; ++i) {
    ASSERT_TRUE(client.publish("question", std::to_string(i), 0, false));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listener.published != i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(listener.published, i);
    ASSERT_TRUE(client.publish("events", "thread " + std::to_string(i), 0, false));
    expected.push_back("events callback " + std::to_string(i));
    expected.push_back("events thread " + std::to_string(i));
  }
  ASSERT_TRUE(events.waitForLines(2 * Rounds, 20s));
  EXPECT_EQ(events.lines(), expected);
}

TEST(MQTTClientRefused, WrongPasswordIsRefusedAndTheRightOneAccepted) {
  MosquittoBroker broker(MosquittoBroker::Login{"device", "right"});
  Connection wrong(broker.address());
  wrong.client.setUsername("device");
  wrong.client.setPassword("wrong");
  wrong.client.connect();
  const std::string failure = wrong.listener.waitForPrefix("connect failed: ", 20s);
  EXPECT_TRUE(failure == "connect failed: Not authorized" ||
              failure == "connect failed: Bad user name or password")
      << failure;

  Connection right(broker.address());
  right.client.setUsername("device");
  right.client.setPassword("right");
  EXPECT_TRUE(right.connect());
}

TEST(MQTTClientRefused, ASilentBrokerTimesOut) {
  TestSupport::SilentBroker silent;
  Connection c(silent.address(), 1);
  c.client.connect();
  // The library notices the time-out only on its next round of checks.
  EXPECT_EQ(c.listener.waitForPrefix("connect failed: ", 10s), "connect failed: Connection timeout");
}

TEST(MQTTClientRefused, AnUnusableUrlIsReportedAsAFailedAttempt) {
  Connection c("nonsense://127.0.0.1:1");
  c.client.connect();
  EXPECT_NE(c.listener.waitForPrefix("connect failed: "), "");
  EXPECT_FALSE(c.client.isConnected());
}

TEST_F(MQTTClientTest, TheLastWillIsPublishedWhenTheClientDies) {
  MosquittoSubscriber subscriber(m_broker, {"will/#"});
  TestSupport::TempDir dir;
  const auto ready = dir.path() / "ready";
  // This program again, in its helper mode (see main below).
  TestSupport::ChildSetup setup;
  setup.environment =
      TestSupport::environmentWith({{kWillBrokerVariable, m_broker.address()}, {kWillReadyVariable, ready.string()}});
  TestSupport::ChildProcess child({"/proc/self/exe"}, setup);
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));
  EXPECT_TRUE(subscriber.lines().empty());
  child.kill(SIGKILL);
  child.wait();
  ASSERT_TRUE(subscriber.waitForLines(1, 5s));
  EXPECT_EQ(subscriber.lines().at(0), "will/topic gone");
}

TEST(MQTTMemoryPersistenceTest, JoinsBuffersAndListsKeysInOrder) {
  MQTTMemoryPersistence store;
  EXPECT_TRUE(store.keys().empty());
  std::string ab = "ab", empty, c = "c";
  store.put("k", {mqtt::string_view(ab), mqtt::string_view(empty), mqtt::string_view(c)});
  EXPECT_EQ(store.get("k"), "abc");
  store.put("k", {mqtt::string_view(c)});
  EXPECT_EQ(store.get("k"), "c");
  store.put("b", {});
  store.put("a", {});
  const auto keys = store.keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "a");
  EXPECT_EQ(keys[1], "b");
  EXPECT_EQ(keys[2], "k");
  EXPECT_TRUE(store.contains_key("a"));
  store.remove("a");
  EXPECT_FALSE(store.contains_key("a"));
  store.clear();
  EXPECT_TRUE(store.keys().empty());
}

TEST(MQTTMemoryPersistenceTest, MissingKeysThrowWithCodeMinusTwo) {
  MQTTMemoryPersistence store;
  for (auto operation : {+[](MQTTMemoryPersistence& s) { (void)s.get("x"); },
                         +[](MQTTMemoryPersistence& s) { s.remove("x"); }}) {
    try {
      operation(store);
      ADD_FAILURE() << "no exception";
    } catch (const mqtt::persistence_exception& e) {
      EXPECT_EQ(e.get_return_code(), -2);
    }
  }
}

TEST(MQTTMemoryPersistenceTest, TwoWritersAtOnce) {
  MQTTMemoryPersistence store;
  auto writer = [&store](char prefix) {
    for (int i = 0; i < 500; ++i) {
      std::string key = prefix + std::to_string(i), value = "v";
      store.put(key, {mqtt::string_view(value)});
      (void)store.keys();
      store.remove(key);
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_TRUE(store.keys().empty());
}

// The last-will test's child: holds a connection with a will until it is killed. A mode of
// this program rather than a test, so that no test run lists it.
int holdConnectionWithAWill(const char* address) {
  Connection c(address);
  c.client.setWill("will/topic", "gone", 1, false);
  if (!c.connect()) return 1;
  const char* ready = std::getenv(kWillReadyVariable);
  if (ready == nullptr) return 1;
  std::ofstream(ready) << "ready\n";
  std::this_thread::sleep_for(60s);
  return 0;
}

[[maybe_unused]] const bool kHoldsAConnectionWithAWill =
    TestSupport::registerChildMode([]() -> std::optional<int> {
      const char* address = std::getenv(kWillBrokerVariable);
      if (address == nullptr) return std::nullopt;
      return holdConnectionWithAWill(address);
    });

}  // namespace MQTTClient_test
}  // namespace
