// ctest-labels: mqtt
// The SAM manager learning the SAMs of other devices from their status and removal messages:
// a serving device in another process found and used through the manager's command entry;
// a fleet of serving devices announcing the same slots, dying (SIGKILL, the broker's last
// will) and coming back; messages published with mosquitto_pub on the three default topic
// patterns (base topics, skipped types, repeated SAMs, flags, removals that only the
// announcing device may make, malformed messages, numbers that fit no field); the warning for
// a broker reached without TLS or credentials; a broker restart, after which discovery and
// proxies work again; and servers that hang, vanish, or answer all but card operations in
// time: how they are ranked, retired, asked and listed again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>

#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "net/MQTTClient.h"
#include "tests/sam/SamSlots.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/RemoteSamRig.h"

namespace {
namespace RemoteSamDiscovery_test {

using namespace RemoteSamRig;
using nlohmann::json;
using TestSupport::eventually;
using TestSupport::MosquittoBroker;
using TestSupport::mosquittoPublish;

constexpr uint32_t kNoReply = 0x6F00;

// A QJ SAM's mode is a number.
json description(int slot, int type, const std::string& uid, bool enabled = true) {
  return {
      {"slot", slot},   {"type", type}, {"uid", uid}, {"enabled", enabled}, {"mode", type == 4 ? "1" : "AV3"},
      {"template", "T"}};
}

std::string status(const std::vector<json>& sams) {
  return json{{"device", {{"sams", sams}}}, {"service", true}}.dump();
}

// How many lines of the log hold the text.
size_t linesWith(TestSupport::LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const auto& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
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
  ASSERT_TRUE(TestSupport::eventually([&] { return client.found == 3; }, 5s));
  EXPECT_EQ(onLibraryThread, 0);
  const auto av3 = client.samOf("orvo/dev1/rfid", kAv3Slot);
  const auto qj = client.samOf("orvo/dev1/rfid", kQjSlot);
  ASSERT_TRUE(av3 && qj && client.samOf("orvo/dev1/rfid", kAv2Slot));
  // Numbered on this device after the slots of its own reader.
  for (const auto& sam : client.manager->sams())
    EXPECT_GE(sam->info().slot, RFID::SAMManager::FirstRemoteSlot);
  EXPECT_EQ(av3->info().type, NFC::SAM::MifareRemote);
  EXPECT_EQ(av3->info().templ, "RIG");
  EXPECT_EQ(av3->info().mode, "AV3");
  EXPECT_EQ(qj->info().type, NFC::SAM::QJRemote);
  EXPECT_TRUE(client.manager->isRemoteClientConnected());

  // A QJ SAM command for a remote QJ SAM reaches the QJ handler, and through the proxy the
  // serving device's QJ SAM.
  json data;
  ASSERT_EQ(client.manager->executeSamCommand(qj->info().slot, 0, "getSAMbalance", nullptr, data).code(), 0);
  EXPECT_EQ(
      data,
      json({{"samTransSN", 41}, {"valueBal", 5000}, {"countBal", 12}, {"daysBal", 30}, {"minutesBal", 600}}));
  ASSERT_EQ(
      client.manager->executeSamCommand(av3->info().slot, 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data)
          .code(),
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
          return eventually([&] { return client.wasFound("AEAD01"); }, 200ms);
        },
        10s));
    client.found = 0;
  }

  // A status message of a device of its own that adds a SAM: once its samFound has been
  // emitted, every message published before it has been handled.
  void sync() {
    ++m_syncs;
    const std::string uid = "5C" + std::to_string(10 + m_syncs);
    mosquittoPublish(*s_broker, "orvo/sync" + std::to_string(m_syncs) + "/rfid/status",
                     status({description(100 + m_syncs, 1, uid)}));
    ASSERT_TRUE(eventually([&] { return client.wasFound(uid); }, 5s));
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
    EXPECT_EQ(remoteOf(sam)->servingSlot(), slot);
    EXPECT_GE(sam->info().slot, RFID::SAMManager::FirstRemoteSlot);
    EXPECT_EQ(sam->info().type, slot == 11 ? NFC::SAM::QJRemote : NFC::SAM::MifareRemote);
    // The template comes with the announcement: wrapping a new SAM asks its device nothing.
    EXPECT_EQ(sam->info().templ, "T");
  }
  for (const auto& line : everything.lines())
    EXPECT_EQ(line.find("/sam/command/"), std::string::npos) << line;
  // A forwarded operation goes to "<base>/sam/command" and names the serving device's slot;
  // here the test answers it.
  TestSupport::MosquittoSubscriber requests(*s_broker, {"orvo/dev7/rfid/sam/command/request/+"});
  auto qj = std::dynamic_pointer_cast<NFC::QJsam>(client.manager->findSAM("0011")->nfcSam());
  NFC::QJsam::SAMbalanceData balance;
  auto call = std::async(std::launch::async, [&] { return qj->getSAMbalance(balance); });
  ASSERT_TRUE(requests.waitForLines(1, 5s));
  const std::string line = requests.lines().at(0);
  EXPECT_NE(line.find(R"({"args":null,"channel":0,"command":"getSAMbalance","slot":11})"), std::string::npos);
  const std::string id = line.substr(line.rfind('/', line.find(' ')) + 1, 5);
  mosquittoPublish(
      *s_broker, "orvo/dev7/rfid/sam/command/response/" + id,
      R"({"completed":true,"data":{"countBal":3,"daysBal":4,"minutesBal":5,"samTransSN":1,"valueBal":2}})");
  EXPECT_EQ(call.get(), 0u);
  EXPECT_EQ(std::make_tuple(balance.samTransSN, balance.valueBal, balance.countBal, balance.daysBal,
                            balance.minutesBal),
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

// A SAM of another device is unlocked by its own device: a later status message says so.
TEST_F(Announcements, ASamItsServerUnlocksLaterIsUnlockedHereToo) {
  json entry = description(3, 1, "0B3C");
  entry["unlocked"] = false;
  mosquittoPublish(*s_broker, "orvo/dev11/rfid/status", status({entry}));
  sync();
  const auto sam = client.manager->findSAM("0B3C");
  ASSERT_TRUE(sam);
  EXPECT_FALSE(sam->info().unlocked);
  entry["unlocked"] = true;
  mosquittoPublish(*s_broker, "orvo/dev11/rfid/status", status({entry}));
  ASSERT_TRUE(eventually([&] { return client.changed == 1; }, 5s));
  EXPECT_TRUE(sam->info().unlocked);
  EXPECT_EQ(client.manager->findSAM("0B3C"), sam);
  EXPECT_EQ(client.removed, 0);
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
  ASSERT_TRUE(eventually([&] { return client.removed == 1; }, 5s));
  EXPECT_EQ(client.manager->findSAM("60"), nullptr);
  EXPECT_NE(log.text().find("Removing the SAM : 60"), std::string::npos);
}

TEST_F(Announcements, AnAnnouncedSamNeverTakesTheSlotOfALocalOne) {
  auto localDriver = std::make_shared<Sim::Driver>(1);
  auto model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
  localDriver->insertSam(0, model, model->atr());
  const auto local = std::make_shared<RFID::SAM>(SamTest::powerOn(localDriver, 0));
  client.manager->addSAM(local);
  mosquittoPublish(*s_broker, "orvo/dev6/rfid/status", status({description(0, 1, "50")}));
  sync();
  EXPECT_EQ(client.manager->sam(0), local);
  const auto remote = client.manager->findSAM("50");
  ASSERT_TRUE(remote);
  EXPECT_GE(remote->info().slot, RFID::SAMManager::FirstRemoteSlot);
  EXPECT_EQ(client.manager->sam(remote->info().slot), remote);
  EXPECT_EQ(client.removed, 0);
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
      // Numbers that fit no field, and messages beyond any real one.
      R"({"device":{"sams":[{"slot":1e300,"type":1,"uid":"BAD6","enabled":true}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1e300,"uid":"BAD7","enabled":true}]}})",
      R"({"device":{"sams":[{"slot":7,"type":1,"uid":"BAD8","enabled":true,"version":"v300.1"}]}})",
      R"({"device":{"sams":)" + std::string(50000, '[') + std::string(50000, ']') + "}}",
      [] {
        json huge = description(7, 1, "BAD9");
        huge["template"] = std::string(70000, 'T');
        return status({huge});
      }(),
  };
  for (const auto& message : messages) mosquittoPublish(*s_broker, "orvo/dev9/rfid/status", message);
  mosquittoPublish(*s_broker, "orvo/dev9/rfid/sam/removed", "{");
  sync();
  for (const std::string uid : {"BAD1", "BAD2", "BAD3", "BAD4", "BAD5", "BAD6", "BAD7", "BAD8", "BAD9"})
    EXPECT_FALSE(client.manager->findSAM(uid));
  int errors = 0;
  for (const auto& line : log.lines()) errors += line.find("[SAMManager] ERROR: ") != std::string::npos;
  EXPECT_EQ(errors, 13);
  EXPECT_EQ(client.manager->sams().size(), 2u);  // READY and the sync SAM
}

// Three serving devices announcing the same slots on the default topics, as in a fleet; after
// each event, the SAMs the client device holds (as "<device>:<slot>") and the events it gave.
TEST(RemoteSamFleet, EachServersSamsComeAndGoWithTheirServer) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid", dev3 = "orvo/dev3/rfid";
  std::map<std::string, std::unique_ptr<ServingDevice>> servers;
  ClientDevice client(broker);
  client.start();
  const auto held = [&] {
    std::vector<std::string> list;
    for (const auto& sam : client.manager->sams()) {
      const auto* remote = remoteOf(sam);
      list.push_back(remote ? remote->topic().substr(5, 4) + ":" + std::to_string(remote->servingSlot())
                            : "local");
    }
    std::sort(list.begin(), list.end());
    return list;
  };
  // The status a server published, as the client holds it, with `edit` applied to its entries.
  const auto statusOf = [&](const std::string& server, const std::function<void(std::vector<json>&)>& edit) {
    std::vector<json> entries;
    for (int slot : {kAv3Slot, kQjSlot, kAv2Slot})
      entries.push_back(remoteOf(client.samOf(server, slot))->announcement());
    edit(entries);
    return status(entries);
  };
  std::map<int, int> numbers;  // this device's numbers of dev1's SAMs, by slot
  std::shared_ptr<RFID::SAM> goneAv3;

  struct Step {
    const char* event;
    std::function<void()> act;
    std::vector<std::string> expected;
    int found, removed, changed;
  };
  const std::vector<Step> steps = {
      {"announce",
       [&] {
         for (const auto& server : {dev1, dev2, dev3})
           servers[server] = std::make_unique<ServingDevice>(broker, server);
       },
       {"dev1:0", "dev1:1", "dev1:2", "dev2:0", "dev2:1", "dev2:2", "dev3:0", "dev3:1", "dev3:2"},
       9,
       0,
       0},
      {"re-announce, slot 0 now disabled",
       [&] {
         mosquittoPublish(broker, dev2 + "/status",
                          statusOf(dev2, [](std::vector<json>& entries) { entries[0]["enabled"] = false; }),
                          0, true);
       },
       {"dev1:0", "dev1:1", "dev1:2", "dev2:0", "dev2:1", "dev2:2", "dev3:0", "dev3:1", "dev3:2"},
       9,
       0,
       1},
      {"malformed entry in front of a new SAM",
       [&] {
         mosquittoPublish(broker, dev3 + "/status", statusOf(dev3, [](std::vector<json>& entries) {
                            json added = entries[0];
                            added["slot"] = 5;
                            added["uid"] = "0F5A";
                            entries[1]["slot"] = 1e300;
                            entries.push_back(added);
                          }));
       },
       {"dev1:0", "dev1:1", "dev1:2", "dev2:0", "dev2:1", "dev2:2", "dev3:0", "dev3:2", "dev3:5"},
       10,
       1,
       1},
      {"last will",
       [&] {
         for (int slot : {kAv3Slot, kQjSlot, kAv2Slot}) numbers[slot] = client.numberOf(dev1, slot);
         goneAv3 = client.samOf(dev1, kAv3Slot);
         servers[dev1]->kill();
       },
       {"dev2:0", "dev2:1", "dev2:2", "dev3:0", "dev3:2", "dev3:5"},
       10,
       4,
       1},
      {"restart",
       [&] { servers[dev1] = std::make_unique<ServingDevice>(broker, dev1); },
       {"dev1:0", "dev1:1", "dev1:2", "dev2:0", "dev2:1", "dev2:2", "dev3:0", "dev3:2", "dev3:5"},
       13,
       4,
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    step.act();
    ASSERT_TRUE(eventually(
        [&] {
          return held() == step.expected && client.found == step.found && client.removed == step.removed &&
                 client.changed == step.changed;
        },
        20s))
        << testing::PrintToString(held()) << " found " << client.found << " removed " << client.removed
        << " changed " << client.changed;
    if (std::string(step.event) == "last will") {
      // The dead server's SAMs fail at once, without a request, and their numbers are free.
      EXPECT_TRUE(remoteOf(goneAv3)->retired());
      json data;
      EXPECT_EQ(client.manager
                    ->executeSamCommand(numbers[kAv3Slot], 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data)
                    .code(),
                301);
      TestSupport::LogCapture log;
      NFC::MifareSAM::KeyEntry entry;
      EXPECT_EQ(
          std::dynamic_pointer_cast<NFC::MifareSAM>(goneAv3->nfcSam())->getKeyEntry(kOfflineEntry, entry),
          0x6F00u);
      EXPECT_NE(log.text().find("The SAM's server orvo/dev1/rfid is gone."), std::string::npos);
    }
  }
  // Back under the numbers it had; every SAM is reachable by its own number.
  for (int slot : {kAv3Slot, kQjSlot, kAv2Slot}) EXPECT_EQ(client.numberOf(dev1, slot), numbers[slot]);
  EXPECT_FALSE(client.samOf(dev2, kAv3Slot)->isEnabled());
  for (const auto& server : {dev1, dev2, dev3}) {
    SCOPED_TRACE(server);
    json data;
    ASSERT_EQ(client.manager
                  ->executeSamCommand(client.numberOf(server, kAv3Slot), 0, "getKeyEntry",
                                      {{"keyNo", kOfflineEntry}}, data)
                  .code(),
              0);
    EXPECT_EQ(data.at("va"), kOfflineVersion);
  }
  for (const auto& sam : client.manager->sams()) {
    EXPECT_GE(sam->info().slot, RFID::SAMManager::FirstRemoteSlot);
    EXPECT_EQ(client.manager->sam(sam->info().slot), sam);
  }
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
  const int av3 = client.numberOf("orvo/dev1/rfid", kAv3Slot);
  // The card manager's next probe drops the SAMs its client can no longer reach.
  client.start();
  EXPECT_EQ(client.manager->sams().size(), 0u);
  EXPECT_EQ(client.removed, 3);
  broker.start();
  // Both devices reconnect; the serving device announces its SAMs again, under the same numbers.
  ASSERT_TRUE(client.waitForSams(3, 20s));
  ASSERT_TRUE(TestSupport::eventually([&] { return client.found == 6; }, 5s));
  EXPECT_EQ(client.numberOf("orvo/dev1/rfid", kAv3Slot), av3);
  json data;
  ASSERT_EQ(client.manager->executeSamCommand(av3, 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data).code(),
            0);
  EXPECT_EQ(data.at("va"), kOfflineVersion);
}

// The reader opened again makes a new SAM manager while the card reader made before keeps its
// remote SAM: that SAM outlives the manager that made it, fails at once saying its server is
// gone, and goes without touching what the manager had (under ASan, a use after free).
TEST(RemoteSamLifetime, ASamKeptAfterItsManagerWentFailsAtOnceAndGoesCleanly) {
  MosquittoBroker broker;
  ServingDevice serving(broker, "orvo/dev1/rfid");
  std::shared_ptr<NFC::MifareSAM> kept;
  {
    ClientDevice client(broker);
    client.start();
    ASSERT_TRUE(client.waitForSams(3));
    kept = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf("orvo/dev1/rfid", kAv3Slot)->nfcSam());
    NFC::MifareSAM::KeyEntry entry;
    ASSERT_EQ(kept->getKeyEntry(kOfflineEntry, entry), 0u);
  }
  NFC::MifareSAM::KeyEntry entry;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kept->getKeyEntry(kOfflineEntry, entry), 0x6F00u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(kept->errorText(0x6F00), "(6f00) No precise diagnosis. The SAM's server orvo/dev1/rfid is gone.");
  EXPECT_FALSE(kept->check());
  kept.reset();
}

// The serving device of each SAM, in the order given.
std::vector<std::string> topicsOf(const std::vector<std::shared_ptr<RFID::SAM>>& sams) {
  std::vector<std::string> topics;
  for (const auto& sam : sams) topics.push_back(remoteOf(sam) ? remoteOf(sam)->topic() : "local");
  return topics;
}

// A device that vanished without its last will leaves its retained status at the broker, and
// its SAM is the first this device learns of (the lowest number). It is pinged, and once it
// has left that unanswered, card readers get it after the SAMs of a device that answers.
TEST(RemoteSamSilence, AVanishedDevicesRetainedSamIsListedAfterTheSamsThatAnswer) {
  MosquittoBroker broker;
  mosquittoPublish(broker, "orvo/ghost/rfid/status", status({description(0, 1, "60057A")}), 0, true);
  RFID::SAMManager::Options options;
  options.silentSamRetirement = 1000;
  ClientDevice client(broker, {"orvo/+/rfid"}, options);
  client.start();
  ASSERT_TRUE(eventually([&] { return client.wasFound("60057A"); }, 10s));
  const auto ghost = client.samOf("orvo/ghost/rfid", 0);
  ServingDevice serving(broker, "orvo/live/rfid");
  ASSERT_TRUE(client.waitForSams(4, 20s));
  ASSERT_TRUE(eventually([&] { return remoteOf(ghost)->health().unansweredInARow() > 0; }, 10s));
  EXPECT_EQ(client.manager->sams().front(), ghost);
  const auto forCards = client.manager->samsForCards();
  EXPECT_EQ(topicsOf(forCards), (std::vector<std::string>{"orvo/live/rfid", "orvo/live/rfid",
                                                          "orvo/live/rfid", "orvo/ghost/rfid"}));
  // The live device's SAMs serve.
  NFC::MifareSAM::KeyEntry entry;
  EXPECT_EQ(std::dynamic_pointer_cast<NFC::MifareSAM>(forCards.front()->nfcSam())
                ->getKeyEntry(kOfflineEntry, entry),
            0u);
}

// The vanished device's SAMs are retired after their pings go unanswered, with a line that
// names the device, and a SAM of it kept elsewhere fails at once saying why: left alone, and
// when the SAM asked first is taken away while its ping waits for an answer (the other SAM is
// then asked in its turn).
TEST(RemoteSamSilence, AVanishedDevicesSamIsRetiredAfterAFewUnansweredPings) {
  for (const bool firstTakenAway : {false, true}) {
    SCOPED_TRACE(firstTakenAway ? "the SAM asked first taken away" : "left alone");
    MosquittoBroker broker;
    mosquittoPublish(broker, "orvo/ghost/rfid/status",
                     status({description(0, 1, "60057A"), description(1, 4, "60057B")}), 0, true);
    RFID::SAMManager::Options options;
    options.silentSamPing = 100ms;
    ClientDevice client(broker, {"orvo/+/rfid"}, options);
    TestSupport::LogCapture log;
    client.start();
    ASSERT_TRUE(client.waitForSams(2));
    const auto ghost =
        std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf("orvo/ghost/rfid", 0)->nfcSam());
    if (firstTakenAway)
      mosquittoPublish(broker, "orvo/ghost/rfid/sam/removed", description(0, 1, "60057A").dump());
    ASSERT_TRUE(eventually([&] { return client.removed == 2; }, 30s)) << client.removed;
    EXPECT_EQ(client.manager->sams().size(), 0u);
    EXPECT_EQ(linesWith(log, "The SAM server orvo/ghost/rfid has left 3 calls in a row unanswered: its SAMs "
                             "are retired"),
              1u);
    NFC::MifareSAM::KUCEntry counter;
    EXPECT_EQ(ghost->getKUCEntry(0, counter), kNoReply);
    EXPECT_EQ(ghost->errorText(kNoReply), "(6f00) No precise diagnosis. The SAM's server orvo/ghost/rfid is gone.");
  }
}

// A serving device that hangs: the call to its SAM goes unanswered, so card readers get every
// SAM of that device after another device's, and the error names the cause; once the device
// answers again, its SAMs are back in their place, none of them retired.
TEST(RemoteSamSilence, TheSamsOfAHangingDeviceGoLastUntilItAnswersAgain) {
  MosquittoBroker broker;
  ServingDevice first(broker, "orvo/dev1/rfid");
  RFID::SAMManager::Options options;
  options.silentSamPing = 200ms;
  options.silentSamRetirement = 1000;
  ClientDevice client(broker, {"orvo/+/rfid"}, options);
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  ServingDevice second(broker, "orvo/dev2/rfid");
  ASSERT_TRUE(client.waitForSams(6));
  const std::vector<std::string> inSlotOrder{"orvo/dev1/rfid", "orvo/dev1/rfid", "orvo/dev1/rfid",
                                             "orvo/dev2/rfid", "orvo/dev2/rfid", "orvo/dev2/rfid"};
  ASSERT_TRUE(eventually([&] { return topicsOf(client.manager->samsForCards()) == inSlotOrder; }, 10s));

  first.pause();
  const auto av3 =
      std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf("orvo/dev1/rfid", kAv3Slot)->nfcSam());
  NFC::MifareSAM::KeyEntry entry;
  EXPECT_EQ(av3->getKeyEntry(kOfflineEntry, entry), 0x6F00u);
  EXPECT_EQ(av3->errorText(0x6F00),
            "(6f00) No precise diagnosis. No answer from the SAM's server orvo/dev1/rfid within 2000 ms.");
  EXPECT_EQ(topicsOf(client.manager->samsForCards()),
            (std::vector<std::string>{"orvo/dev2/rfid", "orvo/dev2/rfid", "orvo/dev2/rfid", "orvo/dev1/rfid",
                                      "orvo/dev1/rfid", "orvo/dev1/rfid"}));
  first.resume();
  EXPECT_TRUE(eventually([&] { return topicsOf(client.manager->samsForCards()) == inSlotOrder; }, 10s));
  EXPECT_EQ(client.removed, 0);
  EXPECT_EQ(av3->getKeyEntry(kOfflineEntry, entry), 0u);
}

// A device that hangs until its SAMs are retired, and then answers again (within the broker's
// keep-alive, so without its last will): it is asked again, and its SAMs are listed again soon
// after it answers, under the numbers they had, serving. What a card reader kept of them before
// stays retired.
TEST(RemoteSamSilence, AServerRetiredWhileItHungIsListedAgainOnceItAnswers) {
  MosquittoBroker broker;
  ServingDevice serving(broker, "orvo/dev1/rfid");
  RFID::SAMManager::Options options;
  options.silentSamPing = 200ms;
  options.retiredSamPoll = 500ms;
  ClientDevice client(broker, {"orvo/+/rfid"}, options);
  TestSupport::LogCapture log;
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  std::map<int, int> numbers;
  for (int slot : {kAv3Slot, kQjSlot, kAv2Slot}) numbers[slot] = client.numberOf("orvo/dev1/rfid", slot);
  const auto kept =
      std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf("orvo/dev1/rfid", kAv3Slot)->nfcSam());

  serving.pause();
  NFC::MifareSAM::KeyEntry entry;
  EXPECT_EQ(kept->getKeyEntry(kOfflineEntry, entry), kNoReply);
  ASSERT_TRUE(eventually([&] { return client.removed == 3; }, 30s)) << client.removed;
  EXPECT_EQ(linesWith(log, "The SAM server orvo/dev1/rfid has left 3 calls in a row unanswered"), 1u);
  serving.resume();
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.waitForSams(3, 20s));
  std::cout << "listed again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed)
                   .count()
            << " ms after the server was resumed\n";
  EXPECT_TRUE(eventually([&] { return client.found == 6; }, 5s)) << client.found;
  // Listed, it is asked no more as a retired server: no poll lists it again.
  EXPECT_FALSE(eventually(
      [&] { return linesWith(log, "The SAM server orvo/dev1/rfid answers again: its SAMs are listed again") > 1; },
      6 * options.retiredSamPoll));
  EXPECT_EQ(linesWith(log, "The SAM server orvo/dev1/rfid answers again: its SAMs are listed again"), 1u);
  EXPECT_EQ(client.found, 6);
  for (int slot : {kAv3Slot, kQjSlot, kAv2Slot}) EXPECT_EQ(client.numberOf("orvo/dev1/rfid", slot), numbers[slot]);
  json data;
  ASSERT_EQ(client.manager->executeSamCommand(numbers[kAv3Slot], 0, "getKeyEntry", {{"keyNo", kOfflineEntry}}, data)
                .code(),
            0);
  EXPECT_EQ(data.at("va"), kOfflineVersion);
  EXPECT_EQ(kept->getKeyEntry(kOfflineEntry, entry), kNoReply);
  EXPECT_EQ(kept->errorText(kNoReply), "(6f00) No precise diagnosis. The SAM's server orvo/dev1/rfid is gone.");
}

// Beside a device that answers, a device that answers its pings but leaves its card commands
// unanswered: after its first unanswered card command its SAMs go last and stay last, whatever
// its pings do; it is retired as a silent one is, and listed again once it answers card
// commands again: behind the device that serves until it has served a card operation itself.
TEST(RemoteSamSilence, AServerThatAnswersOnlyPingsGoesLastIsRetiredAndComesBackWhenItServesAgain) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";
  ServingDevice first(broker, dev1);
  RFID::SAMManager::Options options;
  options.silentSamPing = 200ms;
  options.retiredSamPoll = 500ms;
  ClientDevice client(broker, {"orvo/+/rfid"}, options);
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  ServingDevice second(broker, dev2);
  ASSERT_TRUE(client.waitForSams(6));
  const std::vector<std::string> inSlotOrder{dev1, dev1, dev1, dev2, dev2, dev2};
  ASSERT_TRUE(eventually([&] { return topicsOf(client.manager->samsForCards()) == inSlotOrder; }, 10s));

  ASSERT_TRUE(first.answer(ServingDevice::Answers::PingsOnly));
  const auto av3 = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf(dev1, kAv3Slot)->nfcSam());
  NFC::MifareSAM::KeyEntry entry;
  EXPECT_EQ(av3->getKeyEntry(kOfflineEntry, entry), kNoReply);
  const std::vector<std::string> dev1Last{dev2, dev2, dev2, dev1, dev1, dev1};
  // It tells of a change of its own (a SAM disabled): it lives, but its card commands are not
  // answered for that.
  std::vector<json> entries;
  for (int slot : {kAv3Slot, kQjSlot, kAv2Slot}) entries.push_back(remoteOf(client.samOf(dev1, slot))->announcement());
  entries[kAv2Slot]["enabled"] = false;
  mosquittoPublish(broker, dev1 + "/status", status(entries));
  ASSERT_TRUE(eventually([&] { return client.changed == 1; }, 5s));
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
  // Until it is retired, dev1's SAMs, whenever listed, come after dev2's.
  bool alwaysLast = true;
  ASSERT_TRUE(eventually(
      [&] {
        const auto order = topicsOf(client.manager->samsForCards());
        if (order.size() == 6 && order != dev1Last) alwaysLast = false;
        return client.removed == 3;
      },
      30s))
      << client.removed;
  EXPECT_TRUE(alwaysLast);
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), (std::vector<std::string>{dev2, dev2, dev2}));

  ASSERT_TRUE(first.answer(ServingDevice::Answers::Everything));
  ASSERT_TRUE(client.waitForSams(6, 20s));
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
  const auto back = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf(dev1, kAv3Slot)->nfcSam());
  EXPECT_EQ(back->getKeyEntry(kOfflineEntry, entry), 0u);
  EXPECT_EQ(entry.verA, kOfflineVersion);
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
  EXPECT_EQ(back->activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 0u);
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), inSlotOrder);
}

// Beside a device that serves, a device whose SAM answers what it holds (pings and key reads,
// the check's probe among them) but leaves card operations unanswered, or answers them only
// after the requester's wait: after the first card operation it leaves unanswered its SAMs go
// last and stay last, whatever else it answers; once it has left three of them unanswered it is
// retired, and when it answers again it is listed again, still last, until it serves a card
// operation in time.
TEST(RemoteSamSilence, AServerThatLeavesCardOperationsUnansweredGoesLastUntilItServesOne) {
  for (const Answers answers : {Answers::PingsAndKeyReads, Answers::CardOperationsLate}) {
    SCOPED_TRACE(answerNames().at(answers));
    MosquittoBroker broker;
    const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";
    ServingDevice first(broker, dev1);
    RFID::SAMManager::Options options;
    options.silentSamPing = 200ms;
    options.retiredSamPoll = 500ms;
    ClientDevice client(broker, {"orvo/+/rfid"}, options);
    TestSupport::LogCapture log;
    client.start();
    ASSERT_TRUE(client.waitForSams(3));
    ServingDevice second(broker, dev2);
    ASSERT_TRUE(client.waitForSams(6));
    const std::vector<std::string> inSlotOrder{dev1, dev1, dev1, dev2, dev2, dev2};
    const std::vector<std::string> dev1Last{dev2, dev2, dev2, dev1, dev1, dev1};
    ASSERT_TRUE(eventually([&] { return topicsOf(client.manager->samsForCards()) == inSlotOrder; }, 10s));

    ASSERT_TRUE(first.answer(answers));
    const auto av3 = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf(dev1, kAv3Slot)->nfcSam());
    const auto health = remoteOf(client.samOf(dev1, kAv3Slot))->sharedHealth();
    for (int unanswered = 1; unanswered <= 3; ++unanswered) {
      SCOPED_TRACE(unanswered);
      EXPECT_EQ(av3->activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kNoReply);
      if (unanswered == 3) break;
      // The check's probe, a key read, is answered; so is a key read of a card reader.
      ASSERT_TRUE(eventually([&] { return !health->commandsUnanswered() && health->unansweredInARow() == 0; },
                             10s));
      EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
      NFC::MifareSAM::KeyEntry entry;
      EXPECT_EQ(av3->getKeyEntry(kOfflineEntry, entry), 0u);
      EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
      EXPECT_EQ(client.removed, 0);
    }
    ASSERT_TRUE(eventually([&] { return client.removed == 3; }, 20s)) << client.removed;
    EXPECT_EQ(linesWith(log, "The SAM server orvo/dev1/rfid has left 3 card operations unanswered since it last "
                             "served one: its SAMs are retired"),
              1u);
    // Listed again once it answers, behind the device that serves.
    ASSERT_TRUE(client.waitForSams(6, 20s));
    EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
    ASSERT_TRUE(first.answer(Answers::Everything));
    const auto back = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf(dev1, kAv3Slot)->nfcSam());
    EXPECT_EQ(back->activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 0u);
    EXPECT_EQ(topicsOf(client.manager->samsForCards()), inSlotOrder);
  }
}

// How often the manager asks silent and retired servers, and after how many unanswered calls in
// a row it retires one.
RFID::SAMManager::Options paced(std::chrono::milliseconds silentSamPing, unsigned silentSamRetirement,
                                std::chrono::milliseconds retiredSamPoll) {
  RFID::SAMManager::Options options;
  options.silentSamPing = silentSamPing;
  options.silentSamRetirement = silentSamRetirement;
  options.retiredSamPoll = retiredSamPoll;
  return options;
}

// The first AV3 SAM in the order card readers choose from, as a reader that needs that kind
// takes it.
std::shared_ptr<RFID::SAM> firstAv3(ClientDevice& client, const std::string& card = {}) {
  for (const auto& sam : client.manager->samsForCards(card))
    if (remoteOf(sam) && remoteOf(sam)->servingSlot() == kAv3Slot) return sam;
  return nullptr;
}

// A read as a card reader makes it: a card operation through the first AV3 SAM. Which server
// it went to ("dev1" of "orvo/dev1/rfid"), and whether it was served.
std::string readOnce(ClientDevice& client) {
  const auto sam = firstAv3(client);
  if (!sam) return "no SAM";
  const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam->nfcSam());
  const uint32_t status = mifare->activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
  return remoteOf(sam)->topic().substr(5, 4) + (status == 0 ? " served" : " failed");
}

// Card operations through the server's AV3 SAM that it leaves unanswered.
void leaveCardOperationsUnanswered(ClientDevice& client, const std::string& server, int count) {
  const auto av3 = std::dynamic_pointer_cast<NFC::MifareSAM>(client.samOf(server, kAv3Slot)->nfcSam());
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(av3->activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kNoReply) << i;
}

// Messages of SAM servers are handled one at a time in the order they came: once a removal
// message for a SAM nobody has, published after them, has been handled, so have they.
void syncWithServers(const MosquittoBroker& broker, TestSupport::LogCapture& log, const std::string& uid) {
  ASSERT_TRUE(eventually(
      [&] {
        mosquittoPublish(broker, "orvo/sync/rfid/sam/removed", description(0, 1, uid).dump());
        return eventually([&] { return linesWith(log, "SAM already removed : " + uid) > 0; }, 500ms);
      },
      20s));
}

// Makes the broker drop the client's connection (another connection under its identifier); the
// client connects and subscribes again, and the broker passes the kept statuses on again.
void reconnectClient(const MosquittoBroker& broker, ClientDevice& client, TestSupport::LogCapture& log) {
  std::string clientId;
  for (const auto& line : log.lines())
    if (const auto at = line.find("with clientId: korvel_sams_"); at != std::string::npos)
      clientId = line.substr(at + 15, line.find(')', at) - at - 15);
  ASSERT_FALSE(clientId.empty());
  TestSupport::ChildProcess thief({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                   "-i", clientId, "-t", "orvo/other", "-m", "x"});
  ASSERT_EQ(thief.wait(), 0);
  ASSERT_TRUE(eventually([&] { return !client.manager->isRemoteClientConnected(); }, 5s));
  ASSERT_TRUE(eventually([&] { return client.manager->isRemoteClientConnected(); }, 10s));
}

// Two serving devices that hang in turn, as a fleet meets them: each hang costs one read. A
// server that has just left a card operation unanswered goes after one that hung before it and
// answers again, whatever their numbers, so the next read goes to the one that answers.
TEST(RemoteSamSilence, EachHangOfServersThatHangInTurnCostsOneRead) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";
  ServingDevice first(broker, dev1);
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(200ms, 1000, 3000ms));
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  ServingDevice second(broker, dev2);
  ASSERT_TRUE(client.waitForSams(6));
  ASSERT_TRUE(
      eventually([&] { return topicsOf({firstAv3(client)}) == std::vector<std::string>{dev1}; }, 10s));
  std::vector<std::string> reads;
  const auto hang = [&](ServingDevice& device, const std::string& server) {
    device.pause();
    reads.push_back(readOnce(client));
    reads.push_back(readOnce(client));
    device.resume();
    // Its check is answered again.
    ASSERT_TRUE(eventually(
        [&] {
          const auto sam = client.samOf(server, kAv3Slot);
          return sam && !remoteOf(sam)->health().silent();
        },
        20s));
  };
  ASSERT_NO_FATAL_FAILURE(hang(first, dev1));
  ASSERT_NO_FATAL_FAILURE(hang(second, dev2));
  ASSERT_NO_FATAL_FAILURE(hang(first, dev1));
  EXPECT_EQ(reads, (std::vector<std::string>{"dev1 failed", "dev2 served", "dev2 failed", "dev1 served",
                                             "dev1 failed", "dev2 served"}));
  EXPECT_EQ(client.removed, 0);
}

// A server retired for the card operations it left unanswered is listed again once its asking
// is answered, with that answer in its record: it is not silent, and goes only after the server
// that serves. What its retirement judged counts no more: its status messages, as it sends them
// and as the broker passes the kept one on again after the client reconnects, leave it listed.
TEST(RemoteSamSilence, AServerListedAgainStaysListedThroughItsStatusMessages) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";
  ServingDevice first(broker, dev1, ServingDevice::Sams::AsTheyAre, Answers::PingsAndKeyReads);
  ServingDevice second(broker, dev2);
  // No check of a listed server within the test: what lists it again is its asking as a
  // retired server, and nothing but that answer can show it answering.
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(120s, 2, 500ms));
  TestSupport::LogCapture log;
  client.start();
  ASSERT_TRUE(client.waitForSams(6));
  leaveCardOperationsUnanswered(client, dev1, 2);
  ASSERT_TRUE(eventually([&] { return client.removed == 3; }, 20s)) << client.removed;
  ASSERT_TRUE(first.answer(Answers::Everything));
  ASSERT_TRUE(eventually([&] { return client.found == 9; }, 20s)) << client.found;
  const auto health = remoteOf(client.samOf(dev1, kAv3Slot))->sharedHealth();
  EXPECT_FALSE(health->silent());
  EXPECT_FALSE(health->servesCards());
  const std::vector<std::string> dev1Last{dev2, dev2, dev2, dev1, dev1, dev1};
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);

  TestSupport::MosquittoSubscriber statuses(broker, {dev1 + "/status"});
  ASSERT_TRUE(statuses.waitForLines(1, 5s));  // the kept one
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.announce());
  ASSERT_TRUE(statuses.waitForLines(4, 10s));
  ASSERT_NO_FATAL_FAILURE(syncWithServers(broker, log, "0E01"));
  ASSERT_NO_FATAL_FAILURE(reconnectClient(broker, client, log));
  ASSERT_NO_FATAL_FAILURE(syncWithServers(broker, log, "0E02"));
  EXPECT_EQ(client.removed, 3);
  EXPECT_EQ(client.found, 9);
  EXPECT_EQ(topicsOf(client.manager->samsForCards()), dev1Last);
  EXPECT_EQ(linesWith(log, "The SAM server orvo/dev1/rfid answers again: its SAMs are listed again"), 1u);
}

// Answers that come too late for their calls list no retired server: neither the server that
// gave them (it answers card operations only late, all else at once) nor another (a vanished
// device). Each is listed again by its next asking, not within this test.
TEST(RemoteSamSilence, LateAnswersListNoRetiredServer) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid";
  mosquittoPublish(broker, "orvo/ghost/rfid/status", status({description(0, 1, "60057A")}), 0, true);
  ServingDevice late(broker, dev1, ServingDevice::Sams::AsTheyAre, Answers::CardOperationsLate);
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(100ms, 2, 120s));
  TestSupport::LogCapture log;
  TestSupport::MosquittoSubscriber answers(broker, {dev1 + "/sam/command/response/+"});
  client.start();
  ASSERT_TRUE(client.waitForSams(4));
  ASSERT_TRUE(eventually([&] { return client.removed == 1; }, 30s)) << client.removed;
  // Answers without data: of pings before, of the card operations after.
  const auto answersWithoutData = [&] {
    size_t count = 0;
    for (const auto& line : answers.lines())
      count += line.find(R"("completed":true,"data":null)") != std::string::npos;
    return count;
  };
  const size_t before = answersWithoutData();
  leaveCardOperationsUnanswered(client, dev1, 2);
  ASSERT_TRUE(eventually([&] { return client.removed == 4; }, 20s)) << client.removed;
  // The last of the answers it owed comes after its retirement.
  ASSERT_TRUE(eventually([&] { return answersWithoutData() == before + 2; }, 20s)) << answersWithoutData();
  ASSERT_NO_FATAL_FAILURE(syncWithServers(broker, log, "0E03"));
  EXPECT_GE(linesWith(log, "The retired SAM server orvo/dev1/rfid answered too late"), 1u);
  EXPECT_EQ(client.found, 4);
  EXPECT_EQ(client.manager->sams().size(), 0u);
}

// A device that answers everything too late (pings too) is retired as a silent one, and its
// answers, late as they are, never list it again: it stays retired, with no SAM found or removed
// again, and is asked at the retired servers' pace (each asking waits no longer than that pace).
TEST(RemoteSamSilence, AServerThatAnswersOnlyLateStaysRetiredAndIsAskedAtTheRetiredServersPace) {
  MosquittoBroker broker;
  const std::string dev1 = "orvo/dev1/rfid";
  ServingDevice late(broker, dev1, ServingDevice::Sams::AsTheyAre, Answers::AllLate);
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(100ms, 2, 800ms));
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  // A read through it: the call, and every check after it, go unanswered in time.
  EXPECT_EQ(readOnce(client), "dev1 failed");
  ASSERT_TRUE(eventually([&] { return client.removed == 3; }, 30s)) << client.removed;
  AppTest::MqttPeer requests(broker.url(), {dev1 + "/sam/command/request/+"});
  std::vector<std::chrono::steady_clock::time_point> asked;
  ASSERT_TRUE(eventually(
      [&] {
        asked.clear();
        for (const auto& message : requests.messages())
          if (message.payload.find(R"("command":"getKeyEntry")") != std::string::npos)
            asked.push_back(message.at);
        return asked.size() >= 6;
      },
      30s));
  // Its late answers came meanwhile: none listed it.
  EXPECT_EQ(client.found, 3);
  EXPECT_EQ(client.removed, 3);
  std::vector<long long> gaps;
  for (size_t i = 1; i < asked.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(asked[i] - asked[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  // 800 ms apart, a little more on a loaded machine. A round that waited as long as a SAM call
  // (2 s), or the next round counted from the end of one whose asking waited out the pace, would
  // leave twice that or more.
  EXPECT_LT(gaps[gaps.size() / 2], 1200) << testing::PrintToString(gaps);
}

// A retirement keeps the server's response topic subscribed at the broker from the last listed
// SAM to the proxy that asks the retired server: no answer in flight is lost in between, and no
// unsubscription and new subscription cross the broker at each retirement.
TEST(RemoteSamSilence, ARetirementKeepsTheServersResponseTopicSubscribed) {
  MosquittoBroker::Options brokerOptions;
  brokerOptions.logSubscriptions = true;
  MosquittoBroker broker(brokerOptions);
  mosquittoPublish(broker, "orvo/ghost/rfid/status", status({description(0, 1, "60057A")}), 0, true);
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(100ms, 2, 300ms));
  AppTest::MqttPeer requests(broker.url(), {"orvo/ghost/rfid/sam/command/request/+"});
  client.start();
  ASSERT_TRUE(client.waitForSams(1));
  ASSERT_TRUE(eventually([&] { return client.removed == 1; }, 30s)) << client.removed;
  // The retired server is asked with a key read (it was pinged while listed). The client's
  // traffic reaches the broker in order, so what the retirement did to the subscription is in
  // the broker's log once that request has come through.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& message : requests.messages())
          if (message.payload.find(R"("command":"getKeyEntry")") != std::string::npos) return true;
        return false;
      },
      20s));
  const std::string responses = "orvo/ghost/rfid/sam/command/response/+";
  size_t subscribed = 0, unsubscribed = 0;
  for (const auto& line : broker.brokerLog()) {
    if (line.rfind("korvel_sams_", 0) != 0 || line.size() < responses.size() ||
        line.compare(line.size() - responses.size(), responses.size(), responses) != 0)
      continue;
    // "<client> <qos> <topic>" for a subscription, "<client> <topic>" for an unsubscription.
    (std::count(line.begin(), line.end(), ' ') == 2 ? subscribed : unsubscribed) += 1;
  }
  EXPECT_GE(subscribed, 1u);
  EXPECT_EQ(unsubscribed, 0u);
}

// Two serving devices, dev1 answering as told and dev2 serving, listed for card readers in that
// order (dev1's SAMs have the lower numbers) once both are heard from.
class RemoteSamOutcomes : public ::testing::Test {
 protected:
  void startServers(Answers firstAnswers) {
    first = std::make_unique<ServingDevice>(broker, dev1, ServingDevice::Sams::AsTheyAre, firstAnswers);
    client.start();
    ASSERT_TRUE(client.waitForSams(3));
    second = std::make_unique<ServingDevice>(broker, dev2);
    ASSERT_TRUE(client.waitForSams(6));
    ASSERT_TRUE(eventually([&] { return topicsOf(client.manager->samsForCards()) == inSlotOrder; }, 10s));
  }
  // A card operation on the card through `sam` (the first AV3 SAM for it when none is given),
  // whose outcome the card manager tells: here the SAM's own status stands in for the card's.
  // Which server it went to ("dev1" of "orvo/dev1/rfid"), and whether it completed.
  std::string operate(const std::string& card, const std::function<uint32_t(NFC::MifareSAM&)>& steps,
                      std::shared_ptr<RFID::SAM> sam = nullptr) {
    if (!sam) sam = firstAv3(client, card);
    if (!sam) return "no SAM";
    const auto operation = client.manager->cardOperationStarts(card);
    const uint32_t status = steps(dynamic_cast<NFC::MifareSAM&>(*sam->nfcSam()));
    client.manager->cardOperationEnded(operation, status == 0);
    return remoteOf(sam)->topic().substr(5, 4) + (status == 0 ? " served" : " failed");
  }
  static uint32_t activate(NFC::MifareSAM& sam) {
    return sam.activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
  }

  const std::string dev1 = "orvo/dev1/rfid", dev2 = "orvo/dev2/rfid";
  const std::vector<std::string> inSlotOrder{dev1, dev1, dev1, dev2, dev2, dev2};
  MosquittoBroker broker;
  ClientDevice client{broker, {"orvo/+/rfid"}};
  std::unique_ptr<ServingDevice> first, second;
};

// Beside a server that serves, one whose card operations fail while it answers all else: its
// SAM refuses them (as a locked SAM does), refuses them as requests with bad arguments, or
// refuses every second one. One read fails on it; the next goes to the server that serves, which
// completes it, and from then on it goes after that server, for every card. It answers, so it is
// not retired; it comes back once a card operation through it completes.
TEST_F(RemoteSamOutcomes, AServerWhoseCardOperationsFailGoesAfterOneThatServes) {
  for (const Answers answers : {Answers::CardOperationsRefused, Answers::CardOperationsBadArguments,
                                Answers::EverySecondCardOperationRefused}) {
    SCOPED_TRACE(answerNames().at(answers));
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startServers(answers));
    }
    ASSERT_TRUE(first->answer(answers));
    // Two steps, as an authentication takes.
    const auto twoSteps = [](NFC::MifareSAM& sam) {
      if (const uint32_t status = activate(sam)) return status;
      return activate(sam);
    };
    // Cards of their own: the cards of an earlier round failed on dev1.
    const std::string round = answerNames().at(answers);
    std::vector<std::string> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(operate(round + "C1", twoSteps));
    reads.push_back(operate(round + "C2", twoSteps));
    EXPECT_EQ(reads, (std::vector<std::string>{"dev1 failed", "dev2 served", "dev2 served", "dev2 served",
                                               "dev2 served"}));
    EXPECT_EQ(topicsOf(client.manager->samsForCards()),
              (std::vector<std::string>{dev2, dev2, dev2, dev1, dev1, dev1}));
    EXPECT_EQ(client.removed, 0);

    ASSERT_TRUE(first->answer(Answers::Everything));
    EXPECT_EQ(operate(round + "C3", activate, client.samOf(dev1, kAv3Slot)), "dev1 served");
    EXPECT_EQ(topicsOf(client.manager->samsForCards()), inSlotOrder);
  }
}

// A card that fails on every server (a key version no SAM holds; a MAC of the card that no SAM
// verifies, after an operation each served) moves none: it fails on the first server, then on
// the second, and the order stays for every other card: the next card is read through the first
// server at once. Nothing is retired.
TEST_F(RemoteSamOutcomes, ACardThatFailsOnEveryServerMovesNone) {
  ASSERT_NO_FATAL_FAILURE(startServers(Answers::Everything));
  const std::function<uint32_t(NFC::MifareSAM&)> badCards[] = {
      [](NFC::MifareSAM& sam) { return sam.activateOfflineKey(kOfflineEntry, kOfflineVersion + 1, {}); },
      [](NFC::MifareSAM& sam) {
        if (const uint32_t status = activate(sam)) return status;
        return sam.verifyMAC(Bytes(16, 0x5A), 8);
      }};
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    const std::string card = "BAD" + std::to_string(kind);
    std::vector<std::string> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(operate(card, badCards[kind]));
    EXPECT_EQ(std::vector<std::string>(reads.begin(), reads.begin() + 2),
              (std::vector<std::string>{"dev1 failed", "dev2 failed"}));
    for (const std::string& read : reads) EXPECT_NE(read.find(" failed"), std::string::npos) << read;
    EXPECT_EQ(topicsOf(client.manager->samsForCards()), inSlotOrder);
    EXPECT_EQ(operate("GOOD" + std::to_string(kind), activate), "dev1 served");
  }
  EXPECT_EQ(client.removed, 0);
}

// Retired servers are asked all at once, so that one that stays silent holds up none that
// would answer: the probes of one round to three vanished devices go out together. Each probe
// waits the retired servers' pace (1.5 s here), so probes in turn would go out that far apart.
TEST(RemoteSamSilence, RetiredServersAreAskedAllAtOnce) {
  MosquittoBroker broker;
  const std::vector<std::string> ghosts = {"ghostA", "ghostB", "ghostC"};
  for (const auto& ghost : ghosts)
    mosquittoPublish(broker, "orvo/" + ghost + "/rfid/status",
                     status({description(0, 1, "0A0" + ghost.substr(5))}), 0, true);
  // Each retired after one ping left unanswered.
  ClientDevice client(broker, {"orvo/+/rfid"}, paced(100ms, 1, 1500ms));
  client.start();
  ASSERT_TRUE(client.waitForSams(3));
  ASSERT_TRUE(eventually([&] { return client.removed == 3; }, 40s)) << client.removed;
  AppTest::MqttPeer requests(broker.url(), {"orvo/+/rfid/sam/command/request/+"});
  // The times of the probes to each, by its name.
  using Time = std::chrono::steady_clock::time_point;
  std::map<std::string, std::vector<Time>> probes;
  ASSERT_TRUE(eventually(
      [&] {
        probes.clear();
        for (const auto& message : requests.messages())
          if (message.payload.find(R"("command":"getKeyEntry")") != std::string::npos)
            probes[message.topic.substr(5, 6)].push_back(message.at);
        return std::all_of(ghosts.begin(), ghosts.end(),
                           [&](const auto& ghost) { return probes[ghost].size() >= 3; });
      },
      40s));
  // Each probe has each of the others close by, from the round in which all were asked first
  // (one retired before the others may have been asked alone) to the last round whole.
  Time allAsked = probes["ghostA"].front(), lastWhole = probes["ghostA"].back();
  for (const auto& ghost : ghosts) {
    allAsked = std::max(allAsked, probes[ghost].front());
    lastWhole = std::min(lastWhole, probes[ghost].back());
  }
  size_t compared = 0;
  for (const auto& one : ghosts)
    for (const Time& probe : probes[one]) {
      if (probe < allAsked - 1s || probe > lastWhole + 1s) continue;
      for (const auto& other : ghosts) {
        if (other == one) continue;
        auto nearest = std::chrono::steady_clock::duration::max();
        for (const Time& near : probes[other])
          nearest = std::min(nearest, probe > near ? probe - near : near - probe);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(nearest).count(), 1000)
            << one << " " << other;
        ++compared;
      }
    }
  EXPECT_GE(compared, 6u);
}

// A retired server's status as the broker kept it, passed on again when the client subscribes
// anew after a lost connection, tells of the server as it was: its SAMs stay retired, with no
// found and removed again.
TEST(RemoteSamSilence, TheKeptStatusOfARetiredServerLeavesItRetired) {
  MosquittoBroker broker;
  mosquittoPublish(broker, "orvo/ghost/rfid/status", status({description(0, 1, "60057A")}), 0, true);
  RFID::SAMManager::Options options;
  options.silentSamPing = 100ms;
  TestSupport::LogCapture log;
  ClientDevice client(broker, {"orvo/+/rfid"}, options);
  client.start();
  ASSERT_TRUE(eventually([&] { return client.found == 1 && client.removed == 1; }, 30s))
      << client.found << " " << client.removed;
  // A second connection under the client's identifier makes the broker drop the client's; the
  // client connects and subscribes again, and the broker passes the kept status on again.
  std::string clientId;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : log.lines())
          if (const auto at = line.find("with clientId: korvel_sams_"); at != std::string::npos) {
            clientId = line.substr(at + 15, line.find(')', at) - at - 15);
            return true;
          }
        return false;
      },
      5s));
  TestSupport::ChildProcess thief({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
                                   clientId, "-t", "orvo/other", "-m", "x"});
  ASSERT_EQ(thief.wait(), 0);
  ASSERT_TRUE(eventually([&] { return !client.manager->isRemoteClientConnected(); }, 5s));
  ASSERT_TRUE(eventually([&] { return client.manager->isRemoteClientConnected(); }, 10s));
  // A message that comes after it shows the kept status handled: messages are taken in order.
  ASSERT_TRUE(eventually(
      [&] {
        mosquittoPublish(broker, "orvo/other/rfid/sam/removed", description(0, 1, "0E0E").dump());
        return eventually([&] { return linesWith(log, "SAM already removed : 0E0E") > 0; }, 500ms);
      },
      20s));
  EXPECT_EQ(client.found, 1);
  EXPECT_EQ(client.removed, 1);
  EXPECT_FALSE(client.samOf("orvo/ghost/rfid", 0));
}

}  // namespace RemoteSamDiscovery_test
}  // namespace
