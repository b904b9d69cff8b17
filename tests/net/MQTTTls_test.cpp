// ctest-labels: mqtt
#include <gtest/gtest.h>

#include <condition_variable>

#include "net/MQTTRpcClient.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/Shell.h"

using MQTT::Client;
using TestSupport::MosquittoBroker;
using TestSupport::runShell;
using namespace std::chrono_literals;

namespace {
namespace MQTTTls_test {

// A CA of the test's own and two broker certificates it signed: one for 127.0.0.1 and one
// for another host.
class MQTTTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TestSupport::TempDir();
    const std::string d = s_dir->path().string();
    runShell("cd '" + d +
             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
             "-subj /CN=tessan-test-ca 2>/dev/null");
    for (const std::string& name : {std::string("right"), std::string("wrong")}) {
      const std::string san = name == "right" ? "IP:127.0.0.1" : "DNS:other.example";
      runShell("cd '" + d + "' && printf 'subjectAltName=" + san + "' > " + name +
               ".ext && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
               ".csr -subj /CN=broker 2>/dev/null && openssl x509 -req -in " + name +
               ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".crt -extfile " +
               name + ".ext 2>/dev/null");
    }
  }
  static void TearDownTestSuite() { delete s_dir; }

  static MosquittoBroker::Options broker(const std::string& name) {
    MosquittoBroker::Options options;
    options.tls = MosquittoBroker::Tls{(s_dir->path() / (name + ".crt")).string(),
                                       (s_dir->path() / (name + ".key")).string()};
    return options;
  }

  // Starts a client and says whether it connected (true) or failed (false).
  static bool connects(const MosquittoBroker& target, const std::string& caFile) {
    Client client("site/dev1", "tls");
    MQTT::Config config("site/dev1", "tls");
    config.setUrl(target.url());
    config.setCaFile(caFile);
    client.setConfig(config);
    std::mutex lock;
    std::condition_variable changed;
    int outcome = 0;
    auto tell = [&](int value) {
      std::lock_guard guard(lock);
      if (outcome == 0) outcome = value;
      changed.notify_all();
    };
    client.connected.connect([&] { tell(1); });
    client.connectFailed.connect([&] { tell(-1); });
    client.start();
    std::unique_lock guard(lock);
    changed.wait_for(guard, 10s, [&] { return outcome != 0; });
    return outcome == 1;
  }

  static TestSupport::TempDir* s_dir;
};

TestSupport::TempDir* MQTTTlsTest::s_dir = nullptr;

TEST_F(MQTTTlsTest, ABrokerVouchedForByTheCaFileIsAccepted) {
  MosquittoBroker target(broker("right"));
  EXPECT_TRUE(connects(target, (s_dir->path() / "ca.crt").string()));
}

TEST_F(MQTTTlsTest, ACertificateOutsideTheSystemStoreIsRefused) {
  MosquittoBroker target(broker("right"));
  EXPECT_FALSE(connects(target, ""));
}

TEST_F(MQTTTlsTest, ACertificateForAnotherHostIsRefused) {
  MosquittoBroker target(broker("wrong"));
  EXPECT_FALSE(connects(target, (s_dir->path() / "ca.crt").string()));
}

}  // namespace MQTTTls_test
}  // namespace
