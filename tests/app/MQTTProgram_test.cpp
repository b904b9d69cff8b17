// ctest-labels: mqtt
// The tessan program as a child process against a real mosquitto: what other processes see
// when it dies, when the broker restarts, and under a burst of requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/MqttPeer.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string Base = "prog/rfid";

bool isLiveStatus(const AppTest::Received& m) {
  return m.topic == Base + "/status" && m.payload.find(R"("service":true)") != std::string::npos;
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
    ASSERT_TRUE(watcher.waitFor(isLiveStatus, 1)) << program->err();
  }

  TestSupport::TempDir dir;
  TestSupport::MosquittoBroker broker;
  std::unique_ptr<AppTest::Program> program;
};

TEST_F(MqttProgramTest, LastWillMarksTheServiceGoneAfterKill9) {
  start();
  program->kill(SIGKILL);
  AppTest::MqttPeer later(broker.url(), {Base + "/status"});
  EXPECT_TRUE(later.waitFor(
      [](const AppTest::Received& m) { return m.payload == "{ \"service\": false }" && m.retained; }, 1));
}

TEST_F(MqttProgramTest, BrokerRestartBringsBackSubscriptionsAndTheRetainedStatus) {
  start();
  broker.kill();
  std::this_thread::sleep_for(1s);
  broker.start();
  const auto restarted = std::chrono::steady_clock::now();
  AppTest::MqttPeer peer(broker.url(), {Base + "/#"});
  ASSERT_TRUE(peer.waitFor(isLiveStatus, 1, 10s));
  const auto statusBack = std::chrono::steady_clock::now() - restarted;
  peer.publish(Base + "/status/get/request/1", "");
  EXPECT_NE(peer.take(Base + "/status/get/response/1").payload.find(R"("completed":true)"), std::string::npos);
  const auto answered = std::chrono::steady_clock::now() - restarted;
  RecordProperty("status_back_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(statusBack).count()));
  EXPECT_LT(answered, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
}

// More requests than the queue holds: every one is answered exactly once (those the queue had
// no room for with 104), and the service goes on.
TEST_F(MqttProgramTest, BurstOfFiveHundredRequestsIsAnsweredWhole) {
  start();
  AppTest::MqttPeer peer(broker.url(), {Base + "/card/read/response/+", Base + "/status/get/response/+"});
  constexpr int Count = 500;
  for (int id = 0; id < Count; ++id) {
    peer.publish(Base + "/card/read/request/" + std::to_string(id), "");
    // The broker drops QoS 0 messages of a client whose queue is long; it is not what is tested.
    if (id % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  const auto isReadResponse = [](const AppTest::Received& m) {
    return m.topic.rfind(Base + "/card/read/response/", 0) == 0;
  };
  EXPECT_TRUE(peer.waitFor(isReadResponse, Count, 60s));
  std::set<std::string> ids;
  for (int id = 0; id < Count; ++id) {
    const auto response = peer.take(Base + "/card/read/response/" + std::to_string(id), 1ms);
    EXPECT_EQ(json::parse(response.payload.empty() ? "{}" : response.payload).value("completed", true), false) << id;
    if (!response.topic.empty()) ids.insert(response.topic);
    else ADD_FAILURE() << "no answer to " << id;
  }
  EXPECT_EQ(ids.size(), size_t(Count));
  EXPECT_EQ(peer.count(isReadResponse), 0u);  // none twice
  peer.publish(Base + "/status/get/request/x", "");
  EXPECT_NE(peer.take(Base + "/status/get/response/x").payload.find(R"("completed":true)"), std::string::npos);
  EXPECT_TRUE(program->running());
  if (HasFailure()) std::cerr << program->err().substr(0, 200000);
}

}  // namespace
