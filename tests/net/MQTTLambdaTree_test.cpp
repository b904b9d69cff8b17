// ctest-labels: mqtt
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/MQTTRpcClient.h"
#include "tests/net/MQTTTestSupport.h"
#include "tests/support/Mosquitto.h"

using LinuxLib::LambdaTree;
using MQTT::Client;
using TestSupport::MosquittoBroker;
using TestSupport::MosquittoSubscriber;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {
namespace MQTTLambdaTree_test {

// One client serves its tree under the base "s" and calls it as another device would.
class MQTTLambdaTreeTest : public ::testing::Test {
 protected:
  // The client must be connected before a test registers its tree, since serveTree waits for the
  // broker's confirmations.
  void SetUp() override {
    MQTT::Config config("s", "tree");
    config.setUrl(m_broker.address());
    m_client.setConfig(config);
    ASSERT_TRUE(MQTTTest::startSettled(m_client));
  }

  // Builds a tree in which "a" is a plain inner node and "a/b" reads and writes m_value. The
  // callbacks capture the fixture, so a set through one topic shows in the next get.
  LambdaTree readable() {
    LambdaTree::Children b;
    b.emplace("b", LambdaTree(
                       [this] {
                         return LambdaTree::Result{true, m_value};
                       },
                       [this](const json& value) {
                         m_value = value;
                         return LambdaTree::Result{true, value};
                       }));
    LambdaTree::Children a;
    a.emplace("a", LambdaTree(b));
    return LambdaTree(a);
  }

  // Registers the tree and waits until the broker has confirmed the topics a test sends to.
  void serveTree(const LambdaTree& tree, const std::string& path, const std::set<std::string>& used) {
    // Starts listening before the subscriptions are made, so that a confirmation arriving at once
    // is not missed.
    MQTTTest::Confirmations confirmed(m_client);
    ASSERT_TRUE(m_client.subscribeLambdaTree(tree, path));
    ASSERT_TRUE(confirmed.waitFor(used));
  }

  // Members are destroyed in reverse order, so the broker, declared first, is still there while
  // the client is torn down.
  MosquittoBroker m_broker;
  LinuxLib::Signal<> m_changed;  // watched by a node of the client's tree: outlives it
  Client m_client{"s", "tree"};
  json m_value = 42;
};

// With no tree registered, both calls return false: there is nothing to subscribe and no node "a"
// to publish.
TEST_F(MQTTLambdaTreeTest, AnEmptyTreeSubscribesNothing) {
  EXPECT_FALSE(m_client.updateLambdaTreeSubscriptions("", true));
  EXPECT_FALSE(m_client.publishLambdaTreeNode("a", MQTT::Retained::No, MQTT::QoS::AtMostOnce));
}

TEST_F(MQTTLambdaTreeTest, NodesAnswerCommandsAndRequests) {
  // The plain get and set topics take commands without a reply address; the request/+ topics take
  // the rpc calls, with the last level differing per call. The inner node "a" is listed because it
  // is asked for as a whole below.
  ASSERT_NO_FATAL_FAILURE(serveTree(readable(), "",
                                    {"s/a/b/get", "s/a/b/set", "s/a/b/get/request/+", "s/a/get/request/+",
                                     "s/a/b/set/request/+"}));
  MosquittoSubscriber values(m_broker, {"s/a/b", "s/error"});
  // A plain get has no caller to answer, so the value is published on the node's own topic.
  TestSupport::mosquittoPublish(m_broker, "s/a/b/get", "");
  ASSERT_TRUE(values.waitForLines(1, 3s));
  EXPECT_EQ(values.lines()[0], "s/a/b 42");

  EXPECT_EQ(m_client.rpc("s/a/b/get", "", 2000),
            std::make_pair(true, std::string(R"({"completed":true,"data":42})")));
  // "a" has no getter of its own; its answer is an object made from its children's values, here
  // {"b":42}.
  EXPECT_EQ(m_client.rpc("s/a/get", "", 2000),
            std::make_pair(true, std::string(R"({"completed":true,"data":{"b":42}})")));
  EXPECT_EQ(m_client.rpc("s/a/b/set", "7", 2000),
            std::make_pair(true, std::string(R"({"completed":true,"data":7})")));
  // The first member of the pair stays true although the command failed: it says that a reply
  // came, and the failure is told by "completed" inside the reply.
  EXPECT_EQ(
      m_client.rpc("s/a/b/set", "{", 2000),
      std::make_pair(true, std::string(R"({"completed":false,"error":{"description":"Malformed json"}})")));

  // The text lacks its closing brace. Without a caller to reply to, the error goes to s/error,
  // naming the command without the base "s".
  TestSupport::mosquittoPublish(m_broker, "s/a/b/set", R"({"x":1)");
  ASSERT_TRUE(values.waitForLines(3, 3s));  // the value after the rpc set, then the error
  EXPECT_EQ(values.lines().back(), R"(s/error {"command":"a/b/set","error":"Malformed json"})");
}

TEST_F(MQTTLambdaTreeTest, MonitorRequestsAreChecked) {
  LambdaTree::Children children;
  // This node has a getter and a signal but no setter: the signal tells when to publish, the
  // getter what.
  children.emplace("m", LambdaTree([this] { return LambdaTree::Result{true, m_value}; }, &m_changed));
  ASSERT_NO_FATAL_FAILURE(serveTree(LambdaTree(children), "dev", {"s/dev/m/monitor/request/+"}));
  EXPECT_EQ(
      m_client.rpc("s/dev/m/monitor", R"({"active":"yes"})", 2000),
      std::make_pair(
          true, std::string(R"({"completed":false,"error":{"description":"'active' must be boolean"}})")));
  // The skip time is a whole number in whatever form the JSON gives it; anything else, a
  // fraction included, counts as none rather than a number cut to fit.
  for (const auto& [given, taken] : std::vector<std::pair<std::string, int>>{
           {"2e3", 2000}, {"500.0", 500}, {"2.5", 0}, {"-1", 0}, {"1e30", 0}, {"\"500\"", 0}, {"500", 500}})
    EXPECT_EQ(m_client.rpc("s/dev/m/monitor", R"({"active":true,"skipChangesForMs":)" + given + "}", 2000),
              std::make_pair(true, R"({"completed":true,"data":{"active":true,"skipChangesForMs":)" +
                                       std::to_string(taken) + "}}"))
        << given;

  MosquittoSubscriber values(m_broker, {"s/dev/m"});
  // The value is set before the signal, because the published text comes from the getter: 43 here,
  // not the 42 it started with. The last request above asked for a skip time of 500 ms, well
  // within the 3 s wait.
  m_value = 43;
  m_changed.emit();
  ASSERT_TRUE(values.waitForLines(1, 3s));
  EXPECT_EQ(values.lines()[0], "s/dev/m 43");
  // Switching monitoring off echoes only "active", with no skip time.
  EXPECT_EQ(m_client.rpc("s/dev/m/monitor", R"({"active":false})", 2000),
            std::make_pair(true, std::string(R"({"completed":true,"data":{"active":false}})")));
}

TEST_F(MQTTLambdaTreeTest, ARemovedSubtreeGivesUpItsTopics) {
  ASSERT_NO_FATAL_FAILURE(serveTree(readable(), "", {"s/a/b/get/request/+"}));
  // Shows that the node answers while registered, so the failure at the end can be put down to the
  // removal.
  ASSERT_TRUE(m_client.rpc("s/a/b/get", "", 2000).first);
  // The tree path goes without the base, unlike the full topic given to rpc. A second removal
  // finds nothing and returns false.
  EXPECT_TRUE(m_client.unsubscribeLambdaTree("a"));
  EXPECT_FALSE(m_client.unsubscribeLambdaTree("a"));
  // Nobody answers any more, so the call runs its whole time-out; 300 ms keeps the test short.
  EXPECT_FALSE(m_client.rpc("s/a/b/get", "", 300).first);
}

}  // namespace MQTTLambdaTree_test
}  // namespace
