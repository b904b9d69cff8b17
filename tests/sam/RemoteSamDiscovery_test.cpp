// ctest-labels: mqtt
// The SAM manager learning the SAMs of other devices from their status and removal messages:
// a serving device in another process found and used through the manager's command entry;
// messages published with mosquitto_pub on the three default topic patterns (base topics,
// skipped types, repeated SAMs, flags, removals that only the announcing device may make,
// malformed messages); the warning for a broker reached without TLS or credentials; and a
// broker restart, after which discovery and proxies work again.

#include <gtest/gtest.h>

#include <future>

#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "net/MQTTClient.h"
#include "tests/sam/RemoteSamRig.h"
#include "tests/sam/SamSlots.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace RemoteSamRig;
using nlohmann::json;
using TestSupport::MosquittoBroker;
using TestSupport::eventually;
using TestSupport::mosquittoPublish;

json description(int slot, int type, const std::string& uid, bool enabled = true) {
  return {{"slot", slot}, {"type", type}, {"uid", uid}, {"enabled", enabled}, {"mode", "AV3"}, {"template", "T"}};
}

std::string status(const std::vector<json>& sams) {
  return json{{"device", {{"sams", sams}}}, {"service", true}}.dump();
}

const RFID::RemoteSam* remoteOf(const std::shared_ptr<RFID::SAM>& sam) {
  return sam ? dynamic_cast<const RFID::RemoteSam*>(sam->nfcSam().get()) : nullptr;
}

TEST(RemoteSamDiscovery, AServingDevicesSamsServeThroughTheManagersCommandEntry) {
  MosquittoBroker broker;
  ServingDevice serving(broker, "orvo/dev1/rfid");
  ClientDevice client(broker);
  // Wrapping happens off the MQTT library's thread, which alone delivers the replies.
  std::atomic<int> onLibraryThread{0};
  client.manager->samFound.connect([&](auto) { onLibraryThread += MQTTClient::inLibraryCallback(); });
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  EXPECT_EQ(client.found, 3);
  EXPECT_EQ(onLibraryThread, 0);
  const auto av3 = client.samOf("orvo/dev1/rfid", kAv3Slot);
  const auto qj = client.samOf("orvo/dev1/rfid", kQjSlot);
  ASSERT_TRUE(av3 && qj && client.samOf("orvo/dev1/rfid", kAv2Slot));
  EXPECT_EQ(av3->info().type, NFC::SAM::MifareRemote);
  EXPECT_EQ(av3->info().templ, "RIG");
  EXPECT_EQ(av3->info().mode, "AV3");
  EXPECT_EQ(qj->info().type, NFC::SAM::QJRemote);
  EXPECT_TRUE(client.manager->isRemoteClientConnected());

  // A QJ SAM command for a remote QJ SAM reaches the QJ handler, and through the proxy the
  // serving device's QJ SAM.
  json data;
  ASSERT_EQ(client.manager->executeSamCommand(kQjSlot, 0, "getSAMbalance", nullptr, data).code(), 0);
  EXPECT_EQ(data, json({{"samTransSN", 41}, {"valueBal", 5000}, {"countBal", 12}, {"daysBal", 30},
                        {"minutesBal", 600}}));
  ASSERT_EQ(client.manager->executeSamCommand(kAv3Slot, 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data).code(),
            0);
  EXPECT_EQ(data.at("va"), kOfflineVersion);
}

class Announcements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_broker = std::make_unique<MosquittoBroker>(); }
  static void TearDownTestSuite() { s_broker.reset(); }

  void SetUp() override {
    client.start();
    // Subscribed once a message on one of the topics comes through; the subscriptions follow
    // the connection.
    ASSERT_TRUE(eventually(
        [&] {
          mosquittoPublish(*s_broker, "orvo/ready/rfid/status", status({description(90, 1, "AEAD01")}));
          return eventually([&] { return client.manager->findSAM("AEAD01") != nullptr; }, 200ms);
        },
        10s));
    client.found = 0;
  }

  // A status message that adds a SAM in a slot of its own under its own topic: once it is
  // there, every message published before it has been handled.
  void sync() {
    const std::string uid = "5C" + std::to_string(10 + ++m_syncs);
    mosquittoPublish(*s_broker, "orvo/sync/rfid/status", status({description(100 + m_syncs, 1, uid)}));
    ASSERT_TRUE(eventually([&] { return client.manager->findSAM(uid) != nullptr; }, 5s));
  }

  static std::unique_ptr<MosquittoBroker> s_broker;
  ClientDevice client{*s_broker};

 private:
  int m_syncs = 0;
};
std::unique_ptr<MosquittoBroker> Announcements::s_broker;

TEST_F(Announcements, TheBaseTopicComesFromTheTopicOnEveryDefaultPattern) {
  const std::pair<std::string, int> topics[] = {
      {"orvo/rfid", 10}, {"orvo/dev7/rfid", 11}, {"orvo/site/dev8/rfid", 12}};
  TestSupport::MosquittoSubscriber everything(*s_broker, {"#"});
  for (const auto& [base, slot] : topics)
    mosquittoPublish(*s_broker, base + "/status",
                     status({description(slot, slot == 11 ? 4 : 1, "00" + std::to_string(slot))}));
  sync();
  for (const auto& [base, slot] : topics) {
    SCOPED_TRACE(base);
    const auto sam = client.manager->findSAM("00" + std::to_string(slot));
    ASSERT_TRUE(remoteOf(sam));
    EXPECT_EQ(remoteOf(sam)->topic(), base);
    EXPECT_EQ(sam->info().slot, slot);
    EXPECT_EQ(sam->info().type, slot == 11 ? NFC::SAM::QJRemote : NFC::SAM::MifareRemote);
    // The template comes with the announcement: wrapping a new SAM asks its device nothing.
    EXPECT_EQ(sam->info().templ, "T");
  }
  for (const auto& line : everything.lines()) EXPECT_EQ(line.find("/sam/command/"), std::string::npos) << line;
  // A forwarded operation goes to "<base>/sam/command"; here the test answers it.
  TestSupport::MosquittoSubscriber requests(*s_broker, {"orvo/dev7/rfid/sam/command/request/+"});
  auto qj = std::dynamic_pointer_cast<NFC::QJsam>(client.manager->findSAM("0011")->nfcSam());
  NFC::QJsam::SAMbalanceData balance;
  auto call = std::async(std::launch::async, [&] { return qj->getSAMbalance(balance); });
  ASSERT_TRUE(requests.waitForLines(1, 5s));
  const std::string line = requests.lines().at(0);
  EXPECT_NE(line.find(R"({"args":null,"channel":0,"command":"getSAMbalance","slot":11})"), std::string::npos);
  const std::string id = line.substr(line.rfind('/', line.find(' ')) + 1, 5);
  mosquittoPublish(*s_broker, "orvo/dev7/rfid/sam/command/response/" + id,
                   R"({"completed":true,"data":{"countBal":3,"daysBal":4,"minutesBal":5,"samTransSN":1,"valueBal":2}})");
  EXPECT_EQ(call.get(), 0u);
  EXPECT_EQ(std::make_tuple(balance.samTransSN, balance.valueBal, balance.countBal, balance.daysBal, balance.minutesBal),
            std::make_tuple(1u, 2u, 3u, 4u, 5u));
}

TEST_F(Announcements, OtherTypesAreSkippedAndARepeatedSamOnlyUpdatesItsFlag) {
  TestSupport::LogCapture log;
  mosquittoPublish(*s_broker, "orvo/dev2/rfid/status",
                   status({description(5, 5, "05"), description(6, 0, "0A"), description(3, 1, "7C1CE0"),
                           description(3, 1, "7C1CE0", false)}));
  sync();
  EXPECT_EQ(client.manager->findSAM("05"), nullptr);
  EXPECT_EQ(client.manager->findSAM("0A"), nullptr);
  EXPECT_NE(log.text().find("Found SAM is not a MIFARE/QJ SAM. Skipping : 5"), std::string::npos);
  const auto twice = client.manager->findSAM("7C1CE0");
  ASSERT_TRUE(twice);
  EXPECT_EQ(client.found, 2);  // TWICE and the sync SAM
  // The second entry found it known and took over its flag.
  EXPECT_FALSE(twice->isEnabled());
  EXPECT_EQ(client.changed, 1);
  mosquittoPublish(*s_broker, "orvo/dev2/rfid/status", status({description(3, 1, "7C1CE0", false)}));
  sync();
  EXPECT_EQ(client.changed, 1);
  // Another device's message on the same SAM changes nothing.
  mosquittoPublish(*s_broker, "orvo/dev3/rfid/status", status({description(3, 1, "7C1CE0", true)}));
  sync();
  EXPECT_FALSE(twice->isEnabled());
  mosquittoPublish(*s_broker, "orvo/dev2/rfid/status", status({description(3, 1, "7C1CE0", true)}));
  sync();
  EXPECT_TRUE(twice->isEnabled());
  EXPECT_EQ(client.changed, 2);
}

TEST_F(Announcements, OnlyTheAnnouncingDeviceRemovesASamAndNeverALocalOne) {
  // A local SAM of this device, and a remote one with another UID.
  auto localDriver = std::make_shared<Sim::Driver>(1);
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  localDriver->insertSam(0, model, model->atr());
  const auto local = std::make_shared<RFID::SAM>(SamTest::powerOn(localDriver, 0));
  const std::string localUid = local->info().uid;
  client.manager->addSAM(local);
  mosquittoPublish(*s_broker, "orvo/dev4/rfid/status", status({description(4, 1, "60")}));
  sync();
  ASSERT_TRUE(client.manager->findSAM("60"));
  TestSupport::LogCapture log;
  const auto removal = [](int type, const std::string& uid) { return description(4, type, uid).dump(); };
  // The local SAM's UID on a server's removal topic, another device's removal of GOING,
  // a removal of a type without proxies, and one for a SAM nobody has.
  mosquittoPublish(*s_broker, "orvo/dev4/rfid/sam/removed", removal(1, localUid));
  mosquittoPublish(*s_broker, "orvo/dev5/rfid/sam/removed", removal(1, "60"));
  mosquittoPublish(*s_broker, "orvo/dev4/rfid/sam/removed", removal(5, "60"));
  mosquittoPublish(*s_broker, "orvo/dev4/rfid/sam/removed", removal(1, "0B0D"));
  sync();
  EXPECT_EQ(client.manager->findSAM(localUid), local);
  EXPECT_TRUE(client.manager->findSAM("60"));
  EXPECT_EQ(client.removed, 0);
  EXPECT_NE(log.text().find("SAM already removed : 0B0D"), std::string::npos);
  mosquittoPublish(*s_broker, "orvo/dev4/rfid/sam/removed", removal(1, "60"));
  ASSERT_TRUE(eventually([&] { return client.manager->findSAM("60") == nullptr; }, 5s));
  EXPECT_EQ(client.removed, 1);
  EXPECT_NE(log.text().find("Removing the SAM : 60"), std::string::npos);
}

TEST_F(Announcements, AnAnnouncedSamTakesTheSlotOfALocalOneAndSaysSo) {
  auto localDriver = std::make_shared<Sim::Driver>(1);
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  localDriver->insertSam(0, model, model->atr());
  const auto local = std::make_shared<RFID::SAM>(SamTest::powerOn(localDriver, 0));
  std::shared_ptr<RFID::SAM> gone;
  client.manager->samRemoved.connect([&gone](auto sam) { gone = sam; });
  client.manager->addSAM(local);
  mosquittoPublish(*s_broker, "orvo/dev6/rfid/status", status({description(0, 1, "50")}));
  sync();
  EXPECT_EQ(client.manager->sam(0), client.manager->findSAM("50"));
  EXPECT_EQ(gone, local);
}

TEST_F(Announcements, MalformedMessagesAreLoggedAndDropped) {
  TestSupport::LogCapture log;
  const std::string messages[] = {
      "not json",
      R"({"device":{"sams":[{"slot":7,"type":"1","uid":"BAD1","enabled":true}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1,"uid":7,"enabled":true}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1,"uid":"BAD2","enabled":"yes"}]}})",
      R"({"device":{"sams":[{"type":1,"uid":"BAD3","enabled":true}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1,"uid":"BAD4","enabled":true,"atr":"XYZ"}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1,"uid":"BAD5","enabled":true,"production":5}]}})",
      R"({"device":{"sams":"none"}})",
      R"({"device":[1,2]})",
      "[]",
  };
  for (const auto& message : messages) mosquittoPublish(*s_broker, "orvo/dev9/rfid/status", message);
  mosquittoPublish(*s_broker, "orvo/dev9/rfid/sam/removed", "{");
  sync();
  for (const std::string uid : {"BAD1", "BAD2", "BAD3", "BAD4", "BAD5"}) EXPECT_FALSE(client.manager->findSAM(uid));
  int errors = 0;
  for (const auto& line : log.lines()) errors += line.find("[SAMManager] ERROR: ") != std::string::npos;
  EXPECT_EQ(errors, 8);
  EXPECT_EQ(client.manager->sams().size(), 2u);  // READY and the sync SAM
}

TEST(RemoteSamServer, ABrokerWithoutTlsOrCredentialsIsWarnedOf) {
  struct Case {
    std::string broker, username, password;
    bool warnTls, warnLogin;
  };
  const Case cases[] = {
      {"127.0.0.1:1", "", "", true, true},
      {"tcp://127.0.0.1:1", "user", "secret", true, false},
      {"ssl://127.0.0.1:1", "user", "", false, true},
      {"ssl://127.0.0.1:1", "user", "secret", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.username);
    TestSupport::TempDir dir;
    RFID::Config config;
    config.setSamServer({c.broker, c.username, c.password, {"orvo/rfid"}});
    TestSupport::LogCapture log;
    {
      RFID::SAMManager manager(std::make_shared<NFC::Reader>(std::make_shared<Sim::Driver>(0)), config, {},
                               std::make_shared<RFID::SAMStatusFile>((dir.path() / "s").string()));
      manager.probe();
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("not reached over TLS") != std::string::npos, c.warnTls);
    EXPECT_EQ(text.find("without credentials") != std::string::npos, c.warnLogin);
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST(RemoteSamDiscoveryRestart, AfterABrokerRestartDiscoveryAndProxiesWorkAgain) {
  MosquittoBroker broker;
  ServingDevice serving(broker, "orvo/dev1/rfid");
  ClientDevice client(broker);
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  broker.kill();
  ASSERT_TRUE(eventually([&] { return !client.manager->isRemoteClientConnected(); }, 5s));
  // The card manager's next probe drops the SAMs its client can no longer reach.
  client.start();
  EXPECT_EQ(client.manager->sams().size(), 0u);
  EXPECT_EQ(client.removed, 3);
  broker.start();
  // Both devices reconnect; the serving device announces its SAMs again.
  ASSERT_TRUE(client.waitForSams(3, 20s));
  EXPECT_EQ(client.found, 6);
  json data;
  ASSERT_EQ(client.manager->executeSamCommand(kAv3Slot, 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data).code(),
            0);
  EXPECT_EQ(data.at("va"), kOfflineVersion);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto served = RemoteSamRig::servingDeviceMode()) return *served;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
