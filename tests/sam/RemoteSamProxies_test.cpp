// ctest-labels: mqtt
// The remote SAM proxies against a serving device in another process, through a mosquitto
// broker: every operation gives what the same operation gives on a local twin of the remote
// SAM model; DESFire EV1 and EV2 cards authenticate through a remote SAM; what the serving
// device does not serve costs no exchange; replies injected with mosquitto_pub that are late,
// duplicated or malformed are never taken as an answer; and the request text on the wire.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "Korvel/SAM/CardOutcomes.h"
#include "Korvel/SAM/MqttAdapter.h"
#include "Korvel/SAM/MqttHandler.h"
#include "Korvel/SAM/QJMqttAdapter.h"
#include "Korvel/SAM/QJMqttHandler.h"
#include "Korvel/SAM/SAM.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/KeyDiversification.h"
#include "tests/sam/SamSlots.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RemoteSamRig.h"

namespace {
namespace RemoteSamProxies_test {

using namespace RemoteSamRig;
using nlohmann::json;
using TestSupport::fromHex;
using TestSupport::MosquittoBroker;
using TestSupport::MosquittoSubscriber;
using TestSupport::toHex;

constexpr uint32_t kNotServed = 305, kBadArgument = 306, kSamRefused = 304, kNoReply = 0x6F00,
                   kWrongData = 0xFF01;

// What an operation gave: its status and its outputs as text. Outputs start as EE, so an
// output the operation left alone shows as EE.
struct Outcome {
  uint32_t status = 0;
  std::string outputs;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << std::hex << o.status << " [" << o.outputs << "]";
}
const Bytes kUntouched{0xEE};

// The SAM models of the serving device, in this process, with the product's NFC SAM classes
// over them and their announcements as the serving device makes them.
struct LocalTwins {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(kSlots);
  ServingSams models = servingSams();
  std::shared_ptr<NFC::MifareSAM> av3, av2;
  std::shared_ptr<NFC::QJsam> qj;

  LocalTwins() {
    driver->open("sim", 0, nullptr);
    insert(*driver, models);
    av3 = std::dynamic_pointer_cast<NFC::MifareSAM>(SamTest::powerOn(driver, kAv3Slot));
    qj = std::dynamic_pointer_cast<NFC::QJsam>(SamTest::powerOn(driver, kQjSlot));
    av2 = std::dynamic_pointer_cast<NFC::MifareSAM>(SamTest::powerOn(driver, kAv2Slot));
    RFID::SAM(qj).unlockQJsam();
  }
  static json announcement(const std::shared_ptr<NFC::SAM>& sam) { return RFID::SAM(sam).info().toJson(); }
};

// A broker, a serving device announcing under `base`, and this process's own client.
class RemoteSams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_broker = std::make_unique<MosquittoBroker>();
    s_client = std::make_shared<MQTT::Client>("", "Test");
    MQTT::Config settings("", "Test");
    settings.setUrl(s_broker->address());
    s_client->setConfig(settings);
    s_client->start();
    ASSERT_TRUE(s_client->waitConnected(5000));
  }
  static void TearDownTestSuite() {
    s_client.reset();
    s_broker.reset();
  }

  // A serving device of its own, fresh like the local twins; returns once it serves.
  std::unique_ptr<ServingDevice> serve(const std::string& base) {
    MosquittoSubscriber status(*s_broker, {base + "/status"});
    auto device = std::make_unique<ServingDevice>(*s_broker, base);
    EXPECT_TRUE(status.waitForLines(1, 10s));
    return device;
  }

  static std::unique_ptr<MosquittoBroker> s_broker;
  static std::shared_ptr<MQTT::Client> s_client;
};
std::unique_ptr<MosquittoBroker> RemoteSams::s_broker;
std::shared_ptr<MQTT::Client> RemoteSams::s_client;

// ---- MIFARE SAM ----

using MifareOperation = std::function<Outcome(NFC::MifareSAM&)>;

Outcome bytesOutcome(uint32_t status, const Bytes& out) {
  return {status, toHex(out)};
}

struct MifareCase {
  const char* name;
  MifareOperation run;
};

// In order: each case may rely on the SAM state the cases before it left (an active offline key).
std::vector<MifareCase> mifareCases() {
  const Bytes data = fromHex("00112233445566778899AABBCCDDEEFF0011223344");
  return {
      {"getKeyEntry of a card key",
       [](NFC::MifareSAM& sam) {
         NFC::MifareSAM::KeyEntry e;
         const auto status = sam.getKeyEntry(kEv1CardEntry, e);
         return Outcome{status, std::to_string(e.verA) + "," + std::to_string(e.verB) + "," +
                                    std::to_string(e.verC) + "," + std::to_string(e.dfAID) + "," +
                                    std::to_string(e.dfKeyNo) + "," + std::to_string(e.keyNoCEK) + "," +
                                    std::to_string(e.keyVCEK) + "," + std::to_string(e.refNoKUC) + "," +
                                    std::to_string(e.SET) + "," + std::to_string(e.extSET)};
       }},
      {"getKeyEntry of an entry the SAM lacks",
       [](NFC::MifareSAM& sam) {
         NFC::MifareSAM::KeyEntry e;
         e.verA = 0xEE;
         return Outcome{sam.getKeyEntry(200, e), std::to_string(e.verA)};
       }},
      {"getKUCEntry",
       [](NFC::MifareSAM& sam) {
         NFC::MifareSAM::KUCEntry e;
         const auto status = sam.getKUCEntry(12, e);
         return Outcome{status, std::to_string(e.limit) + "," + std::to_string(e.curVal) + "," +
                                    std::to_string(e.keyNoCKUC) + "," + std::to_string(e.keyVCKUC)};
       }},
      {"generateMAC before any key",
       [data](NFC::MifareSAM& sam) {
         Bytes mac = kUntouched;
         return bytesOutcome(sam.generateMAC(data, mac, 8), mac);
       }},
      {"activateOfflineKey",
       [](NFC::MifareSAM& sam) {
         return Outcome{sam.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), ""};
       }},
      {"activateOfflineKey with a wrong version",
       [](NFC::MifareSAM& sam) {
         return Outcome{sam.activateOfflineKey(kOfflineEntry, 9, {}), ""};
       }},
      {"activateOfflineKey again",
       [](NFC::MifareSAM& sam) {
         return Outcome{sam.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), ""};
       }},
      {"generateMAC and verifyMAC",
       [data](NFC::MifareSAM& sam) {
         Bytes mac = kUntouched;
         const auto status = sam.generateMAC(data, mac, 8);
         Bytes signedData = data;
         signedData.insert(signedData.end(), mac.begin(), mac.end());
         return Outcome{status, toHex(mac) + " verify " + std::to_string(sam.verifyMAC(signedData, 8))};
       }},
      {"verifyMAC of a wrong MAC",
       [data](NFC::MifareSAM& sam) {
         Bytes signedData = data;
         signedData.resize(data.size() + 8, 0x00);
         return Outcome{sam.verifyMAC(signedData, 0), ""};
       }},
      {"generateMAC of 16 bytes",
       [data](NFC::MifareSAM& sam) {
         Bytes mac = kUntouched;
         return bytesOutcome(sam.generateMAC(data, mac, 16), mac);
       }},
      {"generateKeyMAC",
       [](NFC::MifareSAM& sam) {
         Bytes key = kUntouched;
         return bytesOutcome(sam.generateKeyMAC(Bytes(32, 0x5A), key, 16), key);
       }},
      {"encipherOfflineData and both decipherments",
       [](NFC::MifareSAM& sam) {
         // Sixteen bytes ending like padding: only the raw decipherment keeps them.
         const Bytes plain = fromHex("0102030405060708090A0B0C0D0E8000");
         Bytes cipher = kUntouched, unpadded = kUntouched, raw = kUntouched;
         const auto e = sam.encipherOfflineData(plain, cipher);
         const auto d = sam.decipherOfflineData(cipher, unpadded);
         const auto r = sam.decipherOfflineDataRaw(cipher, raw);
         return Outcome{e | d | r, toHex(cipher) + " " + toHex(unpadded) + " " + toHex(raw)};
       }},
      {"decipherOfflineDataRaw of a cryptogram that is not whole blocks",
       [](NFC::MifareSAM& sam) {
         Bytes raw = kUntouched;
         return bytesOutcome(sam.decipherOfflineDataRaw(Bytes(5, 1), raw), raw);
       }},
      {"encipherData without a card session",
       [](NFC::MifareSAM& sam) {
         Bytes cipher = kUntouched;
         return bytesOutcome(sam.encipherData(Bytes(8, 1), cipher, 0), cipher);
       }},
      {"decipherData without a card session",
       [](NFC::MifareSAM& sam) {
         Bytes plain = kUntouched;
         return bytesOutcome(sam.decipherData(Bytes(16, 1), plain, 8), plain);
       }},
      {"authenticatePICCPart1",
       [](NFC::MifareSAM& sam) {
         Bytes token = kUntouched;
         return bytesOutcome(sam.authenticatePICCPart1(kEv1CardEntry, 0x00, Bytes(8, 0x42), {}, token, 0),
                             token);
       }},
      {"authenticatePICCPart2 with a wrong answer",
       [](NFC::MifareSAM& sam) {
         return Outcome{sam.authenticatePICCPart2(Bytes(8, 0)), ""};
       }},
      {"changeKeyPICC without a card session",
       [](NFC::MifareSAM& sam) {
         Bytes cryptogram = kUntouched;
         return bytesOutcome(
             sam.changeKeyPICC(0, 1, false, kEv1CardEntry, 0, kEv1CardEntry, 0, {}, cryptogram), cryptogram);
       }},
      {"changeKUCEntry with a cryptogram",
       [](NFC::MifareSAM& sam) {
         return Outcome{sam.changeKUCEntry(3, Bytes(8, 0x11)), ""};
       }},
  };
}

TEST_F(RemoteSams, EveryMifareOperationGivesWhatTheLocalSamGives) {
  const auto device = serve("twin/mifare");
  LocalTwins twins;
  RFID::MqttAdapter remote(s_client, "twin/mifare", LocalTwins::announcement(twins.av3));
  for (const MifareCase& c : mifareCases()) {
    SCOPED_TRACE(c.name);
    const Outcome local = c.run(*twins.av3);
    const Outcome got = c.run(remote);
    // A failure travels as the serving device's code in place of the SAM's status.
    if (local.status == 0)
      EXPECT_EQ(got, local);
    else
      EXPECT_EQ(got.status, kSamRefused);
  }
}

TEST_F(RemoteSams, MifareProxyDescribesItselfFromTheAnnouncement) {
  LocalTwins twins;
  for (const auto& sam : {twins.av3, twins.av2}) {
    const json announced = LocalTwins::announcement(sam);
    SCOPED_TRACE(announced.dump());
    RFID::MqttAdapter remote(s_client, "orvo/dev1/rfid", announced);
    EXPECT_EQ(remote.type(), NFC::SAM::MifareRemote);
    EXPECT_EQ(remote.slot(), sam->slot());
    EXPECT_EQ(remote.atr(), sam->atr());
    EXPECT_TRUE(remote.check());
    NFC::MifareSAM::Version local, got;
    ASSERT_EQ(sam->getVersion(local), 0u);
    ASSERT_EQ(remote.getVersion(got), 0u);
    EXPECT_EQ(got.uid, local.uid);
    EXPECT_EQ(got.batchNo, local.batchNo);
    EXPECT_EQ(got.mode, local.mode);  // an AV3 stays an AV3
    EXPECT_EQ(std::make_tuple(got.hwMajorVersion, got.hwMinorVersion),
              std::make_tuple(local.hwMajorVersion, local.hwMinorVersion));
    EXPECT_EQ(std::make_tuple(got.prodDay, got.prodMonth, got.prodYear),
              std::make_tuple(local.prodDay, local.prodMonth, local.prodYear));
    // The wrapper describes the remote SAM as its own device does, template included,
    // without asking (nobody serves "orvo/dev1/rfid").
    json expected = announced;
    expected["type"] = NFC::SAM::MifareRemote;
    EXPECT_EQ(
        RFID::SAM(std::make_shared<RFID::MqttAdapter>(s_client, "orvo/dev1/rfid", announced)).info().toJson(),
        expected);
  }
}

TEST(RemoteSamAnnouncement, EdgeCasesOfTheEntry) {
  const auto client = std::make_shared<MQTT::Client>("", "Offline");
  json entry = {{"slot", 2}, {"mode", "AV1"}, {"version", "v7"}, {"production", "2019-05-21"}};
  RFID::MqttAdapter plain(client, "t", entry);
  EXPECT_FALSE(plain.unlocked());
  EXPECT_TRUE(plain.atr().empty());
  EXPECT_FALSE(plain.check());  // follows the broker connection
  NFC::MifareSAM::Version version;
  version.hwMajorVersion = 9;
  ASSERT_EQ(plain.getVersion(version), 0u);
  EXPECT_EQ(version.mode, 0xA1);
  EXPECT_EQ(version.hwMajorVersion, 9);  // a single number changes no version byte
  EXPECT_EQ(std::make_tuple(version.prodDay, version.prodMonth, version.prodYear),
            std::make_tuple(uint8_t(21), uint8_t(5), uint8_t(19)));
  entry["unlocked"] = true;
  entry["mode"] = "AV2";
  entry["version"] = "v1.2";
  RFID::MqttAdapter unlocked(client, "t", entry);
  EXPECT_TRUE(unlocked.unlocked());
  ASSERT_EQ(unlocked.getVersion(version), 0u);
  EXPECT_EQ(version.mode, 0xA2);
  EXPECT_EQ(std::make_tuple(version.hwMajorVersion, version.hwMinorVersion, version.swMajorVersion,
                            version.swMinorVersion),
            std::make_tuple(uint8_t(1), uint8_t(2), uint8_t(1), uint8_t(2)));

  const json qjEntry = {
      {"slot", 2},       {"type", 4},         {"unlocked", true},           {"uid", "04A1B2C3"},
      {"atr", "3B8F80"}, {"version", "v1.2"}, {"production", "2021-05-06"}, {"batch", "7"},
      {"mode", "1"}};
  RFID::QJMqttAdapter qj(client, "t", qjEntry);
  EXPECT_EQ(qj.slot(), 2);
  EXPECT_EQ(qj.type(), NFC::SAM::QJRemote);
  EXPECT_EQ(qj.atr(), fromHex("3B8F80"));
  EXPECT_TRUE(qj.unlocked());
  NFC::QJsam::Version qv;
  ASSERT_EQ(qj.getVersion(qv), 0u);
  EXPECT_EQ(qv.uid, fromHex("04A1B2C3"));
  EXPECT_EQ(std::make_tuple(qv.majorVersion, qv.minorVersion, qv.prodDay, qv.prodMonth, qv.prodYear),
            std::make_tuple(uint8_t(1), uint8_t(2), uint8_t(6), uint8_t(5), uint8_t(21)));
  EXPECT_EQ(qv.batchNo.back(), 7);
  EXPECT_EQ(qv.mode.back(), 1);
}

// An entry the proxy cannot stand for is refused whole when the proxy is made (the SAM manager
// then skips it): members of the wrong form, numbers that fit no field, texts and byte strings
// longer than a SAM's.
TEST(RemoteSamAnnouncement, EntriesThatFitNoFieldAreRefusedWhenTheProxyIsMade) {
  const auto client = std::make_shared<MQTT::Client>("", "Offline");
  struct Case {
    const char* what;
    json entry;
    bool qj = false;
  };
  const Case cases[] = {
      {"no slot", {{"atr", "3B"}}},
      {"slot as text", {{"slot", "1"}}},
      {"slot beyond an int", {{"slot", 1e300}}},
      {"slot with a fraction", {{"slot", 2.5}}},
      {"atr not text", {{"slot", 1}, {"atr", 5}}},
      {"atr not hex", {{"slot", 1}, {"atr", "XYZ"}}},
      {"atr longer than an answer to reset", {{"slot", 1}, {"atr", std::string(68, 'A')}}},
      {"unlocked not a boolean", {{"slot", 1}, {"unlocked", "yes"}}},
      {"uid longer than a SAM's", {{"slot", 1}, {"uid", std::string(40, '0')}}},
      {"version beyond a byte", {{"slot", 1}, {"version", "v300.1"}}},
      {"production not a date", {{"slot", 1}, {"production", "2019-13-40"}}},
      {"production not text", {{"slot", 1}, {"production", 5}}},
      {"template longer than any", {{"slot", 1}, {"template", std::string(65, 'T')}}},
      {"MIFARE batch not hex", {{"slot", 1}, {"batch", "XYZ"}}},
      {"QJ batch beyond a byte", {{"slot", 1}, {"batch", "300"}}, true},
      {"QJ mode not a number", {{"slot", 1}, {"mode", "AV3"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.qj)
      EXPECT_THROW(RFID::QJMqttAdapter(client, "t", c.entry), std::invalid_argument);
    else
      EXPECT_THROW(RFID::MqttAdapter(client, "t", c.entry), std::invalid_argument);
  }
  // A whole float is a number like any other; a date the version record cannot hold (a SAM
  // whose version could not be read) leaves the record's date alone.
  RFID::MqttAdapter whole(client, "t", {{"slot", 2.0}, {"production", "1970-01-01"}}, 14);
  EXPECT_EQ(whole.servingSlot(), 2);
  EXPECT_EQ(whole.slot(), 14);
  NFC::MifareSAM::Version version;
  version.prodYear = 7;
  ASSERT_EQ(whole.getVersion(version), 0u);
  EXPECT_EQ(version.prodYear, 7);
}

// Operations the serving device does not serve, or that need this device's own channel.
TEST_F(RemoteSams, WhatTheServingDeviceDoesNotServeSendsNoKeyAndCostsAtMostOneExchange) {
  const auto device = serve("refuse/mifare");
  LocalTwins twins;
  RFID::MqttAdapter remote(s_client, "refuse/mifare", LocalTwins::announcement(twins.av3));
  MosquittoSubscriber requests(*s_broker, {"refuse/mifare/sam/command/request/+"});
  // No exchange at all: the answer the serving device would give, or no channel.
  EXPECT_EQ(remote.lockUnlock(hostKey(), kHostEntry, 0, false, false), kNotServed);
  EXPECT_EQ(remote.authenticateHost(hostKey(), kHostEntry, 0), kNotServed);
  Bytes session;
  EXPECT_EQ(remote.authenticateHostAV1mode(hostKey(), kHostEntry, 0, session), kWrongData);
  EXPECT_EQ(remote.changeKeyEntry(1, {}), kWrongData);
  EXPECT_EQ(remote.changeKeyEntryAV1Mode(1, {}, Bytes(16, 0)), kWrongData);
  EXPECT_FALSE(remote.setPPS(NFC::SAM::T1, nullptr));
  EXPECT_TRUE(remote.setDefaultPPS());
  EXPECT_EQ(remote.verifyMAC(Bytes(7, 0), 0), 0x6700u);
  // Forwarded and refused by the serving device.
  int random = 7;
  EXPECT_EQ(remote.getRandom(random), kNotServed);
  EXPECT_EQ(random, 7);
  EXPECT_EQ(remote.loadInitVector(Bytes(16, 0)), kNotServed);
  NFC::MifareSAM::KUCEntry entry{100, 1, 2, 0};
  EXPECT_EQ(remote.changeKUCEntry(3, entry), kBadArgument);  // the plain-entry form lacks "crypto"
  ASSERT_TRUE(requests.waitForLines(3, 5s));
  std::this_thread::sleep_for(50ms);
  const auto lines = requests.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.find(toHex(hostKey())), std::string::npos) << line;
}

// ---- QJ SAM ----

constexpr uint8_t kIdCenter = 0x11, kVkset = 0x22;
const Bytes kDivInput = fromHex("0011223344556677");
const Bytes kTicketUid = fromHex("04A1B2C3D4E5F6");
const Bytes kPurse = fromHex("5050505050505001");

std::vector<std::pair<const char*, std::function<Outcome(NFC::QJsam&)>>> qjCases() {
  const Bytes plain12 = fromHex("A0A1A2A3A4A5A6A7A8A9AAAB");
  const Bytes counter = fromHex("0001");
  return {
      {"getIssuerKeyVersion",
       [](NFC::QJsam& sam) {
         Bytes out = kUntouched;
         return bytesOutcome(sam.getIssuerKeyVersion(out), out);
       }},
      {"authenticatePICCPart1 and a wrong Part2",
       [](NFC::QJsam& sam) {
         Bytes token = kUntouched;
         const auto first =
             sam.authenticatePICCPart1(kQjCardKeyNo, Bytes(8, 0x42), kDivInput, kIdCenter, kVkset, token);
         return Outcome{first,
                        toHex(token) + " part2 " + std::to_string(sam.authenticatePICCPart2(Bytes(8, 0)))};
       }},
      {"generateMAC without a card session",
       [](NFC::QJsam& sam) {
         Bytes mac = kUntouched;
         return bytesOutcome(sam.generateMAC(Bytes(8, 1), mac), mac);
       }},
      {"generateMACforReload without a card session",
       [](NFC::QJsam& sam) {
         Bytes mac = kUntouched;
         return bytesOutcome(sam.generateMACforReload(Bytes(8, 1), mac), mac);
       }},
      {"verifyMAC without a card session",
       [](NFC::QJsam& sam) {
         return Outcome{sam.verifyMAC(Bytes(8, 1)), ""};
       }},
      {"encryptDecryptData",
       [](NFC::QJsam& sam) {
         Bytes out = kUntouched;
         return bytesOutcome(
             sam.encryptDecryptData(kQjTicketKeyNo, kIdCenter, kVkset, kPurse, true, Bytes(16, 0x11), out),
             out);
       }},
      {"encryptTpassData and decryptTpassData",
       [plain12, counter](NFC::QJsam& sam) {
         Bytes cipher = kUntouched, back = kUntouched;
         const auto e =
             sam.encryptTpassData(kQjTicketKeyNo, kIdCenter, kVkset, 9, kTicketUid, counter, plain12, cipher);
         const auto d =
             sam.decryptTpassData(kQjTicketKeyNo, kIdCenter, kVkset, kTicketUid, counter, cipher, back);
         return Outcome{e | d, toHex(cipher) + " " + toHex(back)};
       }},
      {"encryptTvalueData and decryptTvalueData",
       [plain12, counter](NFC::QJsam& sam) {
         Bytes cipher = kUntouched, back = kUntouched;
         const auto e = sam.encryptTvalueData(kQjTicketKeyNo, kIdCenter, kVkset, 9, kTicketUid,
                                              fromHex("00000064"), fromHex("000003E8"), plain12, cipher);
         const auto d =
             sam.decryptTvalueData(kQjTicketKeyNo, kIdCenter, kVkset, kTicketUid, counter, cipher, back);
         return Outcome{e, toHex(cipher) + " decrypt " + std::to_string(d) + " " + toHex(back)};
       }},
      {"decryptTpassData of a foreign cryptogram",
       [counter](NFC::QJsam& sam) {
         Bytes back = kUntouched;
         return bytesOutcome(
             sam.decryptTpassData(kQjTicketKeyNo, kIdCenter, kVkset, kTicketUid, counter, Bytes(16, 3), back),
             back);
       }},
      {"getSAMbalance",
       [](NFC::QJsam& sam) {
         NFC::QJsam::SAMbalanceData b;
         const auto status = sam.getSAMbalance(b);
         return Outcome{status, std::to_string(b.samTransSN) + "," + std::to_string(b.valueBal) + "," +
                                    std::to_string(b.countBal) + "," + std::to_string(b.daysBal) + "," +
                                    std::to_string(b.minutesBal)};
       }},
      {"getSind",
       [](NFC::QJsam& sam) {
         NFC::QJsam::SindRequest request{kIdCenter, kVkset, 9, kPurse, 3, 100, 900};
         NFC::QJsam::SindResponse r;
         const auto status = sam.getSind(request, r);
         return Outcome{status, std::to_string(r.idCenter) + "," + std::to_string(r.vkset) + "," +
                                    std::to_string(r.trt) + "," + toHex(r.idEp) + "," +
                                    std::to_string(r.ntEp) + "," + std::to_string(r.mDa) + "," +
                                    std::to_string(r.balEp) + "," + toHex(r.idSam) + "," +
                                    std::to_string(r.ntSam) + "," + std::to_string(r.balSam) + "," +
                                    std::to_string(r.sind) + "," + std::to_string(r.alg)};
       }},
      {"checkIssueCertUL48 of a wrong certificate",
       [](NFC::QJsam& sam) {
         return Outcome{sam.checkIssueCertUL48(kQjTicketKeyNo, kIdCenter, kVkset, kTicketUid, fromHex("2A51"),
                                               fromHex("00000000")),
                        ""};
       }},
      {"initSAMforCardReload",
       [](NFC::QJsam& sam) {
         Bytes out = kUntouched;
         return bytesOutcome(
             sam.initSAMforCardReload(kQjCardKeyNo, Bytes(8, 0x42), kDivInput, kIdCenter, kVkset, 9, out),
             out);
       }},
      {"debitSAMforCardReload with a wrong card answer",
       [](NFC::QJsam& sam) {
         Bytes out = kUntouched;
         return bytesOutcome(
             sam.debitSAMforCardReload(kIdCenter, kVkset, 9, kDivInput, fromHex("00000001"),
                                       fromHex("00000064"), Bytes(16, 0), fromHex("C00100000A"), out),
             out);
       }},
  };
}

TEST_F(RemoteSams, EveryQjOperationGivesWhatTheLocalSamGives) {
  const auto device = serve("twin/qj");
  LocalTwins twins;
  RFID::QJMqttAdapter remote(s_client, "twin/qj", LocalTwins::announcement(twins.qj));
  for (const auto& [name, run] : qjCases()) {
    SCOPED_TRACE(name);
    const Outcome local = run(*twins.qj);
    const Outcome got = run(remote);
    if (local.status == 0)
      EXPECT_EQ(got, local);
    else
      EXPECT_EQ(got.status, static_cast<uint32_t>(RFID::QJMqttHandler::qjSAMtoRFIDerror(local.status)));
  }
}

TEST_F(RemoteSams, QjHostExchangesNeedTheSamsOwnDeviceAndSendNothing) {
  LocalTwins twins;
  RFID::QJMqttAdapter remote(s_client, "nobody/qj", LocalTwins::announcement(twins.qj));
  MosquittoSubscriber requests(*s_broker, {"nobody/qj/sam/command/request/+"});
  NFC::QJsam::SAMinitData init;
  NFC::QJsam::SAMinitReloadData reload;
  NFC::QJsam::SAMreloadResp reloaded;
  NFC::QJsam::SAMinfo info;
  Bytes out;
  EXPECT_EQ(remote.initializeSAM(3, init), kWrongData);
  EXPECT_EQ(remote.initReloadSAM(true, 1, reload), kWrongData);
  EXPECT_EQ(remote.reloadSAM(true, 1, {}, reloaded), kWrongData);
  EXPECT_EQ(remote.addUpdateKeySet(true, false, 1, Bytes(8, 0), 1, 1, 1, 1, 1, Bytes(16, 0), out),
            kWrongData);
  EXPECT_EQ(
      remote.updateParameter(Bytes(8, 0), 1, {1}, Bytes(65, 0), Bytes(8, 0), Bytes(4, 0), Bytes(4, 0), out),
      kWrongData);
  EXPECT_EQ(remote.updateIssuer(Bytes(8, 0), 1, Bytes(4, 0), out), kWrongData);
  EXPECT_EQ(remote.onlineAuth(Bytes(8, 0), Bytes(8, 0), Bytes(4, 0), out), kWrongData);
  EXPECT_EQ(remote.getHostSN(out), kWrongData);
  EXPECT_EQ(remote.selectFile(info), kWrongData);
  EXPECT_EQ(remote.decipherData(Bytes(8, 0), out, 8), kWrongData);
  EXPECT_EQ(remote.encipherData(Bytes(8, 0), out, 0), kWrongData);
  EXPECT_EQ(remote.generateIssuerCert(1, 2, 3, Bytes(8, 0), out), kWrongData);
  EXPECT_FALSE(remote.setDefaultPPS());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(requests.lines().empty());
}

// ---- Cards through a remote SAM ----

constexpr uint32_t kAid = 0x00A1B2;
constexpr uint8_t kCardKeyNo = 1, kFile = 1;

// A DESFire card of the generation with one application whose key 1 is the key the remote
// SAM holds (EV2: diversified with the card's UID) and a file that key 1 reads and writes,
// plain on EV1, MACed on EV2.
template <typename Tag>
std::shared_ptr<Tag> cardWithApplication(const std::shared_ptr<Sim::Driver>& driver,
                                         Sim::DesfireCard::Generation generation, size_t size) {
  const bool ev2 = generation == Sim::DesfireCard::Generation::Ev2;
  auto card = std::make_shared<Sim::DesfireCard>(generation);
  driver->placeCard(card);
  int type = 0;
  Bytes uid, ats;
  driver->searchTag(type, uid, ats, 0);
  auto tag = std::make_shared<Tag>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
  tag->createApplication(kAid, {1, 1, 1, 1, 0}, {3});
  tag->selectApplication(kAid);
  tag->createDataFile(kFile, ev2 ? NFC::DESFire::MACed : NFC::DESFire::Plain, 0x1111, size);
  Sim::Json state = card->saveState();
  for (auto& [aid, app] : state["applications"].items()) {
    app["keySettings2"] = static_cast<uint8_t>(ev2 ? 0x83 : 0x03);
    app["keys"][kCardKeyNo]["value"] = Sim::toHex(
        ev2 ? Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, ev2CardMasterKey(), uid)
            : ev1CardKey());
  }
  card->loadState(state);
  tag->selectApplication(kAid);
  return tag;
}

TEST_F(RemoteSams, DesfireCardsAuthenticateThroughARemoteSam) {
  const auto device = serve("cards/rfid");
  LocalTwins twins;
  auto remote =
      std::make_shared<RFID::MqttAdapter>(s_client, "cards/rfid", LocalTwins::announcement(twins.av3));
  const Bytes content = fromHex("000102030405060708090A0B0C0D0E0F");
  auto driver = std::make_shared<Sim::Driver>(0);
  {
    SCOPED_TRACE("EV1, native authentication");
    auto tag = cardWithApplication<NFC::DESFire>(driver, Sim::DesfireCard::Generation::Ev1, content.size());
    tag->assignMifareSAM(remote);
    ASSERT_EQ(tag->authenticate(kCardKeyNo, kEv1CardEntry, 0x00, false, 0), 0);
    ASSERT_EQ(tag->writeData(kFile, 0, content, false, false, {}), 0);
    Bytes back;
    ASSERT_EQ(tag->readData(kFile, 0, content.size(), back, false), 0);
    EXPECT_EQ(back, content);
  }
  {
    SCOPED_TRACE("EV2, first authentication with the offline key");
    auto tag =
        cardWithApplication<NFC::DESFireEV2>(driver, Sim::DesfireCard::Generation::Ev2, content.size());
    tag->assignMifareSAM(remote);
    ASSERT_EQ(tag->authenticateEV2First(kCardKeyNo, kEv2CardEntry, remote), 0);
    ASSERT_EQ(tag->writeData(kFile, 0, content, false, true, {}), 0);
    Bytes back;
    ASSERT_EQ(tag->readData(kFile, 0, content.size(), back, false), 0);
    EXPECT_EQ(back, content);
  }
}

// ---- Replies that are no answer ----

// The id of a request line "topic payload".
std::string idOf(const std::string& line) {
  const auto end = line.find(' ');
  return line.substr(line.rfind('/', end) + 1, end - line.rfind('/', end) - 1);
}

TEST_F(RemoteSams, RepliesThatAreNoAnswerNeverCountAsOne) {
  json entry = {{"slot", 0}};
  RFID::MqttAdapter remote(s_client, "inject/rfid", entry);
  MosquittoSubscriber requests(*s_broker, {"inject/rfid/sam/command/request/+"});
  struct Case {
    const char* name;
    std::string reply;
    uint32_t status;
  };
  const Case cases[] = {
      {"completed without data", R"({"completed":true})", kWrongData},
      {"data of the wrong type", R"({"completed":true,"data":5})", kWrongData},
      {"odd hex", R"({"completed":true,"data":"ABC"})", kWrongData},
      {"not JSON", "<html>", kNoReply},
      {"completed not a boolean", R"({"completed":"true","data":"00"})", kNoReply},
      {"failure without a code", R"({"completed":false,"error":{"what":"x"}})", kNoReply},
      {"failure claiming success", R"({"completed":false,"error":{"code":0}})", kNoReply},
      {"failure", R"({"completed":false,"error":{"code":304,"what":"x"}})", kSamRefused},
  };
  size_t sent = 0;
  TestSupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes mac = kUntouched;
    auto call = std::async(std::launch::async, [&] { return remote.generateMAC(Bytes(8, 1), mac, 8); });
    ASSERT_TRUE(requests.waitForLines(++sent, 5s));
    const std::string id = idOf(requests.lines().back());
    // A reply to another id, and a late one, come first: neither is taken.
    TestSupport::mosquittoPublish(
        *s_broker, "inject/rfid/sam/command/response/" + std::string(id == "10000" ? "10001" : "10000"),
        R"({"completed":true,"data":"0102030405060708"})");
    TestSupport::mosquittoPublish(*s_broker, "inject/rfid/sam/command/response/" + id, c.reply);
    EXPECT_EQ(call.get(), c.status);
    EXPECT_EQ(mac, kUntouched);
    // A duplicate of the answer after the call ended reaches nobody.
    TestSupport::mosquittoPublish(*s_broker, "inject/rfid/sam/command/response/" + id,
                                  R"({"completed":true,"data":"0102030405060708"})");
  }
  // The next call takes only its own answer.
  Bytes mac = kUntouched;
  auto call = std::async(std::launch::async, [&] { return remote.generateMAC(Bytes(8, 1), mac, 8); });
  ASSERT_TRUE(requests.waitForLines(++sent, 5s));
  TestSupport::mosquittoPublish(*s_broker,
                                "inject/rfid/sam/command/response/" + idOf(requests.lines().back()),
                                R"({"completed":true,"data":"a1b2c3d4e5f60718"})");
  EXPECT_EQ(call.get(), 0u);
  EXPECT_EQ(mac, fromHex("A1B2C3D4E5F60718"));
  const std::string logged = log.text();
  EXPECT_NE(logged.find("generateMac: Malformed answer from the SAM's server inject/rfid."),
            std::string::npos);
  EXPECT_NE(logged.find("with unexpected id"), std::string::npos);
  EXPECT_NE(
      logged.find("generateMac: Malformed answer from the SAM's server inject/rfid: its data has not the "
                  "form the operation expects."),
      std::string::npos);
}

// A reply is outside input: bounded before it is read, and byte strings only of a length the
// SAM could have answered with.
TEST_F(RemoteSams, RepliesOfLengthsNoSamGivesAreRefused) {
  json entry = {{"slot", 0}};
  RFID::MqttAdapter mifare(s_client, "lengths/rfid", entry);
  RFID::QJMqttAdapter qj(s_client, "lengths/rfid", entry);
  MosquittoSubscriber requests(*s_broker, {"lengths/rfid/sam/command/request/+"});
  const auto hexReply = [](size_t bytes) {
    return R"({"completed":true,"data":")" + std::string(2 * bytes, 'A') + R"("})";
  };
  // The SAM took the first part, whatever its answer: a proxy of its own, whose next command
  // would end that authentication first.
  const auto challenge = [&](Bytes& out) {
    return RFID::MqttAdapter(s_client, "lengths/rfid", entry)
        .authenticatePICCPart1(1, 0, Bytes(16, 2), {}, out, 0);
  };
  struct Case {
    const char* name;
    std::function<uint32_t(Bytes& out)> run;
    std::string reply;
    uint32_t status;
  };
  const Bytes data(16, 1);
  const std::vector<Case> cases = {
      {"MAC longer than asked for", [&](Bytes& out) { return mifare.generateMAC(data, out, 8); }, hexReply(9),
       kWrongData},
      {"MAC of the length asked for", [&](Bytes& out) { return mifare.generateMAC(data, out, 8); },
       hexReply(8), 0},
      {"MAC longer than a CMAC", [&](Bytes& out) { return mifare.generateMAC(data, out, 0); }, hexReply(17),
       kWrongData},
      {"card challenge too short", challenge, hexReply(8), kWrongData},
      {"card challenge too long", challenge, hexReply(64), kWrongData},
      {"plain text longer than its cryptogram",
       [&](Bytes& out) { return mifare.decipherOfflineDataRaw(Bytes(16, 3), out); }, hexReply(32),
       kWrongData},
      {"ChangeKey cryptogram of a kilobyte",
       [&](Bytes& out) { return mifare.changeKeyPICC(0, 0, false, 1, 0, 2, 0, {}, out); }, hexReply(1024),
       kWrongData},
      {"QJ MAC of four bytes", [&](Bytes& out) { return qj.generateMAC(data, out); }, hexReply(4),
       kWrongData},
      {"QJ ticket plain text of 13 bytes",
       [&](Bytes& out) { return qj.decryptTpassData(1, 2, 3, Bytes(7, 4), Bytes(2, 5), Bytes(16, 6), out); },
       hexReply(13), kWrongData},
      {"QJ card challenge not twice the card's",
       [&](Bytes& out) { return qj.authenticatePICCPart1(1, Bytes(8, 7), Bytes(8, 8), 1, 1, out); },
       hexReply(8), kWrongData},
      {"QJ purse signature with a 9-byte purse id",
       [&](Bytes& out) {
         NFC::QJsam::SindResponse sind;
         const uint32_t status = qj.getSind({}, sind);
         if (status == 0) out = sind.idEp;
         return status;
       },
       R"({"completed":true,"data":{"alg":1,"balEp":1,"balSam":1,"idCenter":1,"idEp":"000000000000000000",)"
       R"("idSam":"0000000000000000","mDa":1,"ntEp":1,"ntSam":1,"sind":1,"trt":1,"vkset":1}})",
       kWrongData},
      {"reply beyond any SAM command reply", [&](Bytes& out) { return mifare.generateMAC(data, out, 8); },
       R"({"completed":true,"data":"AAAAAAAAAAAAAAAA","pad":")" + std::string(70000, 'x') + R"("})",
       kNoReply},
      {"reply nested beyond any", [&](Bytes& out) { return mifare.generateMAC(data, out, 8); },
       R"({"completed":true,"data":"AAAAAAAAAAAAAAAA","deep":)" + std::string(50000, '[') +
           std::string(50000, ']') + "}",
       kNoReply},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = kUntouched;
    auto call = std::async(std::launch::async, [&] { return c.run(out); });
    ASSERT_TRUE(requests.waitForLines(++sent, 5s));
    TestSupport::mosquittoPublish(
        *s_broker, "lengths/rfid/sam/command/response/" + idOf(requests.lines().back()), c.reply);
    EXPECT_EQ(call.get(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(out, kUntouched);
    }
  }
}

TEST_F(RemoteSams, NoResponderEndsAfterTheTimeLimit) {
  RFID::MqttAdapter remote(s_client, "silent/rfid", {{"slot", 0}});
  Bytes mac = kUntouched;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(remote.generateMAC(Bytes(8, 1), mac, 8), kNoReply);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(mac, kUntouched);
}

TEST_F(RemoteSams, TheResponseTopicStaysSubscribedWhileAProxyOfTheDeviceLives) {
  const std::string filter = "shared/rfid/sam/command/response/+";
  auto mifare = std::make_unique<RFID::MqttAdapter>(s_client, "shared/rfid", json{{"slot", 0}});
  auto qj = std::make_unique<RFID::QJMqttAdapter>(s_client, "shared/rfid", json{{"slot", 1}});
  EXPECT_EQ(s_client->expectedTopics().count(filter), 1u);
  mifare.reset();
  EXPECT_EQ(s_client->expectedTopics().count(filter), 1u);
  qj.reset();
  EXPECT_EQ(s_client->expectedTopics().count(filter), 0u);
  mifare = std::make_unique<RFID::MqttAdapter>(s_client, "shared/rfid", json{{"slot", 0}});
  EXPECT_EQ(s_client->expectedTopics().count(filter), 1u);
}

// On the MQTT library's thread a call could never see its reply: it ends at once.
TEST_F(RemoteSams, ACallOnTheMqttLibrarysThreadEndsAtOnce) {
  // Shared with the handler, which a poke still on its way may run after the test.
  struct Probe {
    std::shared_ptr<RFID::MqttAdapter> remote;
    std::promise<std::pair<uint32_t, std::chrono::milliseconds>> outcome;
    std::atomic<bool> answered{false};
  };
  auto probe = std::make_shared<Probe>();
  probe->remote = std::make_shared<RFID::MqttAdapter>(s_client, "onthread/rfid", json{{"slot", 0}});
  ASSERT_TRUE(s_client->subscribeCommand(
      "onthread/poke",
      [probe](const MQTT::Message&) {
        if (probe->answered.exchange(true)) return;  // a second poke
        const auto start = std::chrono::steady_clock::now();
        Bytes mac;
        const uint32_t status = probe->remote->generateMAC(Bytes(8, 1), mac, 8);
        probe->outcome.set_value({status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)});
      },
      false));
  auto result = probe->outcome.get_future();
  for (int i = 0; i < 50 && result.wait_for(100ms) != std::future_status::ready; ++i)
    TestSupport::mosquittoPublish(*s_broker, "onthread/poke", "x");
  s_client->unsubscribeCommand("onthread/poke", false);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  const auto [status, took] = result.get();
  EXPECT_EQ(status, kNoReply);
  EXPECT_LT(took, 500ms);
}

// ---- The SAM's state, and what a failure tells ----

// A serving device whose SAM layer keeps no record of a card authentication between commands
// (the protocol allows it): each command reaches the AV3 model through a new NFC SAM object, so
// only the model knows that an authentication waits for its second part, and it refuses any
// other command meanwhile. Its answer to the next request can be lost.
class ForgetfulServer : public RFID::MqttAdapter {
 public:
  explicit ForgetfulServer(const std::shared_ptr<Sim::Driver>& driver)
      : MqttAdapter(std::make_shared<MQTT::Client>("", "Offline"), "forgetful/rfid",
                    json{{"slot", kAv3Slot}}),
        m_channel(std::make_shared<NFC::ISO7816>(driver, kAv3Slot)) {
    m_channel->powerOn(&m_atr);
    NFC::MifareSAM(m_channel, m_atr).setDefaultPPS();
  }

  std::vector<std::string> received;
  bool loseNextAnswer = false;

 protected:
  std::pair<bool, std::string> exchange(const std::string&, const std::string& payload) override {
    const RFID::SamCommand::Request request = RFID::SamCommand::parseRequest(payload).request;
    received.push_back(request.command);
    json data;
    const RFID::Error error = RFID::MqttHandler(std::make_shared<NFC::MifareSAM>(m_channel, m_atr))
                                  .command(0, request.command, request.args, data);
    if (std::exchange(loseNextAnswer, false)) return {false, ""};
    return {true, RFID::SamCommand::compact(RFID::SamCommand::reply(error, data))};
  }

 private:
  std::shared_ptr<NFC::ISO7816> m_channel;
  Bytes m_atr;
};

// A card authentication broken off after its first part (the card's part failed, or the
// answer was lost) is ended before the SAM's next command, as a local SAM ends it: only the
// card's authentication, so the serving SAM stays host-authenticated for its other users. A
// first part the SAM refused started nothing and leaves nothing to end.
TEST(RemoteSamState, ACardAuthenticationBrokenOffIsEndedBeforeTheSamsNextCommand) {
  struct Case {
    const char* name;
    std::function<uint32_t(ForgetfulServer&)> firstPart;
    uint32_t firstStatus;
    std::vector<std::string> received;
  };
  const auto firstPart = [](uint8_t keyNo) {
    return [keyNo](ForgetfulServer& remote) {
      Bytes token;
      return remote.authenticatePICCPart1(keyNo, 0x00, Bytes(8, 0x42), {}, token, 0);
    };
  };
  const Case cases[] = {
      {"the card's part failed",
       firstPart(kEv1CardEntry),
       0,
       {"authenticatePICCPart1", "killAuthentication", "getKeyEntry"}},
      {"the first part's answer lost",
       [&](ForgetfulServer& remote) {
         remote.loseNextAnswer = true;
         return firstPart(kEv1CardEntry)(remote);
       },
       kNoReply,
       {"authenticatePICCPart1", "killAuthentication", "getKeyEntry"}},
      {"the first part refused", firstPart(0x7F), kSamRefused, {"authenticatePICCPart1", "getKeyEntry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = std::make_shared<Sim::Driver>(kSlots);
    driver->open("sim", 0, nullptr);
    const ServingSams models = servingSams();
    insert(*driver, models);
    ForgetfulServer remote(driver);
    ASSERT_EQ(c.firstPart(remote), c.firstStatus);
    NFC::MifareSAM::KeyEntry entry;
    EXPECT_EQ(remote.getKeyEntry(kOfflineEntry, entry), 0u);
    EXPECT_EQ(entry.verA, kOfflineVersion);
    EXPECT_EQ(remote.received, c.received);
    for (const std::string& header : SamTest::headers(*models.av3))
      EXPECT_NE(header, "80CA0000") << "the host's authentication was ended too";
  }
}

// A proxy whose serving device answers every request with the text given, or not at all.
template <typename Proxy>
class Scripted : public Proxy {
 public:
  explicit Scripted(const std::string& topic, const json& info = json{{"slot", 0}})
      : Proxy(std::make_shared<MQTT::Client>("", "Offline"), topic, info) {}
  std::optional<std::string> answer;
  std::vector<std::string> sent;

 protected:
  std::pair<bool, std::string> exchange(const std::string&, const std::string& payload) override {
    sent.push_back(payload);
    if (!answer) return {false, ""};
    return {true, *answer};
  }
};

// A failed operation keeps its status, and the text of that status names the cause: the
// serving device gone, no answer in time, an answer that is no reply or whose data has the
// wrong form, or the serving device's refusal with its own text (escaped, as any text from
// another device). The text of another status stays the status's own.
TEST(RemoteSamFailures, TheTextOfAFailureNamesItsCause) {
  const std::string refused =
      R"({"completed":false,"error":{"code":304,"command":"sam/command","samMetadata":null,)"
      R"("what":"(6982) Security status not satisfied."}})";
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool retired;
    uint32_t status;
    std::string cause;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, false, kNoReply,
       "No answer from the SAM's server dev/rfid within 2000 ms."},
      {"no reply", "<html>", false, kNoReply, "Malformed answer from the SAM's server dev/rfid."},
      {"data of the wrong form", R"({"completed":true,"data":5})", false, kWrongData,
       "Malformed answer from the SAM's server dev/rfid: its data has not the form the operation expects."},
      {"refused", refused, false, kSamRefused,
       "Refused by the SAM's server dev/rfid: (6982) Security status not satisfied."},
      {"refused with a line break", R"({"completed":false,"error":{"code":306,"what":"bad\nline"}})", false,
       kBadArgument, "Refused by the SAM's server dev/rfid: bad\\nline"},
      {"gone", "{}", true, kNoReply, "The SAM's server dev/rfid is gone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted<RFID::MqttAdapter> mifare("dev/rfid");
    Scripted<RFID::QJMqttAdapter> qj("dev/rfid");
    mifare.answer = qj.answer = c.answer;
    if (c.retired) {
      mifare.retire();
      qj.retire();
    }
    NFC::MifareSAM::KUCEntry counter;
    ASSERT_EQ(mifare.getKUCEntry(3, counter), c.status);
    EXPECT_EQ(mifare.errorText(c.status), NFC::MifareSAM::errorToStr(c.status) + " " + c.cause);
    EXPECT_EQ(mifare.errorText(0x6982), NFC::MifareSAM::errorToStr(0x6982));
    Bytes mac;
    ASSERT_EQ(qj.generateMAC(Bytes(8, 1), mac), c.status);
    EXPECT_EQ(qj.errorText(c.status), NFC::QJsam::errorToStr(c.status) + " " + c.cause);
  }
}

// The proxies of one server share its health record. Calls are counted from the server's last
// answer, and each one that goes unanswered is reported; an unanswered SAM command is
// remembered until a SAM command is answered, whatever the pings do (a server may answer them
// while its SAM commands hang). A probe is a SAM command that changes nothing, in each family.
TEST(RemoteSamFailures, TheServersHealthCountsWhatItLeavesUnanswered) {
  int reported = 0;
  auto health = std::make_shared<RFID::SamServerHealth>([&] { ++reported; });
  Scripted<RFID::MqttAdapter> mifare("dev/rfid");
  Scripted<RFID::QJMqttAdapter> qj("dev/rfid");
  mifare.joinServer(health);
  qj.joinServer(health);
  EXPECT_FALSE(health->heardFrom());
  NFC::MifareSAM::KUCEntry counter;
  EXPECT_EQ(mifare.getKUCEntry(3, counter), kNoReply);
  EXPECT_FALSE(qj.ping());
  EXPECT_EQ(health->unansweredInARow(), 2u);
  EXPECT_TRUE(health->commandsUnanswered());
  EXPECT_EQ(reported, 2);
  // A ping answered (a refusal counts) ends the count, not the unanswered SAM command.
  qj.answer = R"({"completed":false,"error":{"code":305}})";
  EXPECT_TRUE(qj.ping());
  EXPECT_EQ(health->unansweredInARow(), 0u);
  EXPECT_TRUE(health->heardFrom());
  EXPECT_TRUE(health->commandsUnanswered());
  EXPECT_TRUE(health->silent());
  EXPECT_FALSE(mifare.probe());
  EXPECT_EQ(reported, 3);
  mifare.answer = R"({"completed":true,"data":null})";
  EXPECT_TRUE(mifare.probe());
  EXPECT_FALSE(health->commandsUnanswered());
  EXPECT_FALSE(health->silent());
  EXPECT_EQ(reported, 3);
  EXPECT_EQ(mifare.sent, (std::vector<std::string>{
                             R"({"args":{"refNoKUC":3},"channel":0,"command":"getKUCEntry","slot":0})",
                             R"({"args":{"keyNo":0},"channel":0,"command":"getKeyEntry","slot":0})",
                             R"({"args":{"keyNo":0},"channel":0,"command":"getKeyEntry","slot":0})"}));
  qj.answer = std::nullopt;
  EXPECT_FALSE(qj.probe());
  EXPECT_EQ(qj.sent.back(), R"({"args":null,"channel":0,"command":"getIssuerKeyVersion","slot":0})");
  // A status message as it comes shows the server alive, not its SAM commands answered.
  health->spoke();
  EXPECT_EQ(health->unansweredInARow(), 0u);
  EXPECT_TRUE(health->commandsUnanswered());
}

// Key reads and queries of what the SAM holds are answered by a SAM that may still leave card
// operations unanswered: only a card operation answered in time shows that the server serves
// cards. Its unanswered card operations are counted until then, whatever else it answers, and
// a retired server is doubted likewise.
TEST(RemoteSamFailures, OnlyACardOperationAnsweredInTimeShowsThatTheServerServesCards) {
  auto health = std::make_shared<RFID::SamServerHealth>();
  Scripted<RFID::MqttAdapter> mifare("dev/rfid");
  Scripted<RFID::QJMqttAdapter> qj("dev/rfid");
  mifare.joinServer(health);
  qj.joinServer(health);
  EXPECT_TRUE(health->servesCards());
  Bytes mac;
  for (unsigned unanswered = 1; unanswered <= 2; ++unanswered) {
    mifare.answer = qj.answer = std::nullopt;
    EXPECT_EQ(qj.generateMAC(Bytes(8, 1), mac), kNoReply);
    EXPECT_EQ(health->cardOperationsUnanswered(), unanswered);
    // Everything else answered: pings, the probe, key reads and queries, a refusal among them.
    mifare.answer = R"({"completed":true,"data":null})";
    qj.answer = R"({"completed":false,"error":{"code":304}})";
    EXPECT_TRUE(qj.ping());
    EXPECT_TRUE(mifare.probe());
    EXPECT_TRUE(qj.probe());
    NFC::MifareSAM::KUCEntry counter;
    EXPECT_EQ(mifare.getKUCEntry(3, counter), kWrongData);
    NFC::QJsam::SAMbalanceData balance;
    EXPECT_EQ(qj.getSAMbalance(balance), kSamRefused);
    EXPECT_FALSE(health->silent());
    EXPECT_FALSE(health->servesCards());
    EXPECT_EQ(health->cardOperationsUnanswered(), unanswered);
  }
  // A card operation answered in time, a refusal too.
  EXPECT_EQ(qj.generateMAC(Bytes(8, 1), mac), kSamRefused);
  EXPECT_TRUE(health->servesCards());
  EXPECT_EQ(health->cardOperationsUnanswered(), 0u);
  EXPECT_EQ(health->cardOperationsLeftUnanswered(), 2u);
  // A retirement judges what was left unanswered: it counts no more, the doubt stays until a
  // card operation is served.
  qj.answer = std::nullopt;
  EXPECT_EQ(qj.generateMAC(Bytes(8, 1), mac), kNoReply);
  EXPECT_EQ(health->cardOperationsUnanswered(), 1u);
  // A card operation whose request the server refuses before its SAM is asked shows nothing of
  // the SAM.
  mifare.answer = R"({"completed":false,"error":{"code":306}})";
  EXPECT_EQ(mifare.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 306u);
  EXPECT_EQ(health->cardOperationsUnanswered(), 1u);
  EXPECT_FALSE(health->servesCards());
  EXPECT_TRUE(health->commandsUnanswered());
  mifare.answer = R"({"completed":true,"data":null})";
  health->retired();
  EXPECT_EQ(health->cardOperationsUnanswered(), 0u);
  EXPECT_EQ(health->unansweredInARow(), 0u);
  EXPECT_TRUE(health->commandsUnanswered());
  EXPECT_FALSE(health->servesCards());
  EXPECT_EQ(mifare.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 0u);
  EXPECT_TRUE(health->servesCards());
  EXPECT_FALSE(health->silent());
}

// A server's SAM replies do not tell whether it serves cards (a SAM that holds other key values
// serves every step the card then refuses): card operations refused, refusals of the request
// itself, a malformed answer, in any order with served ones, leave it serving cards with no
// failure marked. Each is a card operation asked of it, whatever the answer; pings and reads
// are not. Only one it leaves unanswered is one left unanswered.
TEST(RemoteSamFailures, ASamsRepliesAloneNeverMakeAServerFailCards) {
  const std::string served = R"({"completed":true,"data":null})";
  const std::string refused = R"({"completed":false,"error":{"code":304,"what":"(6985) locked"}})";
  auto health = std::make_shared<RFID::SamServerHealth>();
  Scripted<RFID::MqttAdapter> mifare("dev/rfid");
  mifare.joinServer(health);
  const std::vector<std::string> answers = {served,
                                            refused,
                                            refused,
                                            R"({"completed":false,"error":{"code":306}})",
                                            R"({"completed":false,"error":{"code":-1}})",
                                            "<html>",
                                            served,
                                            refused};
  for (const std::string& answer : answers) {
    mifare.answer = answer;
    mifare.activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
  }
  EXPECT_EQ(health->cardOperationsAsked(), answers.size());
  EXPECT_EQ(health->cardOperationsLeftUnanswered(), 0u);
  EXPECT_TRUE(health->servesCards());
  EXPECT_FALSE(health->silent());
  EXPECT_EQ(health->lastFailure(), 0u);
  EXPECT_TRUE(mifare.ping());
  EXPECT_TRUE(mifare.probe());
  NFC::MifareSAM::KUCEntry counter;
  EXPECT_EQ(mifare.getKUCEntry(3, counter), kSamRefused);
  EXPECT_EQ(health->cardOperationsAsked(), answers.size());
  mifare.answer = std::nullopt;
  EXPECT_EQ(mifare.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kNoReply);
  EXPECT_EQ(health->cardOperationsAsked(), answers.size() + 1);
  EXPECT_EQ(health->cardOperationsLeftUnanswered(), 1u);
}

// The card manager tells the outcome of each card operation through the SAMs of servers; each
// server is judged by its own recent ones, whichever cards they were on. The newest that says
// something decides: a completion that it serves, a failure that it fails cards, unless the
// card has failed on every server listed when the verdict is asked (then the failure is the
// card's). An operation through a server that left a card operation unanswered, and one that
// asked no server's SAM, tell nothing.
TEST(CardOutcomes, EachServerIsJudgedByItsOwnRecentCardOperationsAcrossCards) {
  enum Outcome { Completed, Failed, Unanswered };
  // An operation on the card through the server (-1: no server's SAM asked).
  struct Step {
    const char* card;
    int server;
    Outcome outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The servers listed when the verdicts are asked, and the card they are asked for.
    std::vector<int> listed;
    const char* card;
    // What each listed server's operations show: 'S' serves, 'F' fails cards, '-' nothing.
    std::string shows;
    // The listed servers on which that card failed last.
    std::set<int> failedTheCard;
  };
  const std::vector<int> all = {0, 1, 2};
  const Case cases[] = {
      {"failed on one, the card not tried elsewhere", {{"C", 0, Failed}}, all, "D", "F--", {}},
      {"many cards each once",
       {{"C1", 0, Failed}, {"C2", 1, Completed}, {"C3", 1, Completed}, {"C4", 2, Completed}},
       all,
       "C5",
       "FSS",
       {}},
      {"failed on every server", {{"C", 0, Failed}, {"C", 1, Failed}, {"C", 2, Failed}}, all, "C", "---", {0, 1, 2}},
      {"failed on every server, then a new card fails on one",
       {{"B", 0, Failed}, {"B", 1, Failed}, {"B", 2, Failed}, {"C", 0, Failed}},
       all,
       "D",
       "F--",
       {}},
      {"a card failing on every server leaves what the servers showed before",
       {{"C1", 0, Failed}, {"C2", 1, Completed}, {"B", 0, Failed}, {"B", 1, Failed}, {"B", 2, Failed}},
       all,
       "D",
       "FS-",
       {}},
      {"failed on one, then on the one that served it",
       {{"C1", 1, Completed}, {"C", 0, Failed}, {"C", 1, Failed}},
       {0, 1},
       "C",
       "-S",
       {0, 1}},
      {"failed again, and completed", {{"C", 0, Failed}, {"C", 1, Failed}, {"C", 1, Completed}}, {0, 1}, "C", "FS", {0}},
      {"failed on the only server listed", {{"C", 0, Failed}, {"C", 0, Failed}}, {0}, "C", "-", {0}},
      {"failed on the only server listed, another listed again",
       {{"C", 0, Failed}, {"C", 0, Failed}},
       {0, 1},
       "C",
       "F-",
       {0}},
      {"left unanswered on one, failed on the other",
       {{"C", 1, Unanswered}, {"C", 0, Failed}},
       {0, 1},
       "C",
       "F-",
       {0}},
      {"completed through it since", {{"C", 0, Failed}, {"D", 0, Completed}}, all, "C", "S--", {0}},
      {"no server's SAM asked", {{"C", -1, Failed}, {"C", 1, Completed}}, all, "C", "-S-", {}},
  };
  const std::string answered = R"({"completed":true,"data":null})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RFID::CardOutcomes::Servers servers;
    std::vector<std::shared_ptr<Scripted<RFID::MqttAdapter>>> sams;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(std::make_shared<RFID::SamServerHealth>());
      sams.push_back(std::make_shared<Scripted<RFID::MqttAdapter>>("dev" + std::to_string(i) + "/rfid"));
      sams.back()->joinServer(servers.back());
    }
    RFID::CardOutcomes outcomes;
    for (const Step& step : c.steps) {
      const auto operation = RFID::CardOutcomes::starts(step.card, servers);
      if (step.server >= 0) {
        auto& sam = *sams[static_cast<size_t>(step.server)];
        sam.answer = step.outcome == Unanswered ? std::nullopt : std::optional(answered);
        sam.activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
      }
      outcomes.ended(operation, step.outcome == Completed);
    }
    RFID::CardOutcomes::Servers listed;
    for (const int i : c.listed) listed.push_back(servers[static_cast<size_t>(i)]);
    std::string shows;
    std::set<int> failedTheCard;
    for (const int i : c.listed) {
      const auto verdict = outcomes.verdict(*servers[static_cast<size_t>(i)], c.card, listed);
      using Shows = RFID::CardOutcomes::Verdict::Shows;
      shows += verdict.shows == Shows::Serves ? 'S' : verdict.shows == Shows::FailsCards ? 'F' : '-';
      if (verdict.failedTheCard) failedTheCard.insert(i);
    }
    EXPECT_EQ(shows, c.shows);
    EXPECT_EQ(failedTheCard, c.failedTheCard);
  }
}

// A server's outcomes are kept for its recent cards only: one whose card operations completed
// long ago and that has failed many cards since, each on every server, shows nothing any more;
// a card failed again and again takes one place.
TEST(CardOutcomes, OnlyTheRecentCardsOfAServerAreKept) {
  const std::string answered = R"({"completed":true,"data":null})";
  RFID::CardOutcomes::Servers servers;
  std::vector<std::shared_ptr<Scripted<RFID::MqttAdapter>>> sams;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_shared<RFID::SamServerHealth>());
    sams.push_back(std::make_shared<Scripted<RFID::MqttAdapter>>("dev" + std::to_string(i) + "/rfid"));
    sams.back()->joinServer(servers.back());
    sams.back()->answer = answered;
  }
  RFID::CardOutcomes outcomes;
  const auto operate = [&](const std::string& card, size_t server, bool completed) {
    const auto operation = RFID::CardOutcomes::starts(card, servers);
    sams[server]->activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
    outcomes.ended(operation, completed);
  };
  using Shows = RFID::CardOutcomes::Verdict::Shows;
  operate("GOOD", 0, true);
  for (size_t i = 0; i + 1 < RFID::CardOutcomes::KeptCards; ++i) {
    operate("BAD" + std::to_string(i), 0, false);
    operate("BAD" + std::to_string(i), 1, false);
  }
  EXPECT_EQ(outcomes.verdict(*servers[0], "NEXT", servers).shows, Shows::Serves);
  operate("LAST", 0, false);
  operate("LAST", 1, false);
  EXPECT_EQ(outcomes.verdict(*servers[0], "NEXT", servers).shows, Shows::Nothing);
  // Repeated, a card's failure takes one place.
  operate("GOOD", 0, true);
  for (int i = 0; i < 40; ++i) operate("LAST", 0, false);
  EXPECT_EQ(outcomes.verdict(*servers[0], "NEXT", servers).shows, Shows::Serves);
}

// Every call left unanswered is a failure, numbered across the servers of the process: the one
// that failed last has the highest number. Served and refused operations, answers to pings and
// reads and late answers leave it; a late answer takes nothing back of what the server left
// unanswered.
TEST(RemoteSamFailures, TheLastFailureOfEachServerIsNumberedAcrossServers) {
  auto first = std::make_shared<RFID::SamServerHealth>();
  auto second = std::make_shared<RFID::SamServerHealth>();
  Scripted<RFID::MqttAdapter> one("one/rfid");
  Scripted<RFID::MqttAdapter> other("other/rfid");
  one.joinServer(first);
  other.joinServer(second);
  EXPECT_EQ(one.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kNoReply);
  other.answer = R"({"completed":false,"error":{"code":304}})";
  EXPECT_EQ(other.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kSamRefused);
  EXPECT_EQ(second->lastFailure(), 0u);
  other.answer = std::nullopt;
  EXPECT_FALSE(other.ping());
  EXPECT_GT(first->lastFailure(), 0u);
  EXPECT_GT(second->lastFailure(), first->lastFailure());
  const uint64_t before = first->lastFailure();
  first->answeredLate();
  EXPECT_EQ(first->unansweredInARow(), 1u);
  EXPECT_TRUE(first->silent());
  one.answer = R"({"completed":true,"data":null})";
  EXPECT_EQ(one.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 0u);
  EXPECT_EQ(first->lastFailure(), before);
  one.answer = std::nullopt;
  EXPECT_FALSE(one.ping());
  EXPECT_GT(first->lastFailure(), second->lastFailure());
}

// A SAM manager whose SAMs are those of scripted servers, one SAM each.
class RemoteSamRanking : public testing::Test {
 protected:
  RemoteSamRanking()
      : manager(std::make_shared<NFC::Reader>(std::make_shared<Sim::Driver>(0)), config, optionsIn(dir),
                std::make_shared<RFID::SAMStatusFile>((dir.path() / "statuses").string())) {}

  static RFID::SAMManager::Options optionsIn(const TestSupport::TempDir& dir) {
    RFID::SAMManager::Options options;
    options.keyCacheFile = (dir.path() / "ks.dat").string();
    return options;
  }
  // A server whose SAM has the number given, with what it answered card operations before.
  void addServer(const std::string& name, int number,
                 const std::vector<std::optional<std::string>>& cardOperations = {}, bool answersItsCheck = false) {
    auto proxy = std::make_shared<Scripted<RFID::MqttAdapter>>(
        name + "/rfid", json{{"slot", number}, {"uid", "0A"}, {"template", "T"}});
    for (const auto& answer : cardOperations) {
      proxy->answer = answer;
      proxy->activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
    }
    if (answersItsCheck) {
      proxy->answer = served;
      EXPECT_TRUE(proxy->probe());
    }
    manager.addSAM(std::make_shared<RFID::SAM>(proxy));
    names[number] = name;
    proxies[name] = proxy;
  }
  // A card operation on the card through the server's SAM, served there, that completed at the
  // card or failed.
  void operate(const std::string& card, const std::string& server, bool completed) {
    const auto operation = manager.cardOperationStarts(card);
    proxies.at(server)->answer = served;
    proxies.at(server)->activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
    manager.cardOperationEnded(operation, completed);
  }
  // A request on the card made through each server in turn (each attempt served by its SAM),
  // the last completing it at the card or all failing.
  void request(const std::string& card, const std::vector<std::string>& through, bool completed) {
    std::vector<RFID::CardOutcomes::Operation> attempts;
    for (const auto& server : through) {
      attempts.push_back(manager.cardOperationStarts(card));
      proxies.at(server)->answer = served;
      proxies.at(server)->activateOfflineKey(kOfflineEntry, kOfflineVersion, {});
      attempts.back().close();
    }
    manager.cardRequestEnded(attempts, completed);
  }
  // The servers in the order card readers get their SAMs for the card.
  std::vector<std::string> orderFor(const std::string& card) {
    std::vector<std::string> order;
    for (const auto& sam : manager.samsForCards(card)) order.push_back(names.at(sam->info().slot));
    return order;
  }
  // A read of the card through the first SAM card readers get, completing only through `serves`.
  bool read(const std::string& card, const std::string& serves) {
    const std::string server = orderFor(card).front();
    operate(card, server, server == serves);
    return server == serves;
  }

  const std::string served = R"({"completed":true,"data":null})";
  const std::string refused = R"({"completed":false,"error":{"code":304}})";
  TestSupport::TempDir dir;
  RFID::Config config;
  RFID::SAMManager manager;
  std::map<int, std::string> names;
  std::map<std::string, std::shared_ptr<Scripted<RFID::MqttAdapter>>> proxies;
};

// Card readers get the SAMs of servers whose card operations complete first, then of servers
// whose SAMs answered (whatever they refused) but whose card operations show nothing yet, as of
// one that has just come back, even with a lower number; then of servers not yet heard from,
// then of servers that answer again after leaving a card operation unanswered, then of servers
// whose card operations fail (on another card than the one at hand too), last of servers silent
// now. Among the failed and the silent ones the one that failed most recently goes last, except
// that a server on which the card at hand failed goes after those on which it did not.
TEST_F(RemoteSamRanking, CardReadersGetTheSamsOfServersThatServeFirstAndOfTheOneThatHasJustHungLast) {
  addServer("hungFirst", 11, {std::nullopt});
  addServer("hungLast", 10, {std::nullopt});
  addServer("failsCards", 12);
  addServer("answersAgain", 13, {std::nullopt}, true);
  addServer("unheard", 14);
  addServer("serving", 18, {served});
  addServer("failedOneCard", 16);
  addServer("refusing", 17, {refused, refused});
  operate("C1", "failsCards", false);
  operate("C1", "serving", true);
  operate("C2", "failedOneCard", false);
  EXPECT_EQ(orderFor("C3"),
            (std::vector<std::string>{"serving", "refusing", "unheard", "answersAgain", "failsCards",
                                      "failedOneCard", "hungFirst", "hungLast"}));
  EXPECT_EQ(orderFor("C1"),
            (std::vector<std::string>{"serving", "refusing", "unheard", "answersAgain", "failedOneCard",
                                      "failsCards", "hungFirst", "hungLast"}));
}

// The server that serves beside two whose SAMs hold other key values (each has failed cards)
// fails one card once: taken away mid-read, or a bad card read once. Among the servers that fail
// cards it goes ahead of those that completed none, so of the many different cards then read
// once each, one more fails at most.
TEST_F(RemoteSamRanking, OneFailureOfTheServerThatServesCostsTheCardsAfterItOneReadAtMost) {
  addServer("otherKeys", 10);
  addServer("otherKeysToo", 11);
  addServer("serving", 12);
  // The first card fails through each server with other key values before it completes.
  EXPECT_EQ((std::vector<bool>{read("C0", "serving"), read("C0", "serving"), read("C0", "serving")}),
            (std::vector<bool>{false, false, true}));
  for (const char* card : {"C1", "C2", "C3"}) EXPECT_TRUE(read(card, "serving")) << card;
  operate("taken away", "serving", false);
  EXPECT_EQ(orderFor("C4"), (std::vector<std::string>{"serving", "otherKeys", "otherKeysToo"}));
  size_t failures = 0;
  for (int card = 4; card < 24; ++card) failures += read("C" + std::to_string(card), "serving") ? 0 : 1;
  EXPECT_LE(failures, 1u);
}

// Requests made again through the next server: one that failed through every server (a bad card)
// judges none, however many come; one that completed judges the servers it failed through
// before as failing cards and the one that completed it as serving. Among the servers that fail
// cards, none of whose kept cards completed, the one that failed most recently goes last,
// whatever their numbers.
TEST_F(RemoteSamRanking, OnlyARequestThatCompletedJudgesAndTheServerThatFailedLastGoesLast) {
  using Order = std::vector<std::string>;
  addServer("otherKeys", 10);
  addServer("otherKeysToo", 11);
  addServer("serving", 12);
  request("bad", {"otherKeys", "otherKeysToo", "serving"}, false);
  EXPECT_EQ(orderFor("C0"), (Order{"otherKeys", "otherKeysToo", "serving"}));
  request("C0", {"otherKeys", "otherKeysToo", "serving"}, true);
  EXPECT_EQ(orderFor("C1"), (Order{"serving", "otherKeys", "otherKeysToo"}));
  for (size_t i = 0; i < RFID::CardOutcomes::KeptCards + 1; ++i)
    request("bad" + std::to_string(i), orderFor("bad" + std::to_string(i)), false);
  EXPECT_EQ(orderFor("C1"), (Order{"serving", "otherKeys", "otherKeysToo"}));
  // otherKeys fails a card after otherKeysToo did.
  request("C1", {"otherKeys", "serving"}, true);
  EXPECT_EQ(orderFor("C2"), (Order{"serving", "otherKeysToo", "otherKeys"}));
  request("C2", {"otherKeysToo", "serving"}, true);
  EXPECT_EQ(orderFor("C3"), (Order{"serving", "otherKeys", "otherKeysToo"}));
}

// Retired while it waits for its answer, a call ends at once, saying that its server is gone.
TEST_F(RemoteSams, ACallUnderWayWhenItsSamIsRetiredEndsAtOnce) {
  MosquittoSubscriber requests(*s_broker, {"hung/rfid/sam/command/request/+"});
  RFID::MqttAdapter remote(s_client, "hung/rfid", {{"slot", 0}});
  auto call = std::async(std::launch::async, [&] {
    NFC::MifareSAM::KeyEntry entry;
    return remote.getKeyEntry(kOfflineEntry, entry);
  });
  ASSERT_TRUE(requests.waitForLines(1, 5s));
  // Still waiting for its answer (2 s) when the SAM goes: it ends well before that wait would.
  ASSERT_EQ(call.wait_for(0ms), std::future_status::timeout);
  const auto retired = std::chrono::steady_clock::now();
  remote.retire();
  EXPECT_EQ(call.get(), kNoReply);
  EXPECT_LT(std::chrono::steady_clock::now() - retired, 1000ms);
  EXPECT_EQ(remote.errorText(kNoReply), "(6f00) No precise diagnosis. The SAM's server hung/rfid is gone.");
  EXPECT_EQ(remote.health().unansweredInARow(), 0u);
}

// A card operation that its server's leaving ended while it waited, or that found the server
// gone, went through that server (the card manager makes it again through the next one): it is
// asked of it and left unanswered, which judges nothing of its cards, and no silence of it. A key
// read is no card operation.
TEST_F(RemoteSams, ACardOperationMeetingItsServerGoneWentThroughIt) {
  MosquittoSubscriber requests(*s_broker, {"leaving/rfid/sam/command/request/+"});
  RFID::MqttAdapter remote(s_client, "leaving/rfid", {{"slot", 0}});
  auto call = std::async(std::launch::async,
                         [&] { return remote.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}); });
  ASSERT_TRUE(requests.waitForLines(1, 5s));
  ASSERT_EQ(call.wait_for(0ms), std::future_status::timeout);
  remote.retire();
  EXPECT_EQ(call.get(), kNoReply);
  const RFID::SamServerHealth& health = remote.health();
  EXPECT_EQ(health.cardOperationsAsked(), 1u);
  EXPECT_EQ(health.cardOperationsLeftUnanswered(), 1u);
  EXPECT_EQ(remote.activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), kNoReply);
  EXPECT_EQ(health.cardOperationsAsked(), 2u);
  EXPECT_EQ(health.cardOperationsLeftUnanswered(), 2u);
  NFC::MifareSAM::KeyEntry entry;
  EXPECT_EQ(remote.getKeyEntry(kOfflineEntry, entry), kNoReply);
  EXPECT_EQ(health.cardOperationsAsked(), 2u);
  EXPECT_EQ(health.unansweredInARow(), 0u);
  EXPECT_FALSE(health.silent());
  EXPECT_TRUE(health.servesCards());
}

// ---- The wire ----

TEST_F(RemoteSams, RequestsAreCompactInByteOrderWithUpperCaseHexAndNothingLogsTheirValues) {
  const auto device = serve("wire/rfid");
  LocalTwins twins;
  RFID::MqttAdapter remote(s_client, "wire/rfid", LocalTwins::announcement(twins.av3));
  remote.setLogicalChannel(2);
  MosquittoSubscriber wire(*s_broker, {"wire/rfid/sam/command/#"});
  TestSupport::LogCapture log;
  ASSERT_EQ(remote.activateOfflineKey(kOfflineEntry, kOfflineVersion, fromHex("a1b2c3d4e5f60718")), 0u);
  // Its answer came after the subscription the proxy made when it was built.
  std::atomic<int> subscriptions{0};
  const int counting = s_client->subscribed.connect([&](const std::string&) { ++subscriptions; });
  Bytes mac;
  ASSERT_EQ(remote.generateMAC(fromHex("0a0b0c0d0e0f1011"), mac, 8), 0u);
  ASSERT_TRUE(wire.waitForLines(4, 5s));
  s_client->subscribed.disconnect(counting);
  // A call is one request and one reply: the response topic stays subscribed.
  EXPECT_EQ(subscriptions, 0);
  const auto lines = wire.lines();
  EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1),
            R"({"args":{"divinput":"A1B2C3D4E5F60718","key":{"position":24,"version":3}},"channel":2,)"
            R"("command":"activateOfflineKey","slot":0})");
  EXPECT_EQ(lines[2].substr(lines[2].find(' ') + 1),
            R"({"args":{"data":"0A0B0C0D0E0F1011","size":8},"channel":2,"command":"generateMac","slot":0})");
  // No hex value of a request or a reply reaches this device's log.
  const std::string logged = log.text();
  std::set<std::string> values;
  const std::regex hex("[0-9A-F]{16,}");
  for (const auto& line : lines)
    for (auto it = std::sregex_iterator(line.begin(), line.end(), hex); it != std::sregex_iterator(); ++it)
      values.insert(it->str());
  ASSERT_FALSE(values.empty());
  for (const auto& value : values) EXPECT_EQ(logged.find(value), std::string::npos) << value;
}

}  // namespace RemoteSamProxies_test
}  // namespace
