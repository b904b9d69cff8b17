// ctest-labels: mqtt
// Every MQTT command and request that changes something, on its success path, against the
// running program, mosquitto and tessan-readersim: each checked by what the reader, the SAM,
// the card or the run folder hold afterwards, not only by the answer.
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fstream>

#include "tests/e2e/ServiceRig.h"

namespace {
namespace mqtt_commands_test {

using E2E::ServiceRig;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string Uid = "04522C926B1D80";

// The reader's LEDs (hex) from its control line's "ok leds HH beeps N".
std::string ledsOf(const std::string& signals) {
  const auto at = signals.find("leds ");
  return at == std::string::npos ? signals : signals.substr(at + 5, 2);
}

class MqttCommands : public ServiceRig {};

TEST_F(MqttCommands, EnableStartsTheSearchAndDisableEndsIt) {
  start(makerCard());
  ASSERT_TRUE(waitForState(1));
  EXPECT_EQ(request("card/read", "before", nullptr)["error"]["code"], 102);
  command("enable", {{"autoread", false}, {"usageLogs", 0}});
  EXPECT_EQ(take("card/found"), (json{{"type", 256}, {"uid", Uid}}));
  ASSERT_TRUE(waitForState(3));
  // Automatic reading was asked off: the card is found, not read.
  EXPECT_TRUE(take("card/autoread", 1s).is_null());
  const json read = request("card/read", "on", json{{"usageLogs", 0}});
  EXPECT_EQ(read["completed"], true) << read;
  EXPECT_FALSE(read["data"]["data"].contains("usageLog")) << read;

  command("disable", nullptr);
  ASSERT_TRUE(waitForState(1));
  EXPECT_EQ(request("card/read", "off", nullptr)["error"]["code"], 102);
  // The request forms answer with null data.
  EXPECT_EQ(request("enable", "1", json{{"autoread", true}}), (json{{"completed", true}, {"data", nullptr}}));
  EXPECT_FALSE(take("card/autoread").is_null());
  EXPECT_EQ(request("disable", "2", nullptr), (json{{"completed", true}, {"data", nullptr}}));
  EXPECT_TRUE(waitForState(1));
}

// The reader's red LED is bit 0 and its green LED bit 1 (the TWN4's REDLED and GREENLED).
TEST_F(MqttCommands, LedSetLightsTheReadersLeds) {
  start(makerCard());
  ASSERT_TRUE(waitForState(1));
  command("led/set", {{"red", true}, {"green", true}});
  EXPECT_TRUE(TestSupport::eventually([&] { return ledsOf(reader->command("signals")) == "03"; }, 10s))
      << reader->command("signals");
  EXPECT_EQ(request("led/set", "1", json{{"mask", "0x08"}}), (json{{"completed", true}, {"data", nullptr}}));
  EXPECT_EQ(ledsOf(reader->command("signals")), "01");
  EXPECT_EQ(request("led/set", "2", json{{"mask", "00"}}), (json{{"completed", true}, {"data", nullptr}}));
  EXPECT_EQ(ledsOf(reader->command("signals")), "00");
}

// The SAM's enabled flag goes to the status file in the run folder (beside the configuration)
// and is announced.
TEST_F(MqttCommands, SamDisableAndEnableKeepTheFlagInTheStatusFile) {
  start(makerCard());
  ASSERT_FALSE(take("sam/found").is_null());
  ASSERT_TRUE(waitForState(1));
  const auto statusFile = run.path() / "SAMstatuses";
  command("sam/disable", {{"slot", 0}});
  const json disabled = take("sam/changed");
  EXPECT_EQ(disabled["slot"], 0);
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(TestSupport::readFile(statusFile).substr(0, 2), "01");
  EXPECT_EQ(request("status/get", "1", nullptr)["data"]["device"]["sams"][0]["enabled"], false);
  command("sam/enable", {{"slot", 0}});
  EXPECT_EQ(take("sam/changed")["enabled"], true);
  EXPECT_EQ(TestSupport::readFile(statusFile).substr(0, 2), "11");
  EXPECT_FALSE(std::filesystem::exists(AppTest::programPath().parent_path() / "SAMstatuses") &&
               std::filesystem::last_write_time(AppTest::programPath().parent_path() / "SAMstatuses") >
                   std::filesystem::last_write_time(run.path() / "tessan.conf"))
      << "the status file went to the program's folder";
}

// AES-128 CMAC with a zero IV, as a MIFARE SAM MACs offline data; its first `length` bytes.
std::vector<uint8_t> cmacAes128(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                size_t length) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                               OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(16);
  size_t written = 0;
  const bool ok = EVP_MAC_init(context, key.data(), key.size(), params) &&
                  EVP_MAC_update(context, data.data(), data.size()) &&
                  EVP_MAC_final(context, out.data(), &written, out.size());
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  if (!ok || written != 16) throw std::runtime_error("CMAC failed");
  out.resize(length);
  return out;
}

// The maker's SAM with one more entry: an AES-128 offline crypto key, key A as version 0 and
// key B as version 6.
json samWithOfflineKey(int entry, const std::string& keyA, const std::string& keyB) {
  json sam = json::parse(TestSupport::readFile(E2E::example("mifare-sam-maker.json")));
  json& key = sam["keys"]["entries"][entry];
  key["keys"] = keyA + keyB + std::string(32, '0');
  key["versions"] = "000600";
  key["set"] = 4 << 3;  // AES-128
  key["extSet"] = 4;    // offline crypto
  return sam;
}

TEST_F(MqttCommands, SamCommandsReachTheSamWithTheirArgumentsMapped) {
  // Key A and the data are those of the published AES-128 CMAC example of one block.
  const json& vector = TestSupport::vectors().at("aes128_cmac");
  const std::string keyA = vector.at("key");
  const std::string data = vector.at("cases").at(1).at("message");
  const std::string publishedMac = vector.at("cases").at(1).at("mac");
  const std::string keyB = "000102030405060708090A0B0C0D0E0F";
  Setup setup = makerCard();
  setup.sams = {samWithOfflineKey(0x20, keyA, keyB)};
  start(setup);
  ASSERT_FALSE(take("sam/found").is_null());
  ASSERT_TRUE(waitForState(1));

  const json entry =
      request("sam/command", "1", json{{"slot", 0}, {"command", "getKeyEntry"}, {"args", {{"keyNo", 0x20}}}});
  ASSERT_EQ(entry["completed"], true) << entry;
  EXPECT_EQ(entry["data"]["keyNo"], 0x20);
  EXPECT_EQ(entry["data"]["vb"], 6);
  // SET as sent, first byte high: the key type (4, AES-128) in bits 3-5 of that byte.
  EXPECT_EQ(entry["data"]["SET"], 4 << 11);
  EXPECT_EQ(entry["data"]["extSET"], 4);

  const auto bytes = TestSupport::fromHex(data);
  // "keyRefPos", "keyRefVer" and "macTruncate" become the key reference and the MAC size.
  const json versionSix =
      request("sam/generateMac", "2",
              json{{"slot", 0}, {"keyRefPos", 0x20}, {"keyRefVer", 6}, {"macTruncate", 4}, {"data", data}});
  ASSERT_EQ(versionSix["completed"], true) << versionSix;
  EXPECT_EQ(versionSix["data"], TestSupport::toHex(cmacAes128(TestSupport::fromHex(keyB), bytes, 4)));
  // No "keyRefVer": version 0; no "macTruncate": the SAM's full 8 bytes.
  const json versionZero =
      request("sam/generateMac", "3", json{{"slot", 0}, {"keyRefPos", 0x20}, {"data", data}});
  ASSERT_EQ(versionZero["completed"], true) << versionZero;
  EXPECT_EQ(versionZero["data"], TestSupport::toHex(cmacAes128(TestSupport::fromHex(keyA), bytes, 8)));
  EXPECT_EQ(versionZero["data"], publishedMac.substr(0, 16));
  // Without "keyRefPos" the arguments pass as given.
  const json raw =
      request("sam/generateMac", "4",
              json{{"slot", 0},
                   {"keyRefVer", 9},
                   {"args", {{"key", {{"position", 0x20}, {"version", 6}}}, {"size", 4}, {"data", data}}}});
  EXPECT_EQ(raw["data"], versionSix["data"]) << raw;
}

// A PXW card created over a blank DESFire card: pre-personalisation leaves the card master key
// at its default, otherwise the configured master key goes on the card. The command form reads
// "prePerso" over "prePersoCard"; the request form reads only "prePersoCard".
TEST_F(MqttCommands, CardCreateTakesPrePersoFromTheRightMember) {
  const std::string masterKey = "404142434445464748494A4B4C4D4E4F";
  Setup setup;
  setup.cards = {json::parse(TestSupport::readFile(E2E::example("desfire-ev1.json")))};
  setup.sams = makerCard().sams;
  setup.extra = {{"keys", {{"pxwMasterKey", masterKey}}}};
  start(setup);
  ASSERT_TRUE(waitForState(1));
  command("enable", json::object());
  ASSERT_FALSE(take("card/found").is_null());
  const std::string defaultKey = savedCard(0)["picc"]["keys"][0]["value"];

  command("card/create", {{"template", "PXW"}, {"prePersoCard", true}, {"prePerso", false}});
  const json created = take("card/created");
  EXPECT_EQ(created["template"], "PXW") << created;
  EXPECT_EQ(created["uid"], Uid);
  EXPECT_EQ(savedCard(0)["picc"]["keys"][0]["value"], masterKey);

  const json again =
      request("card/create", "1", json{{"template", "PXW"}, {"prePersoCard", true}, {"prePerso", false}});
  EXPECT_EQ(again["completed"], true) << again;
  EXPECT_EQ(savedCard(0)["picc"]["keys"][0]["value"], defaultKey);
}

}  // namespace mqtt_commands_test
}  // namespace
