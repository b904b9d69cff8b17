// ctest-labels: mqtt
// ctest-run-serial: Burst
// The tessan program as a child process against a real mosquitto: what other processes see
// when it dies, when the broker restarts, and under a burst of requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/MqttPeer.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

namespace {
namespace MQTTProgram_test {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string Base = "prog/rfid";

bool isLiveStatus(const AppTest::Received& m) {
  return m.topic == Base + "/status" && m.payload.find(R"("service":true)") != std::string::npos;
}

size_t occurrencesIn(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class MqttProgramTest : public testing::Test {
 protected:
  void start() {
    const auto path = dir.path() / "tessan.conf";
    TestSupport::writeFile(path, json{{"mqtt", {{"url", broker.url()}, {"base", Base}}},
                                      {"tcp", json::object()},
                                      {"rfid", {{"device", (dir.path() / "no-reader").string()}}}}
                                     .dump());
    program = std::make_unique<AppTest::Program>(std::vector<std::string>{"-e", "-f", path.string()}, dir.path());
    AppTest::MqttPeer watcher(broker.url(), {Base + "/status"});
    ASSERT_TRUE(watcher.waitFor(isLiveStatus, 1, 30s)) << program->err();
  }

  TestSupport::TempDir dir;
  TestSupport::MosquittoBroker broker{[] {
    TestSupport::MosquittoBroker::Options options;
    options.unboundedQueues = true;
    return options;
  }()};
  std::unique_ptr<AppTest::Program> program;
};

TEST_F(MqttProgramTest, LastWillMarksTheServiceGoneAfterKill9) {
  start();
  program->kill(SIGKILL);
  AppTest::MqttPeer later(broker.url(), {Base + "/status"});
  EXPECT_TRUE(later.waitFor(
      [](const AppTest::Received& m) { return m.payload == "{ \"service\": false }" && m.retained; }, 1, 30s));
}

TEST_F(MqttProgramTest, BrokerRestartBringsBackSubscriptionsAndTheRetainedStatus) {
  start();
  broker.kill();
  std::this_thread::sleep_for(1s);
  broker.start();
  const auto restarted = std::chrono::steady_clock::now();
  AppTest::MqttPeer peer(broker.url(), {Base + "/#"});
  ASSERT_TRUE(peer.waitFor(isLiveStatus, 1, 30s));
  const auto statusBack = std::chrono::steady_clock::now() - restarted;
  peer.publish(Base + "/status/get/request/1", "");
  EXPECT_NE(peer.take(Base + "/status/get/response/1").payload.find(R"("completed":true)"), std::string::npos);
  const auto answered = std::chrono::steady_clock::now() - restarted;
  RecordProperty("status_back_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(statusBack).count()));
  // The service retries every 2 s, so it is back in about 2 s (recorded above); the bound
  // only catches a service that stopped retrying, and leaves room for a loaded machine under
  // sanitizers.
  EXPECT_LT(answered, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
}

// A burst of requests: every one is answered exactly once (those the queue had no room for
// with 104), and the service goes on. Answers are counted in the program's own log.
TEST_F(MqttProgramTest, BurstOfFiveHundredRequestsIsAnsweredWhole) {
  start();
  AppTest::MqttPeer peer(broker.url(), {Base + "/status/get/response/+"});
  constexpr int Count = 500;
  for (int id = 0; id < Count; ++id) peer.publish(Base + "/card/read/request/" + std::to_string(id), "");
  const std::string published = "Publishing to : " + Base + "/card/read/response/";
  const std::string received = "Received from : " + Base + "/card/read/request/";
  const auto occurrences = [&](const std::string& what) {
    std::map<std::string, int> count;
    std::istringstream lines(program->err());
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(what);
      if (at != std::string::npos) ++count[line.substr(at + what.size())];
    }
    return count;
  };
  // Every request that reached the service is answered, once: wait until the log is still.
  std::map<std::string, int> requests, answers;
  for (int settled = 0, rounds = 0; settled < 3 && rounds < 100; ++rounds) {
    std::this_thread::sleep_for(300ms);
    auto nowRequests = occurrences(received);
    auto nowAnswers = occurrences(published);
    settled = nowRequests == requests && nowAnswers == answers && !requests.empty() ? settled + 1 : 0;
    requests = std::move(nowRequests);
    answers = std::move(nowAnswers);
  }
  EXPECT_EQ(answers.size(), requests.size());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  peer.publish(Base + "/status/get/request/x", "");
  EXPECT_NE(peer.take(Base + "/status/get/response/x").payload.find(R"("completed":true)"), std::string::npos);
  EXPECT_TRUE(program->running());
}

// 1,000 requests at once once got 120 to 985 answers: the client library refused the rest
// ("No more messages can be buffered") and no line said so. Counted where the requester
// sees them, every request has its one answer (104 for those the queue had no room for).
// Answers and refusals are published from two threads; a few of them once vanished inside
// the client library without an error (see MQTTClient's publish lock).
TEST_F(MqttProgramTest, BurstOfFiveThousandRequestsGetsFiveThousandAnswers) {
  start();
  const std::string responses = Base + "/status/get/response/";
  AppTest::MqttPeer peer(broker.url(), {responses + "+"});
  constexpr size_t Count = 5000;
  for (size_t id = 0; id < Count; ++id) peer.publish(Base + "/status/get/request/" + std::to_string(id), "");
  const auto isAnswer = [&](const AppTest::Received& m) { return m.topic.rfind(responses, 0) == 0; };
  // Within ctest's 300 s, so that a shortfall is reported with what the service did.
  EXPECT_TRUE(peer.waitFor(isAnswer, Count, 200s))
      << peer.count(isAnswer) << " answers; the service published "
      << occurrencesIn(program->err(), "Publishing to : " + responses) << " and received "
      << occurrencesIn(program->err(), "Received from : " + Base + "/status/get/request/")
      << "; connections lost: the service's "
      << occurrencesIn(program->err(), "Disconnected from MQTT Broker")
      << ", the peer's " << peer.disconnections();
  std::set<std::string> ids;
  for (size_t id = 0; id < Count; ++id) {
    const auto answer = peer.take(responses + std::to_string(id), 0ms);
    if (!answer.topic.empty()) ids.insert(answer.topic);
  }
  EXPECT_EQ(ids.size(), Count);
  EXPECT_EQ(peer.count(isAnswer), 0u) << "answered twice";
  EXPECT_EQ(program->err().find("Not published"), std::string::npos);
  EXPECT_TRUE(program->running());
}

}  // namespace MQTTProgram_test
}  // namespace
