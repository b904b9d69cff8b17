// ctest-labels: mqtt
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "net/MQTTRpcClient.h"
#include "tests/net/MQTTTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mosquitto.h"

using MQTT::Client;
using namespace std::chrono_literals;

// Runs a real client against a local broker with its log captured, then searches the captured
// lines. The first test sends payloads both on a sam topic and on a plain one; the second
// registers expected targets before and after the connection. Both set up their signal listeners
// before starting the client and stop it before reading the log.
TEST(MQTTLoggingTest, PayloadsOfSamTopicsNeverReachTheLog) {
  TestSupport::MosquittoBroker broker;
  TestSupport::LogCapture capture;
  Client client("site/dev1", "logging");
  MQTT::Config config("site/dev1", "logging");
  config.setUrl(broker.address());
  // With these switches on, a missing payload cannot be put down to logging being disabled.
  for (auto set : {&MQTT::Config::setLogPayload, &MQTT::Config::setLogPublished,
                   &MQTT::Config::setLogReceived, &MQTT::Config::setLogSubscriptions})
    (config.*set)(true);
  config.setLogLowLevel(true);
  client.setConfig(config);
  client.subscribeRpc("sam/command", [](const std::string&, const std::string&, const std::string&) {
    return Client::makeRpcCompleted({{"key", "SECRETREPLY"}});
  });
  std::promise<void> heard;
  client.subscribeCommand(
      "status", [&](const MQTT::Message&) { heard.set_value(); }, true);
  MQTTTest::Confirmations confirmed(client);
  client.start();
  // The subscriptions go out after the connection.
  ASSERT_TRUE(confirmed.waitFor({"site/dev1/sam/command/request/+", "site/dev1/status"}));
  // The client calls the handler it serves itself, so request and reply each pass through it both
  // outgoing and incoming.
  EXPECT_TRUE(client.rpc("site/dev1/sam/command", "SECRETREQUEST", 2000).first);
  client.publish(MQTT::Message{"status", "VISIBLE", MQTT::Retained::No, MQTT::QoS::AtLeastOnce}, true);
  ASSERT_EQ(heard.get_future().wait_for(3s), std::future_status::ready);
  client.stop();

  // Guards against a hollow pass: an empty log would satisfy the loop's check too.
  bool visible = false;
  for (const auto& line : capture.lines()) {
    // The shared prefix covers both SECRETREQUEST and SECRETREPLY.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    visible = visible || line.find("VISIBLE") != std::string::npos;
  }
  EXPECT_TRUE(visible);
}

// The subscription of an awaited request target names the topic subscribed; the
// re-subscription after a connection names the target.
TEST(MQTTLoggingTest, ExpectedTargetsAreLoggedByTopicWhenSubscribedAndByTargetWhenSubscribedAgain) {
  TestSupport::MosquittoBroker broker;
  Client client("site/dev1", "lines");
  MQTT::Config config("site/dev1", "lines");
  config.setUrl(broker.address());
  config.setLogSubscriptions(true);
  client.setConfig(config);
  // Registered while stopped, so this target goes out with the subscriptions made on connecting.
  ASSERT_TRUE(client.subscribeExpectedRpc("site/dev9/early"));
  std::promise<void> resubscribed;
  client.connected.connect([&] { resubscribed.set_value(); });
  TestSupport::LogCapture capture;
  client.start();
  ASSERT_EQ(resubscribed.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(client.subscribeExpectedRpc("site/dev9/late"));
  client.stop();

  auto count = [&](const std::string& text) {
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // The closing quote matters: 'site/dev9/early/response/+' would not match this text.
  EXPECT_EQ(count("[lines::Client] Subscribing to expected rpc 'site/dev9/early'..."), 1);
  EXPECT_EQ(count("[lines::Client] Subscribing to expected rpc 'site/dev9/late/response/+'..."), 1);
  // One line per target in total, so neither was logged in both forms.
  EXPECT_EQ(count("Subscribing to expected rpc"), 2);
}
