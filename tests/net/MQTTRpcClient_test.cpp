// ctest-labels: mqtt
#include "net/MQTTRpcClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/Random.h"
#include "net/MQTTCallIds.h"
#include "tests/net/MQTTTestSupport.h"
#include "tests/support/Mosquitto.h"

using MQTT::Client;
using MQTT::Message;
using TestSupport::MosquittoBroker;
using TestSupport::MosquittoSubscriber;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {
namespace MQTTRpcClient_test {

std::unique_ptr<Client> configuredClient(const MosquittoBroker& broker, const std::string& base,
                                         const std::string& name) {
  auto client = std::make_unique<Client>(base, name);
  MQTT::Config config(base, name);
  config.setUrl(broker.address());
  config.setClientId(name);
  client->setConfig(config);
  return client;
}

// The request id in a "topic payload" line of mosquitto_sub.
std::string idOf(const std::string& line) {
  std::smatch match;
  if (!std::regex_search(line, match, std::regex(R"(/request/(\d+) )"))) return "";
  return match[1];
}

// One broker and two clients for the whole suite: every extra Paho client in a process
// costs its connection about a second of the library's polling.
class MQTTRpcClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_broker = new MosquittoBroker();
    s_requester = configuredClient(*s_broker, "site/dev1", "requester").release();
    s_responder = configuredClient(*s_broker, "site/dev2", "responder").release();
    MQTTTest::Settled requester(*s_requester), responder(*s_responder);
    s_requester->start();
    s_responder->start();
    ASSERT_TRUE(requester.wait());
    ASSERT_TRUE(responder.wait());
  }
  static void TearDownTestSuite() {
    delete s_requester;
    delete s_responder;
    delete s_broker;
  }

  // Runs a registration and waits until the broker has confirmed the topic.
  static void registered(Client& client, const std::string& topic, const std::function<bool()>& registration,
                         std::chrono::seconds limit = 5s) {
    std::promise<void> done;
    const int id = client.subscribed.connect([&](const std::string& confirmed) {
      if (confirmed == topic) done.set_value();
    });
    ASSERT_TRUE(registration());
    ASSERT_EQ(done.get_future().wait_for(limit), std::future_status::ready) << topic;
    client.subscribed.disconnect(id);
  }

  static void serve(const std::string& name, Client::RequestHandler handler) {
    registered(*s_responder, "site/dev2/" + name + "/request/+/+",
               [&] { return s_responder->subscribeRpc(name, std::move(handler)); });
  }

  // The requester awaits answers from the target once the broker has confirmed it.
  static void expect(const std::string& target) {
    registered(*s_requester, target + "/response/+", [&] { return s_requester->subscribeExpectedRpc(target); });
  }

  static MosquittoBroker* s_broker;
  static Client* s_requester;
  static Client* s_responder;
};

MosquittoBroker* MQTTRpcClientTest::s_broker = nullptr;
Client* MQTTRpcClientTest::s_requester = nullptr;
Client* MQTTRpcClientTest::s_responder = nullptr;

// The settled start of the suites returns once the broker has confirmed every subscription of
// the client's first round, not when the round has only been sent: a message published then
// is delivered.
TEST(MQTTSettledStart, ReturnsOnceTheBrokerConfirmedEverySubscription) {
  MosquittoBroker broker;
  auto client = configuredClient(broker, "site/dev3", "settling");
  const auto ignore = [](const Message&) {};
  std::set<std::string> topics;
  for (int i = 0; i < 40; ++i) {
    const std::string topic = "topic" + std::to_string(i);
    client->subscribeCommand(topic, ignore, true);
    topics.insert("site/dev3/" + topic);
  }
  client->subscribeExpectedRpc("site/dev4/sam/command");
  topics.insert("site/dev4/sam/command/response/+");
  EXPECT_EQ(client->subscriptions(), topics);
  MQTTTest::Confirmations confirmed(*client);
  ASSERT_TRUE(MQTTTest::startSettled(*client));
  EXPECT_TRUE(confirmed.waitFor(topics, 0ms));
}

TEST_F(MQTTRpcClientTest, ACallTravelsOnTheExactTopics) {
  std::string seenName, seenPayload, seenId;
  serve("sam/command", [&](const std::string& name, const std::string& payload, const std::string& id) {
    seenName = name;
    seenPayload = payload;
    seenId = id;
    return Client::makeRpcCompleted(json{{"echo", payload}});
  });
  MosquittoSubscriber wire(*s_broker, {"site/dev2/sam/command/#"});
  const auto [ok, reply] = s_requester->rpc("site/dev2/sam/command", R"({"cmd":"x"})", 2000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(reply, R"({"completed":true,"data":{"echo":"{\"cmd\":\"x\"}"}})");
  EXPECT_EQ(seenName, "sam/command");
  EXPECT_EQ(seenPayload, R"({"cmd":"x"})");
  ASSERT_TRUE(std::regex_match(seenId, std::regex(R"([1-9]\d{4})"))) << seenId;
  ASSERT_TRUE(wire.waitForLines(2, 2s));
  const auto lines = wire.lines();
  EXPECT_EQ(lines[0], "site/dev2/sam/command/request/" + seenId + R"( {"cmd":"x"})");
  EXPECT_EQ(lines[1], "site/dev2/sam/command/response/" + seenId + " " + reply);
  EXPECT_EQ(s_requester->pendingCount(), 0u);
  EXPECT_TRUE(s_requester->expectedTopics().empty());
}

TEST_F(MQTTRpcClientTest, AnIssuerLevelIsAnsweredBelowTheResponseLevel) {
  serve("x", [](const std::string&, const std::string&, const std::string& id) { return "id " + id; });
  MosquittoSubscriber wire(*s_broker, {"site/dev2/x/response/#"});
  TestSupport::mosquittoPublish(*s_broker, "site/dev2/x/request/dev7/42", "p", 1);
  ASSERT_TRUE(wire.waitForLines(1, 2s));
  EXPECT_EQ(wire.lines()[0], "site/dev2/x/response/dev7/42 id 42");
}

TEST_F(MQTTRpcClientTest, CallsThatTimeOutLeaveNothingBehind) {
  for (int i = 0; i < 20; ++i) {
    const auto [ok, reply] = s_requester->rpc("site/nobody/x", "p", 20);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reply, "");
  }
  EXPECT_EQ(s_requester->pendingCount(), 0u);
  EXPECT_TRUE(s_requester->expectedTopics().empty());
}

TEST_F(MQTTRpcClientTest, ATargetExpectedBeforeTheCallStaysExpected) {
  ASSERT_TRUE(s_requester->subscribeExpectedRpc("site/kept/x"));
  EXPECT_FALSE(s_requester->rpc("site/kept/x", "p", 20).first);
  EXPECT_EQ(s_requester->expectedTopics(), std::set<std::string>{"site/kept/x/response/+"});
  ASSERT_TRUE(s_requester->unsubscribeExpectedRpc("site/kept/x"));
  EXPECT_TRUE(s_requester->expectedTopics().empty());
}

// A call ended by its cancellation returns at once, unanswered, and leaves nothing behind;
// a call made under a cancellation that has come is not sent at all.
TEST_F(MQTTRpcClientTest, ACancelledCallEndsAtOnceAndALaterOneIsNotSent) {
  MosquittoSubscriber requests(*s_broker, {"site/mute/x/request/+"});
  MQTT::Cancellation cancellation;
  // Calls that would wait 30 s for their answers: each must end long before.
  auto call = std::async(std::launch::async, [&] { return s_requester->rpc("site/mute/x", "p", 30000, &cancellation); });
  ASSERT_TRUE(requests.waitForLines(1, 10s));
  const auto cancelled = std::chrono::steady_clock::now();
  cancellation.cancel();
  EXPECT_EQ(call.get(), std::make_pair(false, std::string()));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 10s);
  const auto later = std::chrono::steady_clock::now();
  EXPECT_EQ(s_requester->rpc("site/mute/x", "later", 30000, &cancellation), std::make_pair(false, std::string()));
  EXPECT_LT(std::chrono::steady_clock::now() - later, 10s);
  EXPECT_EQ(s_requester->pendingCount(), 0u);
  EXPECT_TRUE(s_requester->expectedTopics().empty());
  // A call of its own, after the later one would have gone, comes alone.
  MQTT::Cancellation other;
  EXPECT_FALSE(s_requester->rpc("site/mute/x", "own", 50, &other).first);
  ASSERT_TRUE(requests.waitForLines(2, 3s));
  EXPECT_EQ(requests.lines().at(1).substr(requests.lines().at(1).find(' ') + 1), "own");
}

// Dropped, but told as answers no call took: they show the peer alive.
TEST_F(MQTTRpcClientTest, LateAndDuplicateResponsesAreDroppedQuietly) {
  MosquittoSubscriber requests(*s_broker, {"site/peer/x/request/+", "site/dev1/error"});
  std::mutex lock;
  std::vector<std::string> unclaimed;
  const int told = s_requester->unclaimedAnswer.connect([&](const std::string& target) {
    std::lock_guard guard(lock);
    unclaimed.push_back(target);
  });
  expect("site/peer/x");
  auto call =
      std::async(std::launch::async, [] { return s_requester->rpc("site/peer/x", "first call", 3000); });
  ASSERT_TRUE(requests.waitForLines(1, 3s));
  const std::string id = idOf(requests.lines()[0]);
  ASSERT_FALSE(id.empty());
  TestSupport::mosquittoPublish(*s_broker, "site/peer/x/response/" + id, "one", 1);
  TestSupport::mosquittoPublish(*s_broker, "site/peer/x/response/" + id, "two", 1);
  EXPECT_EQ(call.get(), std::make_pair(true, std::string("one")));

  // A call that gave up, then its answer.
  EXPECT_FALSE(s_requester->rpc("site/peer/x", "second call", 50).first);
  ASSERT_TRUE(requests.waitForLines(2, 2s));
  TestSupport::mosquittoPublish(*s_broker, "site/peer/x/response/" + idOf(requests.lines()[1]), "late", 1);
  // A probe through the same dispatch shows that everything before it was handled.
  s_requester->onMessageReceived("site/dev1/probe", "", 0, false);
  ASSERT_TRUE(requests.waitForLines(3, 2s));
  const auto lines = requests.lines();
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), R"(site/dev1/error {"command":"site/dev1/probe","error":"Unknown topic"})");
  EXPECT_TRUE(TestSupport::eventually(
      [&] {
        std::lock_guard guard(lock);
        return unclaimed.size() >= 2;
      },
      5s));
  s_requester->unclaimedAnswer.disconnect(told);
  EXPECT_EQ(unclaimed, (std::vector<std::string>{"site/peer/x", "site/peer/x"}));
  ASSERT_TRUE(s_requester->unsubscribeExpectedRpc("site/peer/x"));
}

// A cancellation holds a call only while it waits: calls answered or given up leave it, so
// one that lives as long as its requester does not grow with every call.
TEST_F(MQTTRpcClientTest, ACancellationHoldsOnlyTheCallsStillWaiting) {
  serve("held", [](const std::string&, const std::string& payload, const std::string&) { return payload; });
  expect("site/dev2/held");
  MQTT::Cancellation cancellation;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s_requester->rpc("site/dev2/held", "p", 5000, &cancellation), std::make_pair(true, std::string("p")));
    EXPECT_FALSE(s_requester->rpc("site/nobody/held", "p", 20, &cancellation).first);
  }
  EXPECT_EQ(cancellation.held(), 0u);
  MosquittoSubscriber requests(*s_broker, {"site/mute/held/request/+"});
  auto waiting =
      std::async(std::launch::async, [&] { return s_requester->rpc("site/mute/held", "p", 30000, &cancellation); });
  ASSERT_TRUE(requests.waitForLines(1, 10s));
  EXPECT_EQ(cancellation.held(), 1u);
  cancellation.cancel();
  EXPECT_FALSE(waiting.get().first);
  EXPECT_EQ(cancellation.held(), 0u);
  ASSERT_TRUE(s_requester->unsubscribeExpectedRpc("site/dev2/held"));
}

TEST_F(MQTTRpcClientTest, TwoCallsToOneTargetBothGetTheirAnswers) {
  MosquittoSubscriber requests(*s_broker, {"site/peer/two/request/+"});
  auto first = std::async(std::launch::async, [] { return s_requester->rpc("site/peer/two", "a", 5000); });
  ASSERT_TRUE(requests.waitForLines(1, 3s));
  auto second = std::async(std::launch::async, [] { return s_requester->rpc("site/peer/two", "b", 5000); });
  ASSERT_TRUE(requests.waitForLines(2, 3s));
  const auto lines = requests.lines();
  const std::string idA = idOf(lines[0]), idB = idOf(lines[1]);
  ASSERT_NE(idA, idB);
  // The later call ends first; the earlier one must still hear its answer.
  TestSupport::mosquittoPublish(*s_broker, "site/peer/two/response/" + idB, "for b", 1);
  EXPECT_EQ(second.get(), std::make_pair(true, std::string("for b")));
  TestSupport::mosquittoPublish(*s_broker, "site/peer/two/response/" + idA, "for a", 1);
  EXPECT_EQ(first.get(), std::make_pair(true, std::string("for a")));
  EXPECT_TRUE(s_requester->expectedTopics().empty());
}

// Calls to new targets subscribe while the library delivers answers that the dispatch
// checks against the awaited targets; neither may wait for the other.
TEST_F(MQTTRpcClientTest, CallsToNewTargetsGoOnWhileAnswersArrive) {
  ASSERT_TRUE(s_requester->subscribeExpectedRpc("site/flood/x"));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding)
      s_responder->publish(
          Message{"site/flood/x/response/10000", "late", MQTT::Retained::No, MQTT::QoS::AtMostOnce}, false);
  });
  auto calls = std::async(std::launch::async, [] {
    for (int i = 0; i < 100; ++i) s_requester->rpc("site/flood/t" + std::to_string(i), "p", 0);
  });
  const bool finished = calls.wait_for(20s) == std::future_status::ready;
  flooding = false;
  flood.join();
  ASSERT_TRUE(finished) << "calls and deliveries wait for each other";
  // The broker confirms a subscription behind the flood it still had on its way to the
  // requester: once confirmed, the flood is in, and answers of the next test do not queue
  // behind it (they waited out their calls' 5 s under load).
  ASSERT_NO_FATAL_FAILURE(registered(
      *s_requester, "site/flood/end/response/+", [] { return s_requester->subscribeExpectedRpc("site/flood/end"); },
      60s));
  EXPECT_TRUE(s_requester->unsubscribeExpectedRpc("site/flood/end"));
  EXPECT_TRUE(s_requester->unsubscribeExpectedRpc("site/flood/x"));
  EXPECT_EQ(s_requester->expectedTopics(), std::set<std::string>{});
}

// A late reply must never be taken for the answer to a newer call: an id comes round again
// only after every other id has been used (ids drawn at random repeat within a few hundred).
TEST_F(MQTTRpcClientTest, AnIdComesRoundOnlyAfterEveryOtherId) {
  std::mutex lock;
  std::vector<std::string> ids;
  serve("ids", [&](const std::string&, const std::string&, const std::string& id) {
    std::lock_guard guard(lock);
    ids.push_back(id);
    return Client::makeRpcCompleted(nullptr);
  });
  expect("site/dev2/ids");
  constexpr size_t kCalls = 2000;
  for (size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(s_requester->rpc("site/dev2/ids", "p", 5000).first) << i;
  ASSERT_TRUE(s_requester->unsubscribeExpectedRpc("site/dev2/ids"));
  std::lock_guard guard(lock);
  ASSERT_EQ(ids.size(), kCalls);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), kCalls);
  for (const auto& id : ids) ASSERT_TRUE(std::regex_match(id, std::regex(R"([1-9]\d{4})"))) << id;
}

TEST(MQTTCallIds, CountUpFromTheirStartAndWrapToTheFirstFiveDigitId) {
  MQTT::CallIds ids(MQTT::CallIds::Count - 2);
  EXPECT_EQ(ids.next(), "99998");
  EXPECT_EQ(ids.next(), "99999");
  EXPECT_EQ(ids.next(), "10000");
  EXPECT_EQ(MQTT::CallIds(7).next(), "10007");
}

TEST(MQTTCallIds, AClientStartsAtARandomId) {
  LinuxLib::Random::Override source([](uint8_t* out, size_t n) {
    const uint32_t value = 90000 + 4242;
    std::fill(out, out + n, 0);
    std::memcpy(out, &value, std::min(n, sizeof value));
    return true;
  });
  EXPECT_EQ(MQTT::CallIds().next(), "14242");
}

TEST(MQTTPendingAnswers, AnIdStillWaitingIsSkipped) {
  MQTT::PendingAnswers calls;
  const auto waiting = calls.add("10007");
  int draws = 0;
  std::string id;
  const auto call = calls.addUnique([&draws] { return std::to_string(10007 + draws++); }, id);
  EXPECT_EQ(id, "10008");
  EXPECT_NE(call, waiting);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MQTTRpcClientTest, UnhandledMessagesAndFailingHandlersAreReportedOnTheErrorTopic) {
  MosquittoSubscriber errors(*s_broker, {"site/dev1/error"});
  ASSERT_TRUE(s_requester->subscribeCommand(
      "fails", [](const Message&) { throw std::runtime_error("boom"); }, true));
  s_requester->onMessageReceived("site/dev1/fails", "x", 1, false);
  s_requester->onMessageReceived("site/dev1/u", "x", 1, false);
  // A report heard back on the error topic is not reported again.
  s_requester->onMessageReceived("site/dev1/error", "x", 1, false);
  ASSERT_TRUE(errors.waitForLines(2, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(errors.lines(), (std::vector<std::string>{
                                R"(site/dev1/error {"command":"site/dev1/fails","error":"boom"})",
                                R"(site/dev1/error {"command":"site/dev1/u","error":"Unknown topic"})"}));
  EXPECT_TRUE(s_requester->unsubscribeCommand("fails", true));
  EXPECT_FALSE(s_requester->unsubscribeCommand("fails", true));
}

// Payloads are bytes; a handler's error built from one that is not valid UTF-8 is still
// reported, with U+FFFD (EF BF BD) for each byte that cannot be read.
TEST_F(MQTTRpcClientTest, AFailureOnAPayloadThatIsNotUtf8IsStillReported) {
  const std::string replacement = "\xEF\xBF\xBD";
  MosquittoSubscriber errors(*s_broker, {"site/dev1/error"});
  registered(*s_requester, "site/dev1/latin", [&] {
    return s_requester->subscribeCommand(
        "latin", [](const Message& m) { throw std::runtime_error("cannot read " + m.payload); }, true);
  });
  TestSupport::mosquittoPublish(*s_broker, "site/dev1/latin", "caf\xE9 \xFF\xFE!", 1);
  ASSERT_TRUE(errors.waitForLines(1, 3s));
  EXPECT_EQ(errors.lines()[0],
            "site/dev1/error {\"command\":\"site/dev1/latin\",\"error\":\"cannot read caf" + replacement +
                " " + replacement + replacement + "!\"}");
  EXPECT_TRUE(s_requester->unsubscribeCommand("latin", true));

  serve("latin", [](const std::string&, const std::string& payload, const std::string&) -> std::string {
    throw std::runtime_error("cannot read " + payload);
  });
  EXPECT_EQ(s_requester->rpc("site/dev2/latin", "\xC3", 2000),
            std::make_pair(true, "{\"completed\":false,\"error\":{\"description\":\"cannot read " +
                                     replacement + "\"}}"));
}

TEST_F(MQTTRpcClientTest, AFailingRequestHandlerGetsAFailureReply) {
  serve("broken", [](const std::string&, const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("no SAM");
  });
  EXPECT_EQ(s_requester->rpc("site/dev2/broken", "", 2000),
            std::make_pair(true, std::string(R"({"completed":false,"error":{"description":"no SAM"}})")));
}

TEST_F(MQTTRpcClientTest, ACallFromTheLibrarysThreadFailsAtOnce) {
  std::promise<std::pair<bool, double>> inner;
  serve("nested", [&](const std::string&, const std::string&, const std::string&) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = s_requester->rpc("site/dev2/sam/command", "{}", 5000).first;
    inner.set_value(
        {ok, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()});
    return std::string("done");
  });
  EXPECT_EQ(s_requester->rpc("site/dev2/nested", "", 3000), std::make_pair(true, std::string("done")));
  const auto [ok, elapsedMs] = inner.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_LT(elapsedMs, 1000.0);
}

TEST_F(MQTTRpcClientTest, CommandHandlersGetRelativeAndAbsoluteTopics) {
  std::promise<Message> relative, absolute;
  registered(*s_requester, "site/dev1/cmd/+", [&] {
    return s_requester->subscribeCommand(
        "cmd/+", [&](const Message& m) { relative.set_value(m); }, true);
  });
  // A second registration of the same topic keeps the first handler.
  ASSERT_TRUE(s_requester->subscribeCommand(
      "cmd/+", [](const Message&) { FAIL(); }, true));
  registered(*s_requester, "other/abs", [&] {
    return s_requester->subscribeCommand(
        "other/abs", [&](const Message& m) { absolute.set_value(m); }, false);
  });
  TestSupport::mosquittoPublish(*s_broker, "site/dev1/cmd/go", "r", 2, true);
  TestSupport::mosquittoPublish(*s_broker, "other/abs", "a", 0);
  auto r = relative.get_future();
  auto a = absolute.get_future();
  ASSERT_EQ(r.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(a.wait_for(3s), std::future_status::ready);
  const Message rm = r.get(), am = a.get();
  EXPECT_EQ(rm.topic, "cmd/go");
  EXPECT_EQ(rm.payload, "r");
  // Subscriptions are made at MQTT level 0, so everything arrives at that level.
  EXPECT_EQ(rm.qos, MQTT::QoS::AtMostOnce);
  EXPECT_EQ(am.topic, "other/abs");
  EXPECT_EQ(am.qos, MQTT::QoS::AtMostOnce);
  EXPECT_EQ(am.retained, MQTT::Retained::No);
  TestSupport::mosquittoPublish(*s_broker, "site/dev1/cmd/go", "", 0, true);  // clears the retained message
  EXPECT_TRUE(s_requester->unsubscribeCommand("cmd/+", true));
  EXPECT_TRUE(s_requester->unsubscribeCommand("other/abs", false));
}

// A plain request answered by whatever arrives on the named response topic; without an answer
// it fails after its time-out and leaves no expectation behind either way.
TEST_F(MQTTRpcClientTest, ACommandIsAnsweredByTheNextMessageOnItsResponseTopic) {
  registered(*s_responder, "site/dev2/door/open", [&] {
    return s_responder->subscribeCommand(
        "door/open",
        [&](const Message& request) {
          s_responder->publish(Message{"door/state", "opened by " + request.payload, MQTT::Retained::No,
                                       MQTT::QoS::ExactlyOnce},
                               true);
        },
        true);
  });
  const auto [ok, reply] =
      s_requester->command("site/dev2/door/open", "site/dev2/door/state", "card 7", 3000);
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply, "opened by card 7");
  EXPECT_TRUE(s_requester->expectedTopics().empty());

  const auto [answered, nothing] =
      s_requester->command("site/dev2/window/open", "site/dev2/window/state", "x", 50);
  EXPECT_FALSE(answered);
  EXPECT_EQ(nothing, "");
  EXPECT_TRUE(s_requester->expectedTopics().empty());
  EXPECT_TRUE(s_responder->unsubscribeCommand("door/open", true));
}

TEST_F(MQTTRpcClientTest, AClientWhoseBrokerIsDownDoesNotSlowAnother) {
  serve("quick", [](const std::string&, const std::string& payload, const std::string&) { return payload; });
  TestSupport::SilentBroker silent;
  const TestSupport::RefusingPort refusing;
  Client stalled("site/dev3", "stalled");
  MQTT::Config config("site/dev3", "stalled");
  config.setUrl(silent.address());
  stalled.setConfig(config);
  Client refused("site/dev4", "refused");
  config.setUrl("127.0.0.1:" + std::to_string(refusing.port()));
  refused.setConfig(config);
  stalled.start();
  refused.start();
  for (int i = 0; i < 30; ++i) {
    const std::string payload = std::to_string(i);
    EXPECT_EQ(s_requester->rpc("site/dev2/quick", payload, 1000), std::make_pair(true, payload));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(stalled.isConnected());
  EXPECT_FALSE(refused.isConnected());
}

TEST(MQTTRpcClientLifecycle, StopAndRestartOfAStoppedClientDoNothing) {
  Client client("b", "idle");
  int stops = 0;
  client.stopping.connect([&] { ++stops; });
  client.stop();
  client.restart();
  EXPECT_FALSE(client.isRunning());
  EXPECT_EQ(stops, 0);
  // Registrations of a stopped client wait for the next connection.
  EXPECT_TRUE(client.subscribeCommand(
      "t", [](const Message&) {}, true));
  EXPECT_TRUE(client.subscribeRpc(
      "n", [](const std::string&, const std::string&, const std::string&) { return ""; }));
  EXPECT_TRUE(client.unsubscribeCommand("t", true));
  EXPECT_FALSE(client.unsubscribeCommand("t", true));
  EXPECT_FALSE(client.rpc("x/y", "", 0).first);
}

// The dispatch's entry takes a message without any broker, as fuzzing and tests use it.
TEST(MQTTRpcClientLifecycle, AMessageHandedInWithoutABrokerReachesItsHandler) {
  Client client("b", "offline");
  std::vector<Message> heard;
  ASSERT_TRUE(client.subscribeCommand(
      "cmd/+", [&](const Message& m) { heard.push_back(m); }, true));
  client.onMessageReceived("b/cmd/go", std::string("\0\xFF", 2), 2, true);
  client.onMessageReceived("b/unknown", "x", 0, false);  // its error report has nowhere to go
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].topic, "cmd/go");
  EXPECT_EQ(heard[0].payload, std::string("\0\xFF", 2));
  EXPECT_EQ(heard[0].qos, MQTT::QoS::ExactlyOnce);
  EXPECT_EQ(heard[0].retained, MQTT::Retained::Yes);
}

// A keep-alive that is no whole number of seconds ends the start naming the setting; the client
// does not count as running.
TEST(MQTTRpcClientLifecycle, AKeepAliveWithAFractionEndsTheStart) {
  Client client("b", "keepalive");
  MQTT::Config config = client.getConfig();
  config.set("keepAliveSec", LinuxLib::Variant(30.5));
  client.setConfig(config);
  try {
    client.start();
    ADD_FAILURE() << "started";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "keepAliveSec: not a whole number of seconds: 30.5");
  }
  EXPECT_FALSE(client.isRunning());
}

TEST(MQTTRpcClientLifecycle, EqualSettingsChangeNothing) {
  Client client("b", "c");
  MQTT::Config config = client.getConfig();
  config.setLogLowLevel(true);
  client.setConfig(config);
  EXPECT_FALSE(client.getConfig().getLogLowLevel());
  config.setUrl("other:1883");
  client.setConfig(config);
  EXPECT_EQ(client.getConfig().getUrl(), "other:1883");
  EXPECT_TRUE(client.getConfig().getLogLowLevel());
}

}  // namespace MQTTRpcClient_test
}  // namespace
