// ctest-labels: mqtt
// SAMs of other devices as users run them, all on one mosquitto broker: SAM servers, each a
// tessan on a tessan-readersim reader with the maker's MIFARE SAM (announced locked, as a device
// announces a SAM its key cache has not unlocked), and a device with the maker's OrvoDESv2 card
// in its reader's field and no SAM of its own, which uses the servers' SAMs and would open its
// reader again for ever while SAMs are missing or locked. It reaches Idle at once; it reads the
// card after its reader was opened again with the card in the field, after the server whose SAM
// it used stopped, beside the retained announcement of a device that vanished, which it
// retires, through a server that hung until it was retired and then went on, while two servers
// hang in turn (each hang costs one read), beside a server whose locked SAM refuses every card
// operation, beside a serving device that answers its pings (and its key reads) but leaves its
// card operations unanswered or answers them too late, and beside one that serves again after
// its retirement and stays listed through its status messages; beside servers whose card reads
// fail while their SAMs serve or answer each step (other key values, every card operation
// refused as a bad request, every second one refused), and with a second card in the field
// whose reads fail on every server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/MQTTClient.h"
#include "sim/models/common/Bytes.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/MqttPeer.h"
#include "tests/support/QuietMqttListener.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/RemoteSamRig.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {
namespace remote_sams_test {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string Uid = "04522C926B1D80";

json example(const std::string& name) {
  return json::parse(TestSupport::readFile(TestSupport::sourceDir() / "sim/examples" / name));
}

// One tessan with its reader, in a run folder of its own.
struct Device {
  TestSupport::TempDir run;
  std::unique_ptr<TestSupport::ReaderSimProcess> reader;
  std::unique_ptr<AppTest::Program> program;
};

class RemoteSams : public testing::Test {
 protected:
  ~RemoteSams() override {
    if (!HasFailure()) return;
    // The end of each log, where a failure shows.
    for (const auto& [name, device] : m_devices) {
      if (!device->program) continue;
      const std::string err = device->program->err();
      std::cerr << "---- " << name << "\n" << err.substr(err.size() > 60000 ? err.size() - 60000 : 0);
    }
  }

  // A SAM server under "orvo/<name>/rfid" (or the base given) whose SAM has the uid given.
  void startServer(const std::string& name, const std::string& samUid, bool locked = false,
                   bool otherKeys = false, const std::string& base = "") {
    Device& device = add(name, {"--sam", makerSam(name, samUid, locked, otherKeys)});
    startProgram(
        device, base.empty() ? "orvo/" + name + "/rfid" : base,
        {{"device", device.reader->devicePath()},
         {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
  }

  // The device with the card in its field, whose reader is at a link that stays when the reader
  // is plugged in again. Out of the field, until placed: the bad card, the maker's OrvoDESv1 card,
  // and `otherCards` more of the maker's OrvoDESv2 cards (otherCard).
  // After them, `badCards` cards of another scheme (badCardAt).
  void startClient(size_t otherCards = 0, size_t badCards = 0) {
    std::vector<std::string> models = {"--card", write("client", "card.json", example("orvodesv2-card.json")),
                                       "--card", write("client", "bad-card.json", badCard()),
                                       "--card", write("client", "orvodesv1-card.json", orvoDESv1Card())};
    for (size_t i = 0; i < otherCards; ++i) {
      const std::string file = "card" + std::to_string(i) + ".json";
      models.insert(models.end(), {"--card", write("client", file, makerCard(otherUid(i)))});
    }
    for (size_t i = 0; i < badCards; ++i) {
      const std::string file = "bad-card" + std::to_string(i) + ".json";
      models.insert(models.end(), {"--card", write("client", file, badCard(otherUid(0x80 + i)))});
    }
    m_otherCards = otherCards;
    models.insert(models.end(), {"--link", (m_dir.path() / "rfid").string()});
    Device& device = add("client", models);
    for (size_t card = 1; card < OtherCards + otherCards + badCards; ++card)
      EXPECT_EQ(device.reader->command("remove " + std::to_string(card)), "ok");
    m_inField = 0;
    startProgram(device, "orvo/rfid", clientSection());
  }
  // The client's program stopped and started again, the reader and the card in the field as
  // they were: it knows nothing of the servers' card operations any more.
  void restartClient() {
    Device& client = device("client");
    client.program.reset();
    startProgram(client, "orvo/rfid", clientSection());
  }
  // The server's program and reader stopped, as a device switched off: the broker publishes its
  // last will.
  void stopServer(const std::string& name) { m_devices.erase(name); }

  Device& device(const std::string& name) { return *m_devices.at(name); }

  // The client's cards by their place in its reader.
  static constexpr size_t GoodCard = 0, BadCard = 1, OrvoDESv1Card = 2, OtherCards = 3;
  static size_t otherCard(size_t i) { return OtherCards + i; }
  static std::string otherUid(size_t i) {
    return "04C0FFEE0000" + std::string(1, "0123456789ABCDEF"[i / 16]) + "0123456789ABCDEF"[i % 16];
  }
  // The maker's OrvoDESv2 card with another uid, its keys diversified with it as the maker's
  // SAM diversifies them (entry 0x10 the card's, 0x11 to 0x13 the application's).
  static json makerCard(const std::string& uid, const std::string& file = "orvodesv2-card.json") {
    json card = example(file);
    const json entries = example("mifare-sam-maker.json")["keys"]["entries"];
    const Sim::Bytes bytes = Sim::fromHex(uid);
    const auto diversified = [&](size_t entry) {
      const std::string samKey = entries[entry]["keys"].get<std::string>().substr(0, 32);
      return Sim::toHex(Sim::KeyDiversification::av1(Sim::Crypto::Cipher::TwoKeyTdes, Sim::fromHex(samKey),
                                                     bytes, true));
    };
    card["uid"] = uid;
    card["picc"]["keys"][0]["value"] = diversified(0x10);
    for (auto& [aid, application] : card["applications"].items())
      for (size_t key = 0; key < application["keys"].size(); ++key)
        application["keys"][key]["value"] = diversified(0x11 + key);
    return card;
  }
  static json orvoDESv1Card() { return makerCard("04D1D1D1D1D101", "orvodesv1-card.json"); }

  // The client's second card, out of the field until placed: the maker's OrvoDESv2 card of
  // another scheme, whose keys no SAM holds, so that its reads fail on every server.
  static json badCard(const std::string& uid = "04BAD0CA4D0001") {
    json card = example("orvodesv2-card.json");
    card["uid"] = uid;
    for (json& key : card["applications"]["A9C002"]["keys"])
      key["value"] = "0123456789ABCDEF0123456789ABCDEF";
    return card;
  }
  // The card in the client's field changed: the card given is placed, the one there taken away,
  // and the client has found it (messages before are dropped).
  void placeCard(size_t placed) {
    ASSERT_NO_FATAL_FAILURE(takeAway());
    ASSERT_EQ(device("client").reader->command("place " + std::to_string(placed)), "ok");
    m_inField = placed;
    ASSERT_FALSE(peer.take("orvo/rfid/card/found", 30s).topic.empty());
  }
  size_t badCardAt(size_t i) const { return OtherCards + m_otherCards + i; }
  // The card in the field left it by itself (a fault at a card command), and the client saw it.
  void leftTheField() { m_inField.reset(); }
  // The card in the client's field taken away, and the client has seen it go.
  void takeAway() {
    peer.clear();
    if (!m_inField) return;
    ASSERT_EQ(device("client").reader->command("remove " + std::to_string(*m_inField)), "ok");
    m_inField.reset();
    ASSERT_FALSE(peer.take("orvo/rfid/card/removed", 30s).topic.empty());
    peer.clear();
  }

  // The maker's MIFARE SAM with the uid given, as a state file; locked, it refuses card
  // operations until it is unlocked (and reads what it holds). With `otherKeys`, every key it
  // holds for cards has other values (a SAM personalised for another scheme): it serves every
  // step, and the card refuses what it computed.
  std::string makerSam(const std::string& name, const std::string& samUid, bool locked = false,
                       bool otherKeys = false) {
    json sam = example("mifare-sam-maker.json");
    sam["uid"] = samUid;
    sam["locked"] = locked;
    if (otherKeys)
      for (json& entry : sam["keys"]["entries"]) {
        std::string keys = entry["keys"];
        if (keys.find_first_not_of('0') == std::string::npos) continue;
        for (char& digit : keys)
          digit = digit == 'F' ? '0' : digit == '9' ? 'A' : static_cast<char>(digit + 1);
        entry["keys"] = keys;
      }
    return write(name, "sam.json", sam);
  }

  json request(const std::string& command, const json& payload, std::chrono::milliseconds timeout = 15s) {
    return reply(command, send(command, payload), timeout);
  }
  // A request sent, by its identifier; its reply, null after the time-out.
  std::string send(const std::string& command, const json& payload) {
    const std::string id = std::to_string(++m_requests);
    peer.publish("orvo/rfid/" + command + "/request/" + id, payload.dump());
    return id;
  }
  json reply(const std::string& command, const std::string& id, std::chrono::milliseconds timeout) {
    const auto reply = peer.take("orvo/rfid/" + command + "/response/" + id, timeout);
    return reply.topic.empty() ? json(nullptr) : json::parse(reply.payload);
  }
  json status() {
    // A request the client missed (before its connection) costs a short wait.
    const json reply = request("status/get", nullptr, 3s);
    return reply.is_null() ? reply : reply["data"]["device"];
  }
  // Asks for the client's status until `accept` takes it.
  bool waitForStatus(const std::function<bool(const json&)>& accept, std::chrono::milliseconds limit = 30s) {
    return TestSupport::eventually(
        [&] {
          const json now = status();
          return !now.is_null() && accept(now);
        },
        limit);
  }
  static std::function<bool(const json&)> inState(int state) {
    return [state](const json& status) { return status["state"] == state; };
  }
  // The uids of the SAMs the client lists, in its order.
  std::vector<std::string> samUids() {
    std::vector<std::string> uids;
    const json now = status();
    for (const json& sam : now["sams"]) uids.push_back(sam["uid"]);
    return uids;
  }
  // The field on, and the card found; then a read.
  void findTheCard() {
    peer.publish("orvo/rfid/enable", R"({"autoread":false})");
    ASSERT_FALSE(peer.take("orvo/rfid/card/found", 30s).topic.empty());
  }
  json readCard() { return request("card/read", json{{"usageLogs", 0}}, 30s); }
  // The card read once: "failed", or "<server> served" naming the server whose SAM began it.
  std::string readThrough(const std::vector<std::string>& servers) {
    std::map<std::string, size_t> before;
    for (const auto& server : servers) before[server] = authentications(server);
    if (readCard()["completed"] != true) return "failed";
    for (const auto& server : servers)
      if (authentications(server) > before[server]) return server + " served";
    return "served by none";
  }
  // The card read once through any of the servers, each a tessan: "<server> served" naming the
  // server whose SAM completed it, "<server> failed" naming the one it failed through when it
  // went through one server alone, "failed" otherwise.
  std::string readVia(const std::vector<std::string>& servers) {
    std::map<std::string, size_t> before;
    for (const auto& server : servers) before[server] = authentications(server);
    const size_t triedInTurn = clientLines("tried in turn");
    const bool completed = readCard()["completed"] == true;
    std::vector<std::string> through;
    for (const auto& server : servers)
      if (authentications(server) > before[server]) through.push_back(server);
    if (through.size() == 1) return through.front() + (completed ? " served" : " failed");
    if (!completed || through.empty()) return completed ? "served by none" : "failed";
    // Made again through the next server: the client's log names the servers in turn.
    if (clientLines("tried in turn") == triedInTurn) return "served by none";
    const std::string log = device("client").program->err();
    const size_t line = log.rfind("Completed through the SAMs of ");
    const size_t end = log.find(", tried in turn", line);
    const size_t last = log.rfind("orvo/", end);
    return log.substr(last + 5, log.find('/', last + 5) - last - 5) + " served";
  }
  size_t authentications(const std::string& server) {
    return occurrences(device(server).program->err(), "Executing SAM command : authenticatePICCPart1");
  }
  // Lines of the client's log that hold the text.
  size_t clientLines(const std::string& text) { return occurrences(device("client").program->err(), text); }
  // The server srvA and the client, Idle with srvA's SAM; the card found and read once.
  void readThroughOneServer() {
    startServer("srvA", "0453414D0000A1");
    startClient();
    ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 1; }));
    findTheCard();
    ASSERT_EQ(readCard()["completed"], true);
  }
  // The client, with the SAMs announced already listed first, then the working server srvA:
  // Idle with them all, and the card found.
  void startClientBesideAWorkingServer(const std::string& listedFirst, size_t otherCards = 0) {
    startClient(otherCards);
    ASSERT_NO_FATAL_FAILURE(listTheWorkingServerLast({listedFirst}));
  }
  // With the SAMs of these uids listed (the client Idle), the working server srvA started: its
  // SAM is listed after them, and the card found.
  void listTheWorkingServerLast(const std::vector<std::string>& listedFirst) {
    const size_t first = listedFirst.size();
    ASSERT_TRUE(waitForStatus([first](const json& s) { return s["state"] == 1 && s["sams"].size() == first; }));
    startServer("srvA", "0453414D0000A1");
    ASSERT_TRUE(waitForStatus([first](const json& s) { return s["sams"].size() == first + 1; }));
    // Those listed first in the order their announcements came.
    std::vector<std::string> uids = samUids();
    ASSERT_EQ(uids.size(), first + 1);
    EXPECT_EQ(uids.back(), "0453414D0000A1");
    uids.pop_back();
    std::vector<std::string> expected = listedFirst;
    std::sort(uids.begin(), uids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(uids, expected);
    findTheCard();
  }
  // The client did not die and no sanitizer spoke.
  void expectClientSound() {
    EXPECT_TRUE(device("client").program->running());
    const std::string err = device("client").program->err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 20000);
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 20000);
  }
  size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }

  TestSupport::MosquittoBroker broker;
  AppTest::MqttPeer peer{broker.url(), {"orvo/rfid/#"}};

 private:
  Device& add(const std::string& name, std::vector<std::string> models) {
    auto device = std::make_unique<Device>();
    std::vector<std::string> arguments = {"elatec", "--framing", "2"};
    arguments.insert(arguments.end(), models.begin(), models.end());
    device->reader = std::make_unique<TestSupport::ReaderSimProcess>(arguments);
    return *(m_devices[name] = std::move(device));
  }
  std::string write(const std::string& name, const std::string& file, const json& content) {
    const auto path = m_dir.path() / (name + "-" + file);
    TestSupport::writeFile(path, content.dump());
    return path.string();
  }
  json clientSection() const {
    return {{"device", (m_dir.path() / "rfid").string()},
            {"initReTries", -1},
            {"cardTypes", {{"desfire", {{"A9C002", "OrvoDESv2"}, {"000003", "OrvoDESv1"}}}}},
            {"samServer",
             {{"broker", broker.url()}, {"username", ""}, {"password", ""}, {"topics", {"orvo/+/rfid"}}}}};
  }
  void startProgram(Device& device, const std::string& base, json rfid) {
    rfid["samKeyStorePath"] = (device.run.path() / "keystore").string();
    const json config = {{"mqtt", {{"url", broker.url()}, {"base", base}}},
                         {"tcp", json::object()},
                         {"rfid", rfid},
                         {"samManager", {{"keyCacheFile", (device.run.path() / "ks.dat").string()}}}};
    const auto file = device.run.path() / "tessan.conf";
    TestSupport::writeFile(file, config.dump());
    device.program = std::make_unique<AppTest::Program>(
        std::vector<std::string>{"-e", "-v", "-f", file.string()}, device.run.path());
  }

  TestSupport::TempDir m_dir;
  std::map<std::string, std::unique_ptr<Device>> m_devices;
  int m_requests = 0;
  // The client's card in its field.
  std::optional<size_t> m_inField;
  size_t m_otherCards = 0;
};

// The servers announce their SAMs locked; the client cannot unlock another device's SAM by
// opening its own reader again, and goes to Idle at its first opening.
TEST_F(RemoteSams, LockedSamsOfTheServersLetTheDeviceReachIdle) {
  TestSupport::MosquittoSubscriber announced(broker, {"orvo/srvA/rfid/status"});
  startServer("srvA", "0453414D0000A1");
  ASSERT_TRUE(announced.waitForLines(1, 30s));
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 1; }));
  EXPECT_EQ(status()["sams"][0]["unlocked"], false);
  const std::string err = device("client").program->err();
  EXPECT_EQ(occurrences(err, "Opening RFID reader device"), 1u) << err.substr(0, 20000);
  EXPECT_EQ(err.find("No SAM Found"), std::string::npos);
  findTheCard();
  const json read = readCard();
  ASSERT_EQ(read["completed"], true) << read;
  EXPECT_EQ(read["data"]["uid"], Uid);
}

// The client's reader is unplugged with the card on it and plugged in again: it is opened
// again with a new SAM manager while the card reader made before still holds the old one's
// remote SAM, and the card found again makes a new card reader.
TEST_F(RemoteSams, TheReaderOpenedAgainWithACardInTheFieldReadsItAgain) {
  ASSERT_NO_FATAL_FAILURE(readThroughOneServer());

  EXPECT_EQ(device("client").reader->command("unplug"), "ok");
  ASSERT_TRUE(waitForStatus(inState(5)));
  EXPECT_EQ(device("client").reader->command("plug").rfind("ok device: ", 0), 0u);
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 1; }));
  findTheCard();
  const json read = readCard();
  EXPECT_EQ(read["completed"], true) << read;
  expectClientSound();
}

// The server whose SAM the card reader was given stops while the card stays in the field: the
// next read goes through the other server's SAM.
TEST_F(RemoteSams, AfterItsServerStoppedTheCardIsReadThroughAnotherServer) {
  startServer("srvA", "0453414D0000A1");
  startServer("srvB", "0453414D0000B2");
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 2; }));
  findTheCard();
  // The card reader was given the SAM listed first (both servers answer).
  const std::string used = samUids().front() == "0453414D0000A1" ? "srvA" : "srvB";
  const std::string other = used == "srvA" ? "srvB" : "srvA";
  const size_t servedBefore = occurrences(device(other).program->err(), "Executing SAM command");

  device(used).program->kill(SIGTERM);
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 1; }));
  const json read = readCard();
  ASSERT_EQ(read["completed"], true) << read;
  EXPECT_EQ(read["data"]["uid"], Uid);
  EXPECT_GT(occurrences(device(other).program->err(), "Executing SAM command"), servedBefore);
  expectClientSound();
}

// The server whose SAM serves the reads ends (killed: the broker publishes its last will) 0, 2,
// 4, 6 and 8 ms after a read was sent, beside a second server, and is started again after each
// read: whether it went before the read's first SAM call, while the call waited for its answer
// or after it, every read completes, through the other server where the one that ended was
// asked.
TEST_F(RemoteSams, TheServingServerEndedJustAfterAReadWasSentFailsNoRead) {
  const std::map<std::string, std::string> uids = {{"srvA", "0453414D0000A1"}, {"srvB", "0453414D0000B2"}};
  for (const auto& [name, uid] : uids) startServer(name, uid);
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 2; }));
  findTheCard();
  std::vector<std::string> reads;
  for (const int delay : {0, 2, 4, 6, 8}) {
    // The server that serves now: the next read goes through it first.
    const std::string served = readThrough({"srvA", "srvB"});
    ASSERT_NE(served.find(" served"), std::string::npos) << served;
    const std::string serving = served.substr(0, 4);
    const std::string id = send("card/read", json{{"usageLogs", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    device(serving).program->kill(SIGKILL);
    const json read = reply("card/read", id, 30s);
    reads.push_back(std::to_string(delay) +
                    " ms: " + (read["completed"] == true ? "read" : "failed: " + read.dump().substr(0, 300)));
    ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 1; }));
    startServer(serving, uids.at(serving));
    ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 2; }));
  }
  std::cout << "reads: " << testing::PrintToString(reads) << "\n";
  for (const std::string& read : reads) EXPECT_NE(read.find(": read"), std::string::npos) << read;
  expectClientSound();
}

// A device vanished without its last will: its retained status still lists a SAM, the first
// one the client learns of. Reads go to the live server, and the vanished device's SAM is
// retired with a log line that names the device.
TEST_F(RemoteSams, AVanishedDevicesRetainedSamIsPassedOverAndRetired) {
  json ghost = {{"slot", 0},       {"type", 1},         {"uid", "0453414D0000FF"},
                {"enabled", true}, {"unlocked", false}, {"template", "ORVODESV2"},
                {"mode", "AV2"},   {"version", "v1.0"}};
  peer.publish("orvo/ghost/rfid/status", json{{"device", {{"sams", {ghost}}}}, {"service", true}}.dump(),
               true);
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 1; }));
  startServer("srvA", "0453414D0000A1");
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 2; }));
  EXPECT_EQ(samUids().front(), "0453414D0000FF");
  findTheCard();
  const json read = readCard();
  EXPECT_EQ(read["completed"], true) << read;

  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 1; }, 40s));
  EXPECT_EQ(samUids(), std::vector<std::string>{"0453414D0000A1"});
  EXPECT_NE(device("client").program->err().find(
                "The SAM server orvo/ghost/rfid has left 3 calls in a row unanswered: its SAMs are retired"),
            std::string::npos);
  EXPECT_EQ(readCard()["completed"], true);
  expectClientSound();
}

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A SAM server seen through a relay: it announces the hidden server's SAMs under a topic of its
// own and passes each SAM command to it and its answer back, until it is told to hang at a
// command: from the n-th request of it on it passes nothing, as a server that hangs does.
class Relay : public TestSupport::QuietMqttListener {
 public:
  Relay(const std::string& url, const std::string& hidden, const std::string& shown)
      : m_hidden(hidden), m_shown(shown), m_client(this) {
    m_client.setUrl(url);
    m_client.setClientId("relay_" + std::to_string(::getpid()));
    m_client.connect();
    EXPECT_TRUE(TestSupport::eventually([&] { return m_client.isConnected(); }, 10s));
    for (const std::string& topic :
         {hidden + "/status", shown + "/sam/command/request/#", hidden + "/sam/command/response/#"}) {
      m_client.subscribe(topic, 0);
      m_client.wait(5000);
    }
  }
  ~Relay() override { m_client.close(); }

  void hangAt(const std::string& command, int nth) {
    std::lock_guard lock(m_lock);
    m_hangAt = {command, nth};
  }

  void onMessageReceived(const std::string& topic, const std::string& payload, int, bool) override {
    if (topic == m_hidden + "/status") {
      m_client.publish(m_shown + "/status", payload, 0, true);
      return;
    }
    const std::string requests = m_shown + "/sam/command/request/";
    const std::string answers = m_hidden + "/sam/command/response/";
    if (topic.rfind(requests, 0) == 0 && !hangs(payload))
      m_client.publish(m_hidden + "/sam/command/request/" + topic.substr(requests.size()), payload, 0, false);
    else if (topic.rfind(answers, 0) == 0)
      m_client.publish(m_shown + "/sam/command/response/" + topic.substr(answers.size()), payload, 0, false);
  }

 private:
  bool hangs(const std::string& request) {
    std::lock_guard lock(m_lock);
    if (m_hanging || !m_hangAt) return m_hanging;
    const json parsed = json::parse(request, nullptr, false);
    if (parsed.is_object() && parsed.value("command", "") == m_hangAt->first)
      m_hanging = --m_hangAt->second == 0;
    return m_hanging;
  }

  const std::string m_hidden, m_shown;
  std::mutex m_lock;
  std::optional<std::pair<std::string, int>> m_hangAt;
  bool m_hanging = false;
  MQTTClient m_client;
};

// An OrvoDESv2 create through a server that hangs at the create's first SAM step after it
// formatted the card and made its application (a relay that passes nothing from then on): the
// card is not read back through the server that hung but through the other one, and the create
// is answered by what the card holds (not the new card) after that one wait; made again by the
// host, the create completes through the other server.
TEST_F(RemoteSams, ACreateWhoseFirstSamStepAfterTheFormatHangsIsReadBackThroughTheNextServer) {
  startServer("srvA", "0453414D0000A1", false, false, "hidden/srvA/rfid");
  Relay relay(broker.url(), "hidden/srvA/rfid", "orvo/relay/rfid");
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 1; }));
  startServer("srvB", "0453414D0000B2");
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 2; }));
  findTheCard();
  ASSERT_EQ(readThrough({"srvA", "srvB"}), "srvA served");
  // Two authentications open the card before its format (the prepared-card check, the
  // format's own key); the third follows the new application's files.
  relay.hangAt("authenticatePICCPart1", 3);
  const Clock::time_point began = Clock::now();
  const json created = request("card/create", json{{"template", "OrvoDESv2"}}, 30s);
  const long long failedAfter = msSince(began);
  EXPECT_EQ(created["completed"], false) << created;
  EXPECT_NE(created.dump().find("the card read back is not the new card"), std::string::npos) << created;
  EXPECT_EQ(clientLines("Card already initialized. Formatting card."), 1u);
  EXPECT_EQ(clientLines("The create is read back through the next server"), 1u);
  const json again = request("card/create", json{{"template", "OrvoDESv2"}}, 30s);
  EXPECT_EQ(again["completed"], true) << again;
  std::cout << "the create answered after " << failedAfter << " ms: " << created.dump().substr(0, 600)
            << "\n";
  expectClientSound();
}

// A write of the maker's OrvoDESv1 card whose data the layout refuses once it has read the card
// through a server's SAM (the card reader had not read it yet): a log header whose size is above
// its capacity, each value one the checks of values take. It says nothing of the server: the
// card's next read goes through the same server.
TEST_F(RemoteSams, AWriteTheLayoutRefusesAfterReadingTheCardMovesNoServer) {
  startServer("srvA", "0453414D0000A1");
  startServer("srvB", "0453414D0000B2");
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(findTheCard());
  ASSERT_NO_FATAL_FAILURE(placeCard(OrvoDESv1Card));
  const std::vector<std::string> servers = {"srvA", "srvB"};
  std::map<std::string, size_t> before;
  for (const auto& server : servers) before[server] = authentications(server);
  const json header = {{"capacity", 10}, {"size", 20}, {"next", 0}};
  const json refused = request("card/write", json{{"data", {{"logInfo", header}}}}, 30s);
  EXPECT_EQ(refused["completed"], false) << refused;
  EXPECT_NE(refused.dump().find("Invalid value of logInfo/size"), std::string::npos) << refused;
  std::string readThrough;
  for (const auto& server : servers)
    if (authentications(server) > before[server]) readThrough = server;
  ASSERT_FALSE(readThrough.empty());
  EXPECT_EQ(readVia(servers), readThrough + " served");
  expectClientSound();
}

// The only server hangs (SIGSTOP) while the card is in the field: a read fails, and its SAM is
// retired after its calls went unanswered. Resumed at once, before the broker's keep-alive ends
// its connection (no last will, no new connection), it answers the calls it owes; those answers
// come too late for their calls and list nothing, but the next asking of retired servers, at
// most their pace (3 s) after the retirement, is answered in time and lists its SAM again.
// Measured from the resume, the SAM is listed again within 5 s (that pace and a round trip on
// one machine, with room for a loaded one under sanitizers) and a read is served within 3 s
// after that (the read's few SAM calls).
TEST_F(RemoteSams, AServerThatHungUntilItWasRetiredServesReadsSoonAfterItGoesOn) {
  ASSERT_NO_FATAL_FAILURE(readThroughOneServer());

  const size_t connections = occurrences(device("srvA").program->err(), "Connected to MQTT Broker");
  const Clock::time_point stopped = Clock::now();
  device("srvA").program->pause();
  const json failed = readCard();
  EXPECT_EQ(failed["completed"], false) << failed;
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].empty(); }, 25s));
  // Well inside the broker's keep-alive of the server's connection (20 s, ended after 30 s).
  const long long hung = msSince(stopped);
  ASSERT_LT(hung, 25000);
  peer.clear();
  const Clock::time_point resumed = Clock::now();
  device("srvA").program->resume();
  ASSERT_FALSE(peer.take("orvo/rfid/sam/found", 20s).topic.empty());
  const long long listed = msSince(resumed);
  const json read = readCard();
  const long long served = msSince(resumed);
  std::cout << "hung " << hung << " ms; listed again " << listed << " ms and a read served " << served
            << " ms after it went on\n";
  EXPECT_LT(listed, 5000);
  ASSERT_EQ(read["completed"], true) << read;
  EXPECT_EQ(read["data"]["uid"], Uid);
  EXPECT_LT(served - listed, 3000);
  const std::string err = device("client").program->err();
  EXPECT_NE(err.find("The SAM server orvo/srvA/rfid answers again: its SAMs are listed again"),
            std::string::npos);
  // Back through its answers, not through a last will and a new connection.
  EXPECT_EQ(occurrences(device("srvA").program->err(), "Connected to MQTT Broker"), connections);
  expectClientSound();
}

using Answers = RemoteSamRig::Answers;

class ServerBesideAWorkingOne : public RemoteSams, public testing::WithParamInterface<Answers> {};

// A serving device that answers pings but no card operation (a device whose SAM requests never
// reach its SAM), one that also answers key reads (the check's probe among them) but leaves
// card authentication unanswered, and one that answers card operations after the call's wait
// and all else at once; listed first, beside a working server: at most the first two of twenty
// reads fail, and every read after goes through the working server.
TEST_P(ServerBesideAWorkingOne, FailsAtMostTheFirstTwoOfTwentyReads) {
  TestSupport::MosquittoSubscriber announced(broker, {"orvo/srvP/rfid/status"});
  RemoteSamRig::ServingDevice failing(broker.address(), "orvo/srvP/rfid", RemoteSamRig::ServingDevice::Sams::AsTheyAre,
                                      GetParam(), makerSam("srvP", "0453414D0000C3"));
  ASSERT_TRUE(announced.waitForLines(1, 30s));
  ASSERT_NO_FATAL_FAILURE(startClientBesideAWorkingServer("0453414D0000C3"));
  // A read a second, as a validator reads a card held in its field: long enough for the checks
  // of the failing server to be answered in between.
  std::vector<bool> completed;
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point began = Clock::now();
    completed.push_back(readCard()["completed"] == true);
    std::this_thread::sleep_until(began + 1s);
  }
  std::cout << "reads: " << testing::PrintToString(completed) << "\n";
  for (size_t i = 2; i < completed.size(); ++i) EXPECT_TRUE(completed[i]) << "read " << i;
  expectClientSound();
}

INSTANTIATE_TEST_SUITE_P(RemoteSams, ServerBesideAWorkingOne,
                         testing::Values(Answers::PingsOnly, Answers::PingsAndKeyReads, Answers::CardOperationsLate),
                         [](const testing::TestParamInfo<Answers>& info) {
                           return "Answering_" + RemoteSamRig::answerNames().at(info.param);
                         });

// Two servers that hang in turn while the card stays in the field, as a fleet meets them: each
// hang costs its wait once, within a read made again through the other server, which completes
// it; no read fails, whichever server has the lower number. A server that has just hung goes
// after one that hung before it and answers its checks again.
TEST_F(RemoteSams, EachHangOfServersThatHangInTurnCostsItsWaitOnceAndNoRead) {
  startServer("srvA", "0453414D0000A1");
  startServer("srvB", "0453414D0000B2");
  startClient();
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 2; }));
  findTheCard();
  const std::vector<std::string> servers{"srvA", "srvB"};
  std::vector<std::string> reads{readThrough(servers)};
  ASSERT_NE(reads.front().find(" served"), std::string::npos) << reads.front();
  const std::string first = reads.front().substr(0, 4);
  const std::string second = first == "srvA" ? "srvB" : "srvA";
  const auto hang = [&](const std::string& server) {
    const size_t answered = clientLines("The SAM server orvo/" + server + "/rfid answers its checks again");
    device(server).program->pause();
    reads.push_back(readThrough(servers));
    reads.push_back(readThrough(servers));
    device(server).program->resume();
    ASSERT_TRUE(TestSupport::eventually(
        [&] {
          return clientLines("The SAM server orvo/" + server + "/rfid answers its checks again") > answered;
        },
        20s));
  };
  ASSERT_NO_FATAL_FAILURE(hang(first));
  ASSERT_NO_FATAL_FAILURE(hang(second));
  ASSERT_NO_FATAL_FAILURE(hang(first));
  // A paused server logs nothing of the request it was asked: the read names the other one.
  EXPECT_EQ(reads, (std::vector<std::string>{first + " served", second + " served", second + " served",
                                             first + " served", first + " served", second + " served",
                                             second + " served"}));
  EXPECT_EQ(clientLines("tried in turn"), 3u);
  EXPECT_EQ(clientLines("its SAMs are retired"), 0u);
  expectClientSound();
}

// A server whose SAM is locked refuses every card operation and answers all else; listed first,
// beside a working server: at most the first two of twenty reads fail, every read after goes
// through the working server, and the locked server stays listed.
TEST_F(RemoteSams, AServerThatRefusesEveryCardOperationFailsAtMostTheFirstTwoOfTwentyReads) {
  TestSupport::MosquittoSubscriber announced(broker, {"orvo/srvL/rfid/status"});
  startServer("srvL", "0453414D0000C4", true);
  ASSERT_TRUE(announced.waitForLines(1, 30s));
  ASSERT_NO_FATAL_FAILURE(startClientBesideAWorkingServer("0453414D0000C4"));
  std::vector<std::string> reads;
  for (int i = 0; i < 20; ++i) reads.push_back(readThrough({"srvL", "srvA"}));
  std::cout << "reads: " << testing::PrintToString(reads) << "\n";
  for (size_t i = 2; i < reads.size(); ++i) EXPECT_EQ(reads[i], "srvA served") << "read " << i;
  EXPECT_EQ(status()["sams"].size(), 2u);
  expectClientSound();
}

// How a server fails every card read while its SAM serves or answers each step: its SAM holds
// other key values (the card refuses the authentication it computed), it answers every card
// operation 306 (a server of another version that refuses the client's argument form), or it
// serves one card operation and refuses the next.
enum class Failing { OtherKeys, BadArguments, EverySecondRefused };
std::string failingName(Failing failing) {
  switch (failing) {
    case Failing::OtherKeys:
      return "OtherKeyValues";
    case Failing::BadArguments:
      return "BadArguments";
    case Failing::EverySecondRefused:
      return "EverySecondRefused";
  }
  return "";
}
void PrintTo(Failing failing, std::ostream* out) {
  *out << failingName(failing);
}

class FailingServers : public RemoteSams {
 protected:
  // A server that fails every card read, announced before the client starts.
  void startFailingServer(Failing failing, const std::string& name, const std::string& samUid) {
    TestSupport::MosquittoSubscriber announced(broker, {"orvo/" + name + "/rfid/status"});
    if (failing == Failing::OtherKeys) {
      startServer(name, samUid, false, true);
    } else {
      const Answers answers = failing == Failing::BadArguments ? Answers::CardOperationsBadArguments
                                                               : Answers::EverySecondCardOperationRefused;
      m_rigs.push_back(std::make_unique<RemoteSamRig::ServingDevice>(broker.address(), "orvo/" + name + "/rfid",
                                                                     RemoteSamRig::ServingDevice::Sams::AsTheyAre,
                                                                     answers, makerSam(name, samUid)));
    }
    ASSERT_TRUE(announced.waitForLines(1, 30s));
  }
  // Which server the read went through: a rig logs nothing, so a read that srvA did not begin
  // went through srvF.
  std::string read() {
    const std::string through = readThrough({"srvA"});
    return through == "served by none" ? "srvF served" : through;
  }
  // The other cards placed in turn from the first one given, each read once by the host.
  std::vector<std::string> readOtherCards(size_t from, size_t count, const std::function<std::string()>& read) {
    std::vector<std::string> reads;
    for (size_t i = from; i < from + count; ++i) {
      placeCard(otherCard(i));
      if (HasFatalFailure()) break;
      reads.push_back(read());
    }
    std::cout << "reads: " << testing::PrintToString(reads) << "\n";
    return reads;
  }
  static size_t count(const std::vector<std::string>& reads, const std::string& read) {
    return static_cast<size_t>(std::count(reads.begin(), reads.end(), read));
  }

  static constexpr size_t Cards = 20;
  const std::string srvF = "0453414D0000C5", srvG = "0453414D0000C6", srvH = "0453414D0000C7";

 private:
  std::vector<std::unique_ptr<RemoteSamRig::ServingDevice>> m_rigs;
};

class FailingServerBesideAWorkingOne : public FailingServers, public testing::WithParamInterface<Failing> {};

// Listed first beside a working server, a server that fails card reads (every one, or every
// second) fails none of twenty cards each read once, as at a gate: a read that fails through it
// is made again through the working server, and every read goes through the working server
// once the first did; the failing server stays listed. Then a card whose reads fail on every
// server, read twenty times, moves and retires none: twenty good cards after it are read, each
// fifth of them first taken away mid-read through the working server (at a card command) and
// placed again.
TEST_P(FailingServerBesideAWorkingOne, FailsNoneOfTwentyCardsAndABadCardOrACardTakenAwayMovesNoServer) {
  ASSERT_NO_FATAL_FAILURE(startFailingServer(GetParam(), "srvF", srvF));
  ASSERT_NO_FATAL_FAILURE(startClientBesideAWorkingServer(srvF, 2 * Cards));
  const auto read = [this] { return this->read(); };
  const std::vector<std::string> reads = readOtherCards(0, Cards, read);
  ASSERT_EQ(reads.size(), Cards);
  for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i], "srvA served") << "card " << i;

  ASSERT_NO_FATAL_FAILURE(placeCard(BadCard));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read(), "failed") << "bad card read " << i;
  std::vector<std::string> after;
  for (size_t i = Cards; i < 2 * Cards; ++i) {
    if (i % 5 == 0) {
      ASSERT_EQ(device("client").reader->command("fault " + std::to_string(otherCard(i)) + " gone BD"), "ok");
      ASSERT_NO_FATAL_FAILURE(placeCard(otherCard(i)));
      EXPECT_EQ(read(), "failed") << "card " << i << " taken away";
      ASSERT_FALSE(peer.take("orvo/rfid/card/removed", 30s).topic.empty());
      leftTheField();
    }
    ASSERT_NO_FATAL_FAILURE(placeCard(otherCard(i)));
    after.push_back(read());
  }
  std::cout << "reads: " << testing::PrintToString(after) << "\n";
  EXPECT_EQ(count(after, "srvA served"), Cards);
  EXPECT_EQ(status()["sams"].size(), 2u);
  EXPECT_EQ(clientLines("its SAMs are retired"), 0u);
  expectClientSound();
}

INSTANTIATE_TEST_SUITE_P(RemoteSams, FailingServerBesideAWorkingOne,
                         testing::Values(Failing::OtherKeys, Failing::BadArguments,
                                         Failing::EverySecondRefused),
                         [](const testing::TestParamInfo<Failing>& info) { return failingName(info.param); });

// The only working server hangs (SIGSTOP) beside a server whose SAM holds other key values: the
// read that meets the hang waits for its SAM's call once, and fails through the other server;
// the reads after it fail through the other server at once, none asking the server that hung,
// whose SAM is asked again by a read once it answers (it serves then).
TEST_F(FailingServers, TheOnlyWorkingServerHangingBesideAServerThatFailsCardsCostsOneReadItsWait) {
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvF", srvF));
  ASSERT_NO_FATAL_FAILURE(startClientBesideAWorkingServer(srvF));
  const std::vector<std::string> servers = {"srvF", "srvA"};
  EXPECT_EQ(readVia(servers), "srvA served");
  EXPECT_EQ(readVia(servers), "srvA served");
  // Logged for each card reader's call of its SAM that went unanswered.
  const std::string waited = ": No answer from the SAM's server orvo/srvA/rfid";
  device("srvA").program->pause();
  std::vector<size_t> waits;
  std::vector<long long> took;
  for (int i = 0; i < 4; ++i) {
    const size_t before = clientLines(waited);
    const Clock::time_point began = Clock::now();
    EXPECT_NE(readCard()["completed"], true);
    took.push_back(msSince(began));
    waits.push_back(clientLines(waited) - before);
  }
  std::cout << "reads while it hangs, ms: " << testing::PrintToString(took) << "\n";
  EXPECT_EQ(waits, (std::vector<size_t>{1, 0, 0, 0}));
  device("srvA").program->resume();
  EXPECT_TRUE(TestSupport::eventually([&] { return readVia(servers) == "srvA served"; }, 30s));
  expectClientSound();
}

// Servers whose SAMs hold other key values beside a working server, on one rig, as a fleet meets
// them:
// - twenty cards each read once by the automatic read alone: every one is read, through the
//   working server (the first after srvF failed it within the same read);
// - a card that failed while the working server was retired (it hung) is read through it at
//   once when it is listed again;
// - a card taken away mid-read through the working server (at a card command) is not carried to
//   srvF and judges no server: read five more times, each goes through the working server;
// - two such servers beside it, the client started anew (it knows nothing of them): twenty
//   cards each read once by the host, every one read through the working server.
TEST_F(FailingServers, ServersWhoseSamsHoldOtherKeyValuesAsAFleetMeetsThem) {
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvF", srvF));
  ASSERT_NO_FATAL_FAILURE(startClientBesideAWorkingServer(srvF, Cards));
  const std::vector<std::string> servers = {"srvF", "srvA"};

  // The automatic read alone.
  ASSERT_NO_FATAL_FAILURE(takeAway());
  peer.publish("orvo/rfid/enable", R"({"autoread":true,"usageLogs":0})");
  std::vector<std::string> autoReads;
  for (size_t i = 0; i < Cards; ++i) {
    const size_t began = authentications("srvA");
    ASSERT_NO_FATAL_FAILURE(placeCard(otherCard(i)));
    const auto message = peer.take("orvo/rfid/card/autoread", 30s);
    ASSERT_FALSE(message.topic.empty()) << "card " << i;
    const json autoRead = json::parse(message.payload);
    ASSERT_EQ(autoRead["uid"], otherUid(i));
    autoReads.push_back(autoRead.contains("error")            ? "failed"
                        : authentications("srvA") > began ? "srvA served"
                                                          : "srvF served");
  }
  std::cout << "automatic reads: " << testing::PrintToString(autoReads) << "\n";
  for (size_t i = 0; i < autoReads.size(); ++i) EXPECT_EQ(autoReads[i], "srvA served") << "card " << i;

  // The working server hangs until it is retired (a card operation another process asks of its
  // SAM through the client, with no card in the field, is left unanswered); a card fails
  // meanwhile on the other one.
  ASSERT_NO_FATAL_FAILURE(takeAway());
  int slot = -1;
  const json listed = status();
  for (const json& sam : listed["sams"])
    if (sam["uid"] == "0453414D0000A1") slot = sam["slot"];
  ASSERT_GE(slot, 0);
  device("srvA").program->pause();
  const json unanswered = request("sam/command", json{{"slot", slot},
                                                      {"command", "activateOfflineKey"},
                                                      {"args", {{"key", {{"position", 1}, {"version", 0}}}}}});
  EXPECT_EQ(unanswered["completed"], false) << unanswered;
  ASSERT_TRUE(TestSupport::eventually([&] { return clientLines("orvo/srvA/rfid has left") > 0; }, 30s));
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(placeCard(GoodCard));
  ASSERT_NO_FATAL_FAILURE(findTheCard());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readVia(servers), "srvF failed");
  device("srvA").program->resume();
  ASSERT_TRUE(TestSupport::eventually(
      [&] { return clientLines("The SAM server orvo/srvA/rfid answers again: its SAMs are listed again") > 0; },
      30s));
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 2; }));
  EXPECT_EQ(readVia(servers), "srvA served");

  // Taken away mid-read through the working server: at the read's first data command, which
  // the card carries out before it leaves. The read fails, and is not carried to srvF.
  peer.clear();
  ASSERT_EQ(device("client").reader->command("fault " + std::to_string(GoodCard) + " gone BD"), "ok");
  EXPECT_EQ(readVia(servers), "srvA failed");
  ASSERT_FALSE(peer.take("orvo/rfid/card/removed", 30s).topic.empty());
  ASSERT_EQ(device("client").reader->command("place " + std::to_string(GoodCard)), "ok");
  ASSERT_FALSE(peer.take("orvo/rfid/card/found", 30s).topic.empty());
  std::vector<std::string> again;
  for (int i = 0; i < 5; ++i) again.push_back(readVia(servers));
  std::cout << "after the card was taken away: " << testing::PrintToString(again) << "\n";
  EXPECT_EQ(count(again, "srvA served"), 5u);

  // Two servers with other key values, the working server started after them.
  stopServer("srvA");
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvG", srvG));
  restartClient();
  ASSERT_NO_FATAL_FAILURE(listTheWorkingServerLast({srvF, srvG}));
  const std::vector<std::string> reads =
      readOtherCards(0, Cards, [this] { return readVia({"srvF", "srvG", "srvA"}); });
  EXPECT_EQ(count(reads, "srvA served"), Cards);
  EXPECT_EQ(clientLines("its SAMs are retired"), 0u);
  expectClientSound();
}

// One working server beside three whose SAMs hold other key values, on one rig, as a gate meets
// them: cards each read once, by the host or by the automatic read on finding each (a rig for
// each, which keeps each run within its time on a loaded machine); every card
// left in the field is read, through the working server alone once the fleet is known:
// - 30 new cards, the working server listed last (the first card fails through each other
//   server within its read);
// - after a burst of 16 bad cards (of another scheme), each costing one attempt per server;
// - after the first card through the working server was taken away mid-read (not carried to
//   another server; placed again, it is read);
// - with every fifth card taken away mid-read, each placed again.
// Then a write whose commit never reached the card, settled from the card as nothing written,
// is retried by the host: done through the working server. Cards are taken away at a card
// command (the first data read), never by racing the clock.
class FleetOfFailingServers : public FailingServers, public testing::WithParamInterface<bool> {};

TEST_P(FleetOfFailingServers, BesideThreeServersWithOtherKeyValuesEveryCardLeftInTheFieldIsRead) {
  constexpr size_t NewCards = 30, BadCards = 16, RowCards = 10;
  const std::vector<std::string> servers = {"srvF", "srvG", "srvH", "srvA"};
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvF", srvF));
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvG", srvG));
  ASSERT_NO_FATAL_FAILURE(startFailingServer(Failing::OtherKeys, "srvH", srvH));
  startClient(NewCards, BadCards);
  ASSERT_NO_FATAL_FAILURE(listTheWorkingServerLast({srvF, srvG, srvH}));
  std::vector<long long> readTimes;
  bool autoRead = false;
  // The card placed (the one in the field taken away) and read once; with `away` it leaves
  // the field at the read's first data command. "<servers tried> read" or "... failed", the
  // servers in the order of `servers`.
  const auto readOnce = [&](size_t card, bool away = false) -> std::string {
    std::map<std::string, size_t> before;
    for (const auto& server : servers) before[server] = authentications(server);
    if (away) {
      EXPECT_EQ(device("client").reader->command("fault " + std::to_string(card) + " gone BD"), "ok");
    }
    placeCard(card);
    if (HasFatalFailure()) return "not placed";
    bool completed = false;
    if (autoRead) {
      const auto message = peer.take("orvo/rfid/card/autoread", 30s);
      EXPECT_FALSE(message.topic.empty());
      completed = !message.topic.empty() && !json::parse(message.payload).contains("error");
    } else {
      const Clock::time_point began = Clock::now();
      completed = readCard()["completed"] == true;
      if (completed && !away) readTimes.push_back(msSince(began));
    }
    if (away) {
      EXPECT_FALSE(peer.take("orvo/rfid/card/removed", 30s).topic.empty());
      leftTheField();
    }
    std::string tried;
    for (const auto& server : servers) {
      const size_t made = authentications(server) - before[server];
      if (made > 0) tried += server + (made > 1 ? "x" + std::to_string(made) : "") + " ";
    }
    return tried + (completed ? "read" : "failed");
  };
  const auto expectRow = [](const std::vector<std::string>& reads, const std::vector<std::string>& expected) {
    std::cout << "reads: " << testing::PrintToString(reads) << "\n";
    EXPECT_EQ(reads, expected);
  };
  const bool automatic = GetParam();
  autoRead = automatic;
  ASSERT_NO_FATAL_FAILURE(takeAway());
  peer.publish("orvo/rfid/enable", automatic ? R"({"autoread":true,"usageLogs":0})" : R"({"autoread":false})");
  ASSERT_TRUE(waitForStatus(inState(2)));

  std::vector<std::string> reads;
  for (size_t i = 0; i < NewCards; ++i) reads.push_back(readOnce(otherCard(i)));
  std::vector<std::string> expected(NewCards, "srvA read");
  expected.front() = "srvF srvG srvH srvA read";
  expectRow(reads, expected);

  reads.clear();
  for (size_t i = 0; i < BadCards; ++i) reads.push_back(readOnce(badCardAt(i)));
  for (size_t i = 0; i < RowCards; ++i) reads.push_back(readOnce(otherCard(i)));
  expected.assign(BadCards, "srvF srvG srvH srvA failed");
  expected.resize(BadCards + RowCards, "srvA read");
  expectRow(reads, expected);

  reads.clear();
  reads.push_back(readOnce(otherCard(RowCards), true));
  for (size_t i = RowCards; i < 2 * RowCards; ++i) reads.push_back(readOnce(otherCard(i)));
  expected.assign(1, "srvA failed");
  expected.resize(RowCards + 1, "srvA read");
  expectRow(reads, expected);

  reads.clear();
  expected.clear();
  for (size_t i = 2 * RowCards; i < 3 * RowCards; ++i) {
    if (i % 5 == 0) {
      reads.push_back(readOnce(otherCard(i), true));
      expected.push_back("srvA failed");
    }
    reads.push_back(readOnce(otherCard(i)));
    expected.push_back("srvA read");
  }
  expectRow(reads, expected);

  // The host's write, its commit lost before the card: settled as nothing written, then retried.
  autoRead = false;
  ASSERT_NO_FATAL_FAILURE(takeAway());
  peer.publish("orvo/rfid/enable", R"({"autoread":false})");
  ASSERT_TRUE(waitForStatus(inState(2)));
  ASSERT_EQ(readOnce(GoodCard), "srvA read");
  json state = readCard()["data"]["data"]["state"];
  ASSERT_TRUE(state.is_object());
  state["status"] = state.value("status", 0) == 3 ? 2 : 3;
  std::map<std::string, size_t> before;
  for (const auto& server : servers) before[server] = authentications(server);
  ASSERT_EQ(device("client").reader->command("fault " + std::to_string(GoodCard) + " lost C7"), "ok");
  const json lost = request("card/write", json{{"data", {{"state", state}}}}, 30s);
  EXPECT_EQ(lost["completed"], false) << lost;
  EXPECT_NE(lost.dump().find("nothing was written"), std::string::npos) << lost;
  const json retried = request("card/write", json{{"data", {{"state", state}}}}, 30s);
  EXPECT_EQ(retried["completed"], true) << retried;
  for (const auto& server : servers)
    EXPECT_EQ(authentications(server) > before[server], server == "srvA") << server;

  std::sort(readTimes.begin(), readTimes.end());
  if (!readTimes.empty())
    std::cout << "good card reads through the working server: median " << readTimes[readTimes.size() / 2]
              << " ms of " << readTimes.size() << "\n";
  EXPECT_EQ(clientLines("its SAMs are retired"), 0u);
  expectClientSound();
}

INSTANTIATE_TEST_SUITE_P(RemoteSams, FleetOfFailingServers, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AutomaticRead" : "HostsRead";
                         });

// A serving device leaves the card operations of SAM commands unanswered while it answers all
// else, until it is retired; beside it a working server is started and it answers again: it is
// listed again by its next asking, after the working server, which serves the reads. Its status
// messages, live and as the broker keeps them, leave it listed.
TEST_F(RemoteSams, AServerServingAgainStaysListedThroughItsStatusMessages) {
  TestSupport::MosquittoSubscriber statuses(broker, {"orvo/srvP/rfid/status"});
  RemoteSamRig::ServingDevice serving(broker.address(), "orvo/srvP/rfid",
                                      RemoteSamRig::ServingDevice::Sams::AsTheyAre, Answers::PingsAndKeyReads,
                                      makerSam("srvP", "0453414D0000C3"));
  ASSERT_TRUE(statuses.waitForLines(1, 30s));
  startClient();
  startServer("srvA", "0453414D0000A1");
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["state"] == 1 && s["sams"].size() == 2; }));
  int slot = -1;
  const json listed = status();
  for (const json& sam : listed["sams"])
    if (sam["uid"] == "0453414D0000C3") slot = sam["slot"];
  ASSERT_GE(slot, 0);
  // Card operations the client forwards to its SAM, as another process asks them of the client.
  for (int i = 0; i < 3; ++i) {
    const json reply = request("sam/command", json{{"slot", slot},
                                                   {"command", "activateOfflineKey"},
                                                   {"args", {{"key", {{"position", 1}, {"version", 0}}}}}});
    EXPECT_EQ(reply["completed"], false) << reply;
  }
  ASSERT_TRUE(TestSupport::eventually(
      [&] { return clientLines("The SAM server orvo/srvP/rfid has left 3") > 0; }, 20s));
  ASSERT_TRUE(serving.answer(Answers::Everything));
  ASSERT_TRUE(TestSupport::eventually(
      [&] {
        return clientLines("The SAM server orvo/srvP/rfid answers again: its SAMs are listed again") > 0;
      },
      20s));
  ASSERT_TRUE(waitForStatus([](const json& s) { return s["sams"].size() == 2; }));
  findTheCard();
  EXPECT_EQ(readThrough({"srvA"}), "srvA served");
  peer.clear();
  const size_t kept = statuses.lines().size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(serving.announce());
  ASSERT_TRUE(statuses.waitForLines(kept + 3, 10s));
  // Messages of SAM servers are handled in the order they came: a removal for a SAM nobody has,
  // published after the statuses, is handled after them.
  ASSERT_TRUE(TestSupport::eventually(
      [&] {
        peer.publish("orvo/sync/rfid/sam/removed",
                     json{{"slot", 0}, {"type", 1}, {"uid", "0E0E"}, {"enabled", true}}.dump());
        return TestSupport::eventually([&] { return clientLines("SAM already removed : 0E0E") > 0; }, 1s);
      },
      20s));
  EXPECT_TRUE(peer.take("orvo/rfid/sam/removed", 0ms).topic.empty());
  EXPECT_EQ(status()["sams"].size(), 2u);
  EXPECT_EQ(clientLines("The SAM server orvo/srvP/rfid has left"), 1u);
  EXPECT_EQ(readThrough({"srvA"}), "srvA served");
  expectClientSound();
}

}  // namespace remote_sams_test
}  // namespace
