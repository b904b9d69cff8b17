// ctest-labels: mqtt
#include "net/MQTTRpcProtocol.h"

#include <gtest/gtest.h>

#include "net/MQTTMessage.h"
#include "net/MQTTTopics.h"

using nlohmann::json;

TEST(MQTTTopicsTest, FilterMatching) {
  struct Case {
    const char* topic;
    const char* filter;
    bool match;
  };
  const Case cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/+", true},
      {"a/b/c", "a/+", false},
      {"a/b/c", "a/#", true},
      {"a", "a/#", true},
      {"ab", "a/#", true},
      {"x/y", "+/y", true},
      {"x", "+/+/#", true},
      {"a", "a/+/#", false},
      {"b/x/c", "a/+/#", false},
      {"a/b", "#", true},
      {"", "#", true},
      {"", "", true},
      {"a", "", false},
      {"a/b", "a/c", false},
      {"a/b/c", "a/+/c", true},
      {"a/b/d", "a/+/c", false},
      {"b", "a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MQTT::topicMatch(c.topic, c.filter), c.match) << c.topic << " with " << c.filter;
}

TEST(MQTTTopicsTest, RemovingABase) {
  struct Case {
    const char* topic;
    const char* part;
    const char* result;
  };
  const Case cases[] = {
      {"site/dev1/status", "site/dev1", "status"},
      {"status", "", "status"},
      {"a//b", "x", "a//b"},
      {"x/site/dev1//y", "site/dev1", "x/y"},
      {"", "a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MQTT::removeTopicPart(c.topic, c.part), c.result) << c.topic;
}

TEST(MQTTTopicsTest, TopicsThatMayCarryKeys) {
  for (const char* topic : {"sam/command/request/1", "b/sam/command", "a/b/sam/x/response/12345"})
    EXPECT_TRUE(MQTT::carriesSecrets(topic)) << topic;
  for (const char* topic : {"b/status", "b/samx/y", "b/sam", "sample/x", ""})
    EXPECT_FALSE(MQTT::carriesSecrets(topic)) << topic;
}

TEST(MQTTRpcProtocolTest, RequestsAsTheResponderSeesThem) {
  struct Case {
    const char* base;
    const char* topic;
    const char* name;
    const char* issuer;
    const char* id;
    const char* response;
  };
  const Case cases[] = {
      {"b", "b/sam/command/request/12345", "sam/command", "", "12345", "b/sam/command/response/12345"},
      {"b", "b/x/request/dev7/42", "x", "dev7", "42", "b/x/response/dev7/42"},
      {"b", "b/x/request/dev7/4/2", "x", "dev7", "4/2", "b/x/response/dev7/4/2"},
      {"site/dev1", "site/dev1/a/b/request/99999", "a/b", "", "99999", "site/dev1/a/b/response/99999"},
      {"", "x/request/1", "x", "", "1", "x/response/1"},
      // not requests
      {"b", "b/x/request/", "", "", "", ""},
      {"b", "b/x/request//42", "", "", "", ""},
      {"b", "b/x/request/dev7/", "", "", "", ""},
      {"b", "c/x/request/1", "", "", "", ""},
      {"b", "bb/x/request/1", "", "", "", ""},
      {"b", "b/request/1", "", "", "", ""},
      {"b", "b/x/response/1", "", "", "", ""},
      {"b", "b", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const MQTT::RpcData request = MQTT::parseRequestTopic(c.base, c.topic);
    EXPECT_EQ(request.name, c.name) << c.topic;
    EXPECT_EQ(request.issuer, c.issuer) << c.topic;
    EXPECT_EQ(request.id, c.id) << c.topic;
    if (request.valid()) {
      EXPECT_EQ(MQTT::responseTopic(c.base, request), c.response) << c.topic;
    }
  }
}

TEST(MQTTRpcProtocolTest, ResponsesAsTheRequesterSeesThem) {
  struct Case {
    const char* topic;
    const char* target;
    const char* id;
  };
  const Case cases[] = {
      {"t/response/12345", "t", "12345"},
      {"site/dev2/sam/command/response/10000", "site/dev2/sam/command", "10000"},
      {"t/response/dev7/42", "t", "dev7/42"},
      {"t/response/", "", ""},
      {"t/request/12345", "", ""},
      {"/response/1", "", ""},
  };
  for (const auto& c : cases) {
    const MQTT::RpcData response = MQTT::parseResponseTopic(c.topic);
    EXPECT_EQ(response.name, c.target) << c.topic;
    EXPECT_EQ(response.id, c.id) << c.topic;
  }
}

TEST(MQTTRpcProtocolTest, TopicsOfTheExchange) {
  EXPECT_EQ(MQTT::requestTopic("site/dev2/sam/command", "12345"), "site/dev2/sam/command/request/12345");
  EXPECT_EQ(MQTT::responseFilter("site/dev2/sam/command"), "site/dev2/sam/command/response/+");
  EXPECT_EQ(MQTT::requestFilter("b", "sam/command"), "b/sam/command/request/+");
  EXPECT_EQ(MQTT::requestWithIssuerFilter("b", "sam/command"), "b/sam/command/request/+/+");
  EXPECT_EQ(MQTT::errorTopic("site/dev1"), "site/dev1/error");
  EXPECT_EQ(MQTT::errorTopic(""), "error");
}

TEST(MQTTRpcProtocolTest, ReplyTexts) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {MQTT::makeRpcCompleted(nullptr), R"({"completed":true})"},
      {MQTT::makeRpcCompleted(json{{"a", 1}}), R"({"completed":true,"data":{"a":1}})"},
      {MQTT::makeRpcCompleted(json::object()), R"({"completed":true})"},
      {MQTT::makeRpcCompleted(42), R"({"completed":true,"data":42})"},
      {MQTT::makeRpcFailed("x", nullptr), R"({"completed":false,"error":"x"})"},
      {MQTT::makeRpcFailed(json::object(), json::array()), R"({"completed":false})"},
      {MQTT::makeRpcFailed(json{{"z", 1}}, json{1}), R"({"completed":false,"data":[1],"error":{"z":1}})"},
      {MQTT::makeRpcException("boom"), R"({"completed":false,"error":{"description":"boom"}})"},
      {MQTT::makeErrorPayload("Unknown topic", "b/u"), R"({"command":"b/u","error":"Unknown topic"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(MQTTRpcProtocolTest, QosNumbersAndMqttLevels) {
  EXPECT_EQ(MQTT::toMqttLevel(MQTT::QoS::AtLeastOnce), 1);
  EXPECT_EQ(MQTT::toMqttLevel(MQTT::QoS::AtMostOnce), 0);
  EXPECT_EQ(MQTT::toMqttLevel(MQTT::QoS::ExactlyOnce), 2);
  EXPECT_EQ(MQTT::toMqttLevel(static_cast<MQTT::QoS>(7)), 0);
  EXPECT_EQ(MQTT::fromMqttLevel(0), MQTT::QoS::AtMostOnce);
  EXPECT_EQ(MQTT::fromMqttLevel(1), MQTT::QoS::AtLeastOnce);
  EXPECT_EQ(MQTT::fromMqttLevel(2), MQTT::QoS::ExactlyOnce);
  EXPECT_EQ(MQTT::fromMqttLevel(5), MQTT::QoS::AtMostOnce);
}
