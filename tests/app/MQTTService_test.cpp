// ctest-labels: mqtt
// The MQTT service in this process against a real mosquitto, with a card manager whose loop
// does not run (so its requests are refused with 104) and whose signals the tests emit.
#include "src/app/MQTTService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "tests/app/MakerCardRig.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

namespace {
namespace MQTTService_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string Base = "test/rfid";
const std::string NotRunText = RFID::Error(104).what();

// The error message of a command the card manager was asked for and did not run.
std::string notRun(const std::string& command) {
  return R"({"code":104,"command":")" + command + R"(","what":")" + NotRunText + R"("})";
}

class MqttServiceTest : public testing::Test {
 protected:
  MqttServiceTest() {
    RFID::ManagerOptions options;
    options.samStatuses = std::make_shared<RFID::SAMStatusFile>((dir.path() / "SAMstatuses").string());
    rfid.setDevice((dir.path() / "no-reader").string());
    manager = std::make_unique<RFID::Manager>(rfid, nullptr, options);
    service = std::make_unique<IPC::MQTT::Service>(IPC::MQTT::Config(settings()), *manager);
    service->run(false);
    EXPECT_TRUE(service->waitConnected(10000));
    // The status every connection publishes.
    EXPECT_EQ(peer.take(Base + "/status").payload, StatusAtStart);
  }
  ~MqttServiceTest() override {
    service.reset();
    manager.reset();
  }

  json settings(const std::string& password = "") const {
    return {{"url", broker.url()}, {"base", Base}, {"password", password}};
  }
  std::string publishedSettings(const std::string& password) const {
    return R"({"base":"test/rfid","enabled":true,"password":")" + password + R"(","url":")" + broker.url() +
           R"(","username":""})";
  }
  // Sends one message and gives the first reply on `replyTopic`.
  std::string ask(const std::string& topic, const std::string& payload, const std::string& replyTopic) {
    peer.publish(Base + "/" + topic, payload);
    return peer.take(Base + "/" + replyTopic).payload;
  }

  static constexpr const char* StatusAtStart =
      R"({"device":{"active":false,"error":null,"sams":[],"slots":[],"state":0},"service":true})";

  TestSupport::TempDir dir;
  TestSupport::MosquittoBroker broker;
  AppTest::MqttPeer peer{broker.url(), {Base + "/#", "orvo/kelmor-lpc/#"}};
  RFID::Config rfid;
  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<IPC::MQTT::Service> service;
};

TEST_F(MqttServiceTest, SubscribesToEveryCommandAndRequestTopic) {
  std::vector<std::string> expected;
  for (const char* command : {"beep", "beep/invalid", "beep/valid", "card/create", "card/read", "card/write",
                              "config/get", "config/set", "disable", "enable", "info/get", "led/set", "sam/disable",
                              "sam/enable", "status/get"})
    expected.push_back(Base + "/" + command);
  for (const char* request : {"beep", "card/create", "card/read", "card/write", "config/get", "config/set", "disable",
                              "enable", "info/get", "led/set", "sam/+", "sam/unlock", "status/get"})
    expected.push_back(Base + "/" + request + "/request/+");
  // What the broker confirmed to a service that connects now, under a base of its own.
  TestSupport::LogCapture log;
  json other = settings();
  other["base"] = "subs/rfid";
  IPC::MQTT::Service second(IPC::MQTT::Config(other), *manager);
  second.run(false);
  ASSERT_TRUE(second.waitConnected(10000));
  const auto confirmed = [&] {
    std::vector<std::string> topics;
    for (const auto& line : log.lines()) {
      const auto at = line.find("Subscribed to : subs/rfid/");
      if (at != std::string::npos) topics.push_back(Base + line.substr(at + std::string("Subscribed to : subs/rfid").size()));
    }
    std::sort(topics.begin(), topics.end());
    return topics;
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(TestSupport::eventually([&] { return confirmed().size() >= expected.size(); }));
  EXPECT_EQ(confirmed(), expected);
}

// One row per exchange: what is sent, where the reply comes and its exact text.
struct Exchange {
  std::string topic;
  std::string payload;
  std::string replyTopic;
  std::string reply;
};

TEST_F(MqttServiceTest, RepliesOfCommandsAndRequestsAreExact) {
  const std::string status = StatusAtStart;
  const std::string info = R"({"device":{"firmware":"","manufacturer":"","model":"","path":"","type":""},)"
                           R"("service":{"type":"rfid","version":"1.6.1-2-v00791or"}})";
  const std::string infoWithUid = R"({"device":{"firmware":"","manufacturer":"","model":"","path":"","type":"","uid":""},)"
                                  R"("service":{"type":"rfid","version":"1.6.1-2-v00791or"}})";
  const std::string typeErrorString = "[json.exception.type_error.302] type must be string, but is number";
  const auto notRunResponse = [](const std::string& command) {
    return R"({"completed":false,"error":{"code":104,"command":")" + command + R"(","samMetadata":null,"what":")" +
           NotRunText + R"("}})";
  };
  const std::string templateMissing = R"(\"template\" is required: the name of the layout to create)";
  const std::string templateNotText = R"(\"template\" must be a text: the name of the layout to create)";
  const auto createRefusedResponse = [](const std::string& what) {
    return R"({"completed":false,"error":{"code":-1,"command":"card/create","samMetadata":null,"what":")" +
           what + R"("}})";
  };
  const auto badMask = [](const std::string& mask) {
    return R"({"code":-1,"command":"error","what":"mask: not a hexadecimal number: ')" + mask + R"('"})";
  };
  const std::string ledNotSet =
      R"({"completed":false,"error":{"code":-1,"command":"led/set","samMetadata":null,"what":"Failed to set Led"}})";
  const std::vector<Exchange> table = {
      {"status/get", "", "status", status},
      {"status/get/request/1", "", "status/get/response/1", R"({"completed":true,"data":)" + status + "}"},
      {"info/get", "", "info", infoWithUid},
      {"info/get/request/2", "", "info/get/response/2", R"({"completed":true,"data":)" + info + "}"},
      {"config/get", "", "config", publishedSettings("")},
      {"config/get/request/3", "", "config/get/response/3", R"({"completed":true,"data":)" + publishedSettings("") + "}"},
      {"card/read", R"({"template":5})", "error",
       R"({"code":-1,"command":"card/read","what":")" + typeErrorString + R"("})"},
      {"card/read/request/4", R"({"template":5})", "card/read/response/4",
       R"({"completed":false,"error":{"code":-1,"command":"card/read","samMetadata":null,"what":")" + typeErrorString +
           R"("}})"},
      {"card/read", "{}", "error", notRun("card/read")},
      {"card/write", R"({"data":{"a":1}})", "error", notRun("card/write")},
      {"card/write/request/5", R"({"data":{"a":1},"uid":"04"})", "card/write/response/5", notRunResponse("card/write")},
      {"card/create", R"({"template":"OrvoDESv2"})", "error", notRun("card/create")},
      {"card/create/request/6", R"({"template":"OrvoDESv2"})", "card/create/response/6", notRunResponse("card/create")},
      // A create names its missing template, rather than in the JSON library's words ("type must
      // be string, but is null").
      {"card/create/request/7", "{}", "card/create/response/7", createRefusedResponse(templateMissing)},
      {"card/create/request/7", R"({"template":null,"data":{}})", "card/create/response/7",
       createRefusedResponse(templateMissing)},
      {"card/create/request/7", R"({"template":5})", "card/create/response/7",
       createRefusedResponse(templateNotText)},
      {"card/create", R"({"data":{"balance":500}})", "error",
       R"({"code":-1,"command":"card/create","what":")" + templateMissing + R"("})"},
      {"card/create", R"({"template":["OrvoDESv2"]})", "error",
       R"({"code":-1,"command":"card/create","what":")" + templateNotText + R"("})"},
      {"disable", "", "error", notRun("disable")},
      {"disable/request/8", "", "disable/response/8", notRunResponse("disable")},
      {"enable", "", "error", notRun("enable")},
      {"enable", R"({"autoread":"yes"})", "error",
       R"({"code":-1,"command":"enable","what":"[json.exception.type_error.302] type must be boolean, but is string"})"},
      {"enable/request/9", R"({"autoread":true})", "enable/response/9", notRunResponse("enable")},
      {"sam/enable", R"({"slot":1})", "error", notRun("sam/enable")},
      {"sam/disable", R"({"slot":"x"})", "error",
       R"({"code":-1,"command":"sam/disable","what":"[json.exception.type_error.302] type must be number, but is string"})"},
      {"sam/unlock/request/3", R"({"slot":0,"key":{"position":1}})", "sam/unlock/response/3", notRunResponse("sam/unlock")},
      {"sam/command/request/10", R"({"slot":0})", "sam/command/response/10",
       R"({"completed":false,"error":{"code":-1,"command":"sam/command","samMetadata":null,)"
       R"("what":"[json.exception.type_error.302] type must be string, but is null"}})"},
      {"beep/request/11", R"({"volume":1,"frequency":2,"on_msec":3,"off_msec":4})", "beep/response/11", notRunResponse("beep")},
      // A mask is hexadecimal digits alone after an optional "0x": anything else is refused by
      // name before the LEDs are asked (no "Failed to set Led"), never read as far as it goes.
      {"led/set", R"({"mask":"zz"})", "error", badMask("zz")},
      {"led/set", R"({"mask":"-1"})", "error", badMask("-1")},
      {"led/set", R"({"mask":"0Fzz"})", "error", badMask("0Fzz")},
      {"led/set", R"({"mask":"1 2"})", "error", badMask("1 2")},
      {"led/set", R"({"mask":"0x"})", "error", badMask("0x")},
      {"led/set", R"({"mask":" 1F"})", "error", badMask(" 1F")},
      {"led/set", R"({"mask":"11111111111111111"})", "error", badMask("11111111111111111")},
      {"led/set", R"({"mask":"0x1F"})", "error", R"({"code":-1,"command":"error","what":"Failed to set Led"})"},
      {"led/set", "{not json", "error", R"({"code":-1,"command":"error","what":"Malformed json"})"},
      // A LED the manager did not set is a failure, whether asked by mask or by colour.
      {"led/set/request/13", R"({"mask":"01"})", "led/set/response/13", ledNotSet},
      {"led/set/request/14", R"({"red":true})", "led/set/response/14", ledNotSet},
      // Every request is answered, also when the mask is not text.
      {"led/set/request/12", R"({"mask":5})", "led/set/response/12",
       R"({"completed":false,"error":{"code":-1,"command":"led/set","samMetadata":null,"what":")" + typeErrorString +
           R"("}})"},
  };
  for (const auto& exchange : table)
    EXPECT_EQ(ask(exchange.topic, exchange.payload, exchange.replyTopic), exchange.reply) << exchange.topic;
}

// A number no double holds is refused naming the key it was given under, for the command and
// the request alike.
TEST_F(MqttServiceTest, ANumberBeyondEveryFieldIsRefusedNamingItsKey) {
  const std::string huge = "1" + std::string(400, '0');
  for (const auto& [topic, reply] : {std::pair<std::string, std::string>{"card/write", "error"},
                                     {"card/write/request/21", "card/write/response/21"}}) {
    const json answer = json::parse(ask(topic, R"({"data":{"logs":[1],"balance":)" + huge + "}}", reply));
    const json error = answer.contains("error") ? answer["error"] : answer;
    EXPECT_EQ(error["code"], -1) << answer;
    EXPECT_EQ(error["what"].get<std::string>().rfind("data/balance: a number beyond every field", 0), 0u) << answer;
  }
}

TEST_F(MqttServiceTest, BeepWithoutPayloadFailsWithTheParsersText) {
  const json error = json::parse(ask("beep", "", "error"));
  EXPECT_EQ(error["command"], "beep");
  EXPECT_EQ(error["code"], -1);
  EXPECT_EQ(error["what"].get<std::string>().rfind("[json.exception.parse_error.101]", 0), 0u) << error;
}

TEST_F(MqttServiceTest, ConfigSetResetsWhatItDoesNotNameAndMasksThePassword) {
  EXPECT_EQ(ask("config/set", settings("broker-secret").dump(), "config"), publishedSettings("********"));
  json onlyUrl = {{"url", broker.url()}};
  EXPECT_EQ(ask("config/set/request/1", onlyUrl.dump(), "orvo/rfid/config/set/response/1").size(), 0u);
  // The base went back to its default: the reply and everything after go under it.
  AppTest::MqttPeer defaultBase(broker.url(), {"orvo/rfid/#"});
  peer.publish(Base + "/status/get", "");
  EXPECT_EQ(defaultBase.take("orvo/rfid/error").payload, R"({"code":-1,"command":")" + Base + R"(/status/get","what":"Invalid topic"})");
}

TEST_F(MqttServiceTest, ConfigSetWithAWrongTypeKeepsTheSettings) {
  const json error = json::parse(ask("config/set", R"({"base":5})", "error"));
  EXPECT_EQ(error["command"], "error");
  EXPECT_EQ(ask("config/get", "", "config"), publishedSettings(""));
}

TEST_F(MqttServiceTest, SecretsOfConfigAndSamPayloadsNeverReachTheLog) {
  TestSupport::LogCapture log;
  ask("config/set", settings("broker-secret-1").dump(), "config");
  ask("sam/command/request/1", R"({"slot":0,"command":"unlock","args":{"key":"00112233445566778899AABBCCDDEEFF"}})",
      "sam/command/response/1");
  ask("config/set/request/2", R"({"password":"broker-secret-2",)", "config/set/response/2");
  // The parser quotes what it read last: here the secret itself.
  const std::string unterminated = ask("config/set", R"({"password":"broker-secret-3)", "error");
  const std::string samReply = ask("sam/command/request/3", R"({"slot":0,"args":{"key":"00112233445566778899)",
                                   "sam/command/response/3");
  EXPECT_NE(samReply.find("parse_error"), std::string::npos) << samReply;
  const std::string text = log.text() + unterminated + samReply;
  EXPECT_NE(text.find("Received from : " + Base + "/config/set"), std::string::npos);
  for (const char* secret : {"broker-secret-1", "broker-secret-2", "broker-secret-3", "00112233445566778899"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The broker hands a retained message to every new subscription: a retained command would
// run again at every connection (a card written again).
TEST_F(MqttServiceTest, RetainedCommandsAreIgnored) {
  const std::string other = "other/rfid";
  AppTest::MqttPeer otherPeer(broker.url(), {other + "/#"});
  otherPeer.publish(other + "/card/read", R"({"template":5})", true);
  ASSERT_TRUE(otherPeer.waitFor([](const AppTest::Received& m) { return m.topic == "other/rfid/card/read"; }, 1));
  TestSupport::LogCapture log;
  json settings = this->settings();
  settings["base"] = other;
  IPC::MQTT::Service second(IPC::MQTT::Config(settings), *manager);
  second.run(false);
  ASSERT_TRUE(second.waitConnected(10000));
  EXPECT_TRUE(TestSupport::eventually([&] { return log.text().find("Ignoring retained message on other/rfid/card/read") != std::string::npos; }));
  // A live message after it is served; the retained one never was.
  otherPeer.publish(other + "/card/read", R"({"template":true})");
  const auto errorAbout = [](const char* type) {
    return [type](const AppTest::Received& m) {
      return m.topic == "other/rfid/error" && m.payload.find(std::string("but is ") + type) != std::string::npos;
    };
  };
  EXPECT_TRUE(otherPeer.waitFor(errorAbout("boolean"), 1));
  EXPECT_EQ(otherPeer.count(errorAbout("number")), 0u);
  otherPeer.publish(other + "/card/read", "", true);  // clears the retained message
}

TEST_F(MqttServiceTest, TopicsWithoutAHandlerAreReportedAsInvalid) {
  for (const char* topic : {"nope", "card/nope/request/1", "card/read/extra"}) {
    service->onMessage(IPC::MQTT::Message{topic, "", 0, false});
    EXPECT_EQ(peer.take(Base + "/error").payload, R"({"code":-1,"command":")" + std::string(topic) + R"(","what":"Invalid topic"})");
  }
}

TEST(MqttServiceTopics, RequestTopicsSplitIntoCommandAndId) {
  using IPC::MQTT::Service;
  EXPECT_TRUE(Service::isRpc("info/get/request/9"));
  EXPECT_FALSE(Service::isRpc("info/get"));
  EXPECT_FALSE(Service::isRpc("card/nope/request/1"));
  EXPECT_EQ(Service::extractRpcCommand("card/read/request/host1/17"), "card/read");
  EXPECT_EQ(Service::extractRpcID("card/read/request/host1/17"), "host1/17");
  EXPECT_TRUE(Service::matchTopic("sam/unlock/request/3", "sam/+"));
  EXPECT_TRUE(Service::matchTopic("sam/unlock/request/3", "sam/unlock"));
  EXPECT_FALSE(Service::matchTopic("card/read/request/3", "sam/+"));
  // "sam/+" sorts before "sam/unlock" and serves its requests.
  EXPECT_EQ(Service::getRpcHandler("sam/unlock/request/3"), IPC::MQTT::Handlers::Requests.at("sam/+"));
}

// While the service's thread waits for a card manager that is busy, requests pile up: the
// queue takes 100, the rest are answered 104 at once, and after the wait every one of them
// has exactly one answer.
TEST_F(MqttServiceTest, RequestsBeyondAFullQueueAreRefusedAndEveryOneIsAnswered) {
  std::mutex lock;
  std::condition_variable changed;
  bool busy = true, inside = false;
  const int slot = manager->onError.connect([&](RFID::Error) {
    std::unique_lock hold(lock);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return !busy; });
  });
  manager->runAsync();
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return inside; }));
  }
  const auto request = [&](const std::string& id) {
    service->onMessageReceived(Base + "/card/read/request/" + id, "", 0, false);
  };
  // Counted in the service's own log: QoS 0 messages may be dropped by a broker flooded
  // like this, which is not what is tested.
  TestSupport::LogCapture log;
  const std::string published = "Publishing to : " + Base + "/card/read/response/";
  const auto answers = [&] {
    std::map<std::string, int> count;
    for (const auto& line : log.lines()) {
      const auto at = line.find(published);
      if (at != std::string::npos) ++count[line.substr(at + published.size())];
    }
    return count;
  };
  request("first");
  std::this_thread::sleep_for(200ms);  // the service's thread now waits for the manager
  constexpr int Count = 500;
  for (int id = 0; id < Count; ++id) request(std::to_string(id));
  // At most 100 wait in the queue (101 if the first one was not yet taken): the rest are
  // refused while the manager is still held (from the service's task thread, never on the
  // receiving thread).
  EXPECT_TRUE(TestSupport::eventually([&] { return answers().size() >= size_t(Count - 100); }, 30s))
      << answers().size();
  {
    std::lock_guard hold(lock);
    busy = false;
    changed.notify_all();
  }
  manager->onError.disconnect(slot);
  EXPECT_TRUE(TestSupport::eventually([&] { return answers().size() == Count + 1; }, 30s)) << answers().size();
  const auto count = answers();
  for (int id = 0; id < Count; ++id) EXPECT_EQ(count.count(std::to_string(id)) ? count.at(std::to_string(id)) : 0, 1) << id;
  EXPECT_EQ(count.count("first"), 1u);
  const auto text = log.text();
  size_t full = 0;
  for (size_t at = 0; (at = text.find("Failed to store message in queue", at)) != std::string::npos; ++at) ++full;
  EXPECT_GE(full, size_t(Count - 101));
  EXPECT_EQ(ask("status/get/request/after", "", "status/get/response/after").rfind(R"({"completed":true)", 0), 0u);
}

// --- hostile payloads

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A payload nested far beyond any request was copied or walked recursively (its log line's
// masking, the SAM arguments) and took the process down with its stack. It is refused with
// the topic's usual answer, and the service goes on.
TEST_F(MqttServiceTest, DeeplyNestedPayloadsAreRefusedWithTheTopicsUsualAnswer) {
  const std::string deep = nested(30000);  // within the size SAM requests take
  const json samReply = json::parse(ask("sam/command/request/1",
                                        R"({"slot":0,"command":"info","args":)" + deep + "}",
                                        "sam/command/response/1"));
  EXPECT_EQ(samReply["completed"], false);
  EXPECT_EQ(samReply["error"]["code"], -1);
  EXPECT_NE(samReply["error"]["what"].get<std::string>().find("nested deeper than 64"), std::string::npos) << samReply;
  const json cardReply = json::parse(ask("card/write", R"({"data":{"a":)" + nested(100000) + "}}", "error"));
  EXPECT_EQ(cardReply["command"], "card/write");
  EXPECT_EQ(cardReply["code"], -1);
  // The shape of the report that found it: too large for the topic, refused unread.
  const json configReply = json::parse(ask("config/set", nested(20000), "error"));
  EXPECT_EQ(configReply["code"], -1);
  // "Malformed json" is what "led/set" answers to a payload it cannot read.
  EXPECT_EQ(ask("led/set", R"({"red":)" + nested(65) + "}", "error"),
            R"({"code":-1,"command":"error","what":"Malformed json"})");
  EXPECT_EQ(ask("config/get", "", "config"), publishedSettings(""));
}

TEST(MqttPayloads, NestingUpToSixtyFourLevelsIsRead) {
  EXPECT_EQ(IPC::MQTT::parseJson(nested(64)).dump(), nested(64));
  EXPECT_THROW(IPC::MQTT::parseJson(nested(65)), json::parse_error);
  EXPECT_THROW(IPC::MQTT::parseJson(R"({"a":)" + nested(64) + "}"), json::parse_error);
  EXPECT_THROW(IPC::MQTT::parseJsonStrict(""), json::parse_error);
  EXPECT_TRUE(IPC::MQTT::parseJson("").is_null());
}

// A 1 MB template name held the card manager for 25 s and went to the log whole, three
// times. A payload larger than its topic takes is refused unread: the log shows its length,
// the requester gets an answer.
TEST_F(MqttServiceTest, PayloadsLargerThanTheirTopicTakesAreRefusedUnread) {
  TestSupport::LogCapture log;
  const std::string huge(1024 * 1024, 'A');
  const std::string payload = R"({"template":")" + huge + R"("})";
  const std::string refusal = "Payload of " + std::to_string(payload.size()) + " bytes is larger than the " +
                              std::to_string(IPC::MQTT::Handlers::SmallPayloadLimit) + " bytes this topic takes";
  const json request = json::parse(ask("card/read/request/big", payload, "card/read/response/big"));
  EXPECT_EQ(request["completed"], false);
  EXPECT_EQ(request["error"]["code"], -1);
  EXPECT_EQ(request["error"]["what"], refusal);
  const json command = json::parse(ask("enable", R"({"autoread":")" + huge + R"("})", "error"));
  EXPECT_EQ(command["command"], "enable");
  EXPECT_EQ(command["code"], -1);
  // A card write of the largest layout fits; one beyond the card limit does not.
  const std::string largestCard(IPC::MQTT::Handlers::CardPayloadLimit - 40, 'B');
  EXPECT_EQ(json::parse(ask("card/write", R"({"data":{"a":")" + largestCard + R"("}})", "error"))["code"], 104);
  EXPECT_EQ(json::parse(ask("card/write", R"({"data":{"a":")" + largestCard + std::string(64, 'B') + R"("}})",
                            "error"))["code"],
            -1);
  const std::string text = log.text();
  EXPECT_LT(text.size(), 64u * 1024) << "the payloads reached the log";
  EXPECT_NE(text.find("Refused from " + Base + "/card/read/request/big: " + refusal), std::string::npos);
}

// A card write whose payload was not an object (a JSON array) was taken as a write of nothing
// and answered as done. A card record must be an object, and so must its "data".
TEST_F(MqttServiceTest, CardRecordsThatAreNotObjectsAreRefused) {
  const auto refused = [](const std::string& command, const std::string& what) {
    return R"({"code":-1,"command":")" + command + R"(","what":")" + what + R"("})";
  };
  const std::string notObject = "The payload must be a JSON object";
  const std::string dataNotObject = R"(\"data\" must be a JSON object)";
  const std::vector<Exchange> table = {
      {"card/write", R"([{"data":{"balance":1}}])", "error", refused("card/write", notObject)},
      {"card/write", "", "error", refused("card/write", notObject)},
      {"card/write", R"("text")", "error", refused("card/write", notObject)},
      {"card/write/request/1", "[]", "card/write/response/1",
       R"({"completed":false,"error":{"code":-1,"command":"card/write","samMetadata":null,"what":")" +
           notObject + R"("}})"},
      {"card/write", R"({"data":[1,2]})", "error", refused("card/write", dataNotObject)},
      {"card/create/request/2", R"({"template":"OrvoDESv2","data":"x"})", "card/create/response/2",
       R"({"completed":false,"error":{"code":-1,"command":"card/create","samMetadata":null,"what":")" +
           dataNotObject + R"("}})"},
      {"card/create", R"(["OrvoDESv2"])", "error", refused("card/create", notObject)},
      // A write without a record was answered as done, the fields given beside "data" dropped.
      {"card/write", R"({"data":null})", "error", refused("card/write", dataNotObject)},
      {"card/write", R"({"template":"auto"})", "error", refused("card/write", dataNotObject)},
      {"card/write", R"({"balance":300})", "error", refused("card/write", dataNotObject)},
      {"card/write/request/3", R"({"balance":300})", "card/write/response/3",
       R"({"completed":false,"error":{"code":-1,"command":"card/write","samMetadata":null,"what":")" +
           dataNotObject + R"("}})"},
      // An empty record is a record: it reaches the card manager, and so does a create without one.
      {"card/write", R"({"data":{}})", "error", notRun("card/write")},
      {"card/create", R"({"template":"OrvoDESv2","data":null})", "error", notRun("card/create")},
  };
  for (const auto& exchange : table)
    EXPECT_EQ(ask(exchange.topic, exchange.payload, exchange.replyTopic), exchange.reply) << exchange.payload;
}

// 20 card writes of 131,000 small values each (256 KB, within the bound then) held the service
// for 10 s and grew it by 50 MB. A card record is bounded by what a card holds, in values as well
// as in bytes, and refused before it is read.
TEST_F(MqttServiceTest, CardRecordsAreBoundedInValuesAndInBytes) {
  // {"data":{"l":[0,...]}}: the values are the two objects, the array and its elements.
  const auto record = [](size_t elements) {
    std::string list;
    for (size_t i = 0; i < elements; ++i) list += i ? ",0" : "0";
    return R"({"data":{"l":[)" + list + "]}}";
  };
  const size_t most = IPC::MQTT::Handlers::CardItemLimit;
  ASSERT_LE(record(most - 3).size(), IPC::MQTT::Handlers::CardPayloadLimit);
  EXPECT_EQ(json::parse(ask("card/write", record(most - 3), "error"))["code"], 104);
  const json tooMany = json::parse(ask("card/write", record(most - 2), "error"));
  EXPECT_EQ(tooMany["code"], -1);
  EXPECT_NE(tooMany["what"].get<std::string>().find("more than " + std::to_string(most) + " values"),
            std::string::npos)
      << tooMany;
  const json created =
      json::parse(ask("card/create/request/1", R"({"template":"OrvoDESv2",)" + record(most - 2).substr(1),
                      "card/create/response/1"));
  EXPECT_EQ(created["error"]["code"], -1) << created;
  // Each key repeats the names above it: a long name over many values would take megabytes
  // once flat.
  std::string members;
  for (int i = 0; i < 1000; ++i) members += (i ? R"(,"a)" : R"("a)") + std::to_string(i) + R"(":0)";
  const std::string deepNames = R"({"data":{")" + std::string(6000, 'n') + R"(":{)" + members + "}}}";
  ASSERT_LE(deepNames.size(), IPC::MQTT::Handlers::CardPayloadLimit);
  const json longKeys = json::parse(ask("card/write", deepNames, "error"));
  EXPECT_EQ(longKeys["code"], -1);
  EXPECT_NE(longKeys["what"].get<std::string>().find("keys of"), std::string::npos) << longKeys;
  // The payload of the report: far beyond what a card holds, refused unread.
  const json large = json::parse(ask("card/write", record(131000), "error"));
  EXPECT_EQ(large["code"], -1);
  EXPECT_NE(large["what"].get<std::string>().find("bytes this topic takes"), std::string::npos) << large;
}

// Text from outside reaches a log line as a short excerpt with its length.
TEST_F(MqttServiceTest, OutsideTextReachesTheLogCutShort) {
  TestSupport::LogCapture log;
  const std::string longId(3000, 'i');
  ask("status/get/request/" + longId, "", "status/get/response/" + longId);
  const std::string payload = R"({"template":")" + std::string(3000, 'T') + R"(","usageLogs":"x"})";
  ask("card/read", payload, "error");
  for (const auto& line : log.lines()) EXPECT_LT(line.size(), 600u) << line.substr(0, 200);
  EXPECT_NE(log.text().find("... (" + std::to_string(payload.size()) + " bytes)"), std::string::npos);
}

// A card record is a holder's data: the log shows its size only.
TEST_F(MqttServiceTest, CardRecordsFromOutsideStayOutOfTheLog) {
  TestSupport::LogCapture log;
  ask("card/write", R"({"data":{"holder":{"name":"Jane Roe"}}})", "error");
  ask("card/create/request/1", R"({"template":"OrvoDESv2","data":{"holder":{"name":"John Roe"}}})",
      "card/create/response/1");
  const std::string text = log.text();
  EXPECT_EQ(text.find("Roe"), std::string::npos);
  EXPECT_NE(text.find("Data     : (card record, 39 bytes, not shown)"), std::string::npos) << text;
}

// A number an integer member cannot hold was converted anyway (undefined behaviour, a wrapped
// count, a slot of 2.5 taken as slot 2); it is refused with the topic's error answer.
TEST_F(MqttServiceTest, NumbersThatDoNotFitTheirMemberAreRefusedAndWholeOnesTakenInEveryForm) {
  const std::vector<Exchange> table = {
      {"sam/enable", R"({"slot":1e300})", "error",
       R"({"code":-1,"command":"sam/enable","what":"[json.exception.out_of_range.406] number out of range for \"slot\": 1e+300"})"},
      {"sam/disable", R"({"slot":4294967296})", "error",
       R"({"code":-1,"command":"sam/disable","what":"[json.exception.out_of_range.406] number out of range for \"slot\": 4294967296"})"},
      {"card/read", R"({"usageLogs":-1.5})", "error",
       R"({"code":-1,"command":"card/read","what":"[json.exception.out_of_range.406] number not whole for \"usageLogs\": -1.5"})"},
      {"enable", R"({"topupLogs":-1})", "error",
       R"({"code":-1,"command":"enable","what":"[json.exception.out_of_range.406] number out of range for \"topupLogs\": -1"})"},
      {"beep", R"({"volume":1e19,"frequency":2,"on_msec":3,"off_msec":4})", "error",
       R"({"code":-1,"command":"beep","what":"[json.exception.out_of_range.406] number out of range for \"volume\": 1e+19"})"},
      {"beep/request/1", R"({"volume":1,"frequency":2,"on_msec":3,"off_msec":-3000000000})", "beep/response/1",
       R"({"completed":false,"error":{"code":-1,"command":"beep","samMetadata":null,)"
       R"("what":"[json.exception.out_of_range.406] number out of range for \"off_msec\": -3000000000"}})"},
      {"sam/command/request/2", R"({"slot":1e300,"command":"info"})", "sam/command/response/2",
       R"({"completed":false,"error":{"code":-1,"command":"sam/command","samMetadata":null,)"
       R"("what":"[json.exception.out_of_range.406] number out of range for \"slot\": 1e+300"}})"},
      {"card/read/request/3", R"({"topupLogs":1e300})", "card/read/response/3",
       R"({"completed":false,"error":{"code":-1,"command":"card/read","samMetadata":null,)"
       R"("what":"[json.exception.out_of_range.406] number out of range for \"topupLogs\": 1e+300"}})"},
      // A number with a fraction is no slot or count: never cut to the one below it.
      {"sam/enable", R"({"slot":2.5})", "error",
       R"({"code":-1,"command":"sam/enable","what":"[json.exception.out_of_range.406] number not whole for \"slot\": 2.5"})"},
      {"sam/disable/request/4", R"({"slot":1e-3})", "sam/disable/response/4",
       R"({"completed":false,"error":{"code":-1,"command":"sam/disable","samMetadata":null,)"
       R"("what":"[json.exception.out_of_range.406] number not whole for \"slot\": 0.001"}})"},
      {"beep", R"({"volume":1,"frequency":2,"on_msec":3.5,"off_msec":4})", "error",
       R"({"code":-1,"command":"beep","what":"[json.exception.out_of_range.406] number not whole for \"on_msec\": 3.5"})"},
      // Numbers that fit are taken in whatever form they come (2, 2.0, 2e0 are one number), true
      // as 1: the request reaches the card manager, which is not running here.
      {"sam/enable", R"({"slot":2.0})", "error",
       R"({"code":104,"command":"sam/enable","what":")" + NotRunText + R"("})"},
      {"card/read", R"({"usageLogs":1e1,"topupLogs":5.0})", "error",
       R"({"code":104,"command":"card/read","what":")" + NotRunText + R"("})"},
      {"card/read", R"({"usageLogs":true})", "error", R"({"code":104,"command":"card/read","what":")" + NotRunText + R"("})"},
  };
  for (const auto& exchange : table)
    EXPECT_EQ(ask(exchange.topic, exchange.payload, exchange.replyTopic), exchange.reply) << exchange.payload;
}

// Settings from "config/set" hold no number the service converts; one of a wrong type is
// refused whole and the running settings stay.
TEST_F(MqttServiceTest, ConfigSetRefusesNumbersWhereTheSettingsHoldNone) {
  for (const char* payload : {R"({"enabled":1e300})", R"({"url":1e19})", R"({"base":-1.5})"}) {
    const json error = json::parse(ask("config/set", payload, "error"));
    EXPECT_EQ(error["command"], "error") << payload;
    EXPECT_EQ(error["code"], -1) << payload;
  }
  EXPECT_EQ(ask("config/get", "", "config"), publishedSettings(""));
}

// --- events of the card manager

std::shared_ptr<NFC::Tag> desfireTag() {
  return std::make_shared<NFC::Tag>(nullptr, NFC::Tag::MifareDESFire,
                                    std::vector<uint8_t>{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, std::vector<uint8_t>{});
}

TEST_F(MqttServiceTest, EventsArePublishedExactly) {
  manager->onUpdateProgress.emit(42, 1, 5);
  EXPECT_EQ(peer.take(Base + "/update/progress").payload, R"({"eta":"01:05","percent":42})");
  manager->onError.emit(RFID::Error(202, "readDataFile: Invalid response size"));
  EXPECT_EQ(peer.take(Base + "/error").payload,
            R"({"code":202,"command":"none","what":"readDataFile: Invalid response size"})");
  manager->onCardFound.emit(desfireTag());
  EXPECT_EQ(peer.take(Base + "/card/found").payload, R"({"type":256,"uid":"04A1B2C3D4E5F6"})");
  manager->onCardRemoved.emit(desfireTag());
  EXPECT_EQ(peer.take(Base + "/card/removed").payload, R"({"type":256,"uid":"04A1B2C3D4E5F6"})");

  auto card = RFID::Card::make(desfireTag(), "OrvoDESv2");
  manager->onCardAutoRead.emit(card, std::make_shared<RFID::Error>(202, "authenticate: denied"));
  EXPECT_EQ(peer.take(Base + "/card/autoread").payload,
            R"({"error":{"code":202,"what":"authenticate: denied"},"template":"OrvoDESv2","type":256,"uid":"04A1B2C3D4E5F6"})");
  card->data()["balance"] = LinuxLib::Variant(1234u);
  card->data()["state/status"] = LinuxLib::Variant(std::string("active"));
  manager->onCardAutoRead.emit(card, std::make_shared<RFID::Error>());
  EXPECT_EQ(peer.take(Base + "/card/autoread").payload,
            R"({"data":{"balance":1234,"state":{"status":"active"}},"template":"OrvoDESv2","type":256,"uid":"04A1B2C3D4E5F6"})");

  RFID::Info info;
  info.setPath("/dev/ttyACM0");
  info.setManufacturer("Elatec");
  info.setModel("TWN4");
  info.setType("serial");
  info.setFirmware("4.80");
  info.setDeviceUID("D1");
  manager->onInfoChanged.emit(info);
  const auto published = peer.take(Base + "/info");
  // Retained: a peer that comes later gets it at once.
  EXPECT_EQ(AppTest::MqttPeer(broker.url(), {Base + "/info"}).take(Base + "/info").payload, published.payload);
  EXPECT_EQ(published.payload,
            R"({"device":{"firmware":"4.80","manufacturer":"Elatec","model":"TWN4","path":"/dev/ttyACM0","type":"serial",)"
            R"("uid":"D1"},"service":{"type":"rfid","version":"1.6.1-2-v00791or"}})");

  RFID::SAM::Info sam;
  sam.slot = 1;
  sam.uid = "0453414D000001";
  for (const auto& [signal, topic] : {std::pair{&manager->onSamFound, "sam/found"},
                                     {&manager->onSamRemoved, "sam/removed"},
                                     {&manager->onSamChanged, "sam/changed"}}) {
    signal->emit(sam);
    const json payload = json::parse(peer.take(Base + "/" + topic).payload);
    EXPECT_EQ(payload, sam.toJson()) << topic;
    EXPECT_EQ(payload["uid"], "0453414D000001");
  }

  manager->onStateChanged.emit(RFID::Manager::Idle);
  EXPECT_EQ(peer.take(Base + "/status").payload, StatusAtStart);
  EXPECT_EQ(AppTest::MqttPeer(broker.url(), {Base + "/status"}).take(Base + "/status").payload, StatusAtStart);
}

TEST_F(MqttServiceTest, ReaderResetSwitchesThePowerOffAndOnTwoSecondsApart) {
  const auto start = std::chrono::steady_clock::now();
  manager->onReaderResetRequired.emit();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(peer.take("orvo/kelmor-lpc/power/set").payload, R"({"rfidReader":false})");
  EXPECT_EQ(peer.take("orvo/kelmor-lpc/power/set").payload, R"({"rfidReader":true})");
}

// The service on a card manager that runs, on the in-process driver with one of the maker's
// cards and its personalised SAM: what a host sees of a write's answer.
class MqttServiceWithCard : public testing::Test, protected AppTest::MakerCardRig {
 protected:
  void start(const std::string& cardFile) {
    placeMakerCard(cardFile, {{0x000003, "OrvoDESv1"}, {0xA9C002, "OrvoDESv2"}});
    RFID::ManagerOptions options = managerOptions();
    options.readerCheckInterval = std::chrono::hours(1);
    manager = std::make_unique<RFID::Manager>(rfid, nullptr, options);
    manager->runAsync();
    service = std::make_unique<IPC::MQTT::Service>(
        IPC::MQTT::Config(json{{"url", broker.url()}, {"base", Base}, {"password", ""}}), *manager);
    service->run(false);
    ASSERT_TRUE(service->waitConnected(10000));
    // Idle, then the card is found once the field is on.
    ASSERT_TRUE(reached(1));
    ASSERT_EQ(request("enable", json{{"autoread", false}})["completed"], true);
    ASSERT_TRUE(reached(3));
  }
  bool reached(int state) {
    const std::string shown = "\"state\":" + std::to_string(state);
    return peer.waitFor(
        [&](const AppTest::Received& m) {
          return m.topic == Base + "/status" && m.payload.find(shown) != std::string::npos;
        },
        1, 30s);
  }
  ~MqttServiceWithCard() override {
    service.reset();
    manager.reset();
  }

  json request(const std::string& command, const json& payload) {
    const std::string id = std::to_string(++m_asked);
    peer.publish(Base + "/" + command + "/request/" + id, payload.dump());
    const std::string answer = peer.take(Base + "/" + command + "/response/" + id, 30s).payload;
    return answer.empty() ? json() : json::parse(answer);
  }
  json cardData() {
    const json read = request("card/read", json{{"usageLogs", 0}});
    EXPECT_EQ(read["completed"], true) << read;
    return read["data"]["data"];
  }
  bool cardHolds(const Sim::ModelState& state) {
    return driver->with([&](Sim::Driver&) { return card->holds(state); });
  }
  std::shared_ptr<const Sim::ModelState> cardState() {
    return driver->with([&](Sim::Driver&) { return card->state(); });
  }

  TestSupport::MosquittoBroker broker;
  AppTest::MqttPeer peer{broker.url(), {Base + "/#"}};
  std::unique_ptr<RFID::Manager> manager;
  std::unique_ptr<IPC::MQTT::Service> service;

 private:
  int m_asked = 0;
};

// A log index of ten digits or more names no entry a log can hold: the write is refused naming
// it before the purse moves (it was debited, committed and then answered as failed, and a host
// that tried again was debited again).
TEST_F(MqttServiceWithCard, AnOrvoDESv2LogIndexOfTenDigitsIsRefusedByNameWithTheCardUnchanged) {
  start("orvodesv2-card.json");
  ASSERT_EQ(cardData()["balance"], 1000);
  for (const char* index : {"1000000000", "9223372036854775808"}) {
    SCOPED_TRACE(index);
    const auto before = cardState();
    const json answer =
        request("card/write", json{{"data", {{"usageLog", {{index, {{"deviceId", 9}}}}}, {"balance", 550}}}});
    EXPECT_EQ(answer["completed"], false) << answer;
    EXPECT_NE(answer["error"]["what"].get<std::string>().find(std::string("usageLog/") + index), std::string::npos)
        << answer;
    EXPECT_TRUE(cardHolds(*before)) << "the card changed";
  }
  EXPECT_EQ(cardData()["balance"], 1000);
}

// Once a command has changed the card, its answer says what the card holds, whatever its data
// are: what has no place in the JSON form (an index beyond every array, a value beside a group
// of its name, a count beyond every array) is left out, never answered as a failure of the
// operation. Building the answer raised before, and a debited card was answered as failed.
TEST(MqttCardAnswers, AreBuiltWhateverTheCardDataHold) {
  auto card = RFID::Card::make(desfireTag(), "OrvoDESv2");
  card->data()["balance"] = LinuxLib::Variant(550u);
  card->data()["usageLog/1000000000/deviceId"] = LinuxLib::Variant(9u);
  card->data()["usageLog/9223372036854775808/deviceId"] = LinuxLib::Variant(9u);
  card->data()["state"] = LinuxLib::Variant(1u);
  card->data()["state/status"] = LinuxLib::Variant(2u);
  card->data()["topupLog/_size"] = LinuxLib::Variant(4000000000u);
  nlohmann::json answer;
  ASSERT_NO_THROW(answer = IPC::MQTT::cardToJson(card));
  EXPECT_EQ(answer, json::parse(R"({"data":{"balance":550,"state":1},"template":"OrvoDESv2","type":256,
                                     "uid":"04A1B2C3D4E5F6"})"));
  ASSERT_NO_THROW(IPC::MQTT::makeCardMessage("card/written", card, RFID::Error()));
  EXPECT_EQ(IPC::MQTT::makeCardMessage("card/written", card, RFID::Error()).payload, answer.dump());
}

}  // namespace MQTTService_test
}  // namespace
