// The MIFARE SAM command handler against the MIFARE SAM model behind Sim::Driver: every
// command of its table with good, missing and bad arguments, MACs made by one command and
// checked by another, a card key change whose cryptogram the DESFire card model takes, and
// the rule that no request value reaches the log.

#include "Korvel/SAM/MqttHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "Korvel/SAM/SamCommandProtocol.h"
#include "NFC/Protocols/DESFire.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {
namespace MqttHandler_test {

using NFC::Bytes;
using nlohmann::json;
using RFID::MqttHandler;
using TestSupport::fromHex;
using TestSupport::toHex;

const Bytes kHostKey = fromHex("000102030405060708090A0B0C0D0E0F");
const Bytes kUnlockKey = fromHex("8182838485868788898A8B8C8D8E8F90");
const Bytes kOfflineKey = fromHex("C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0");
constexpr uint8_t kHostEntry = 0, kUnlockEntry = 2, kOfflineEntry = 10, kOfflineVersion = 5, kPiccEntry = 20;

// An AV3 with a host key, an unlock key, an offline key and a card key in slot 0, the
// product's MifareSAM over it, the host authenticated and the offline key active, as a
// serving device would have it between two commands.
class MifareSamCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    m_model = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    m_model->personalise(
        {{kHostEntry,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, kHostKey, {0, 1, 2})},
         {kUnlockEntry,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, kUnlockKey, {0, 0, 0},
                                     Sim::SamKeyEntry::SetLockUnlockKey)},
         {kOfflineEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                                    kOfflineKey, {kOfflineVersion, 6, 7})},
         {kPiccEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc,
                                                 Bytes(16, 0x55), {0, 0, 0})}},
        "TEST");
    m_driver->insertSam(0, m_model, m_model->atr());
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, 0);
    Bytes atr;
    ASSERT_TRUE(channel->powerOn(&atr));
    m_sam = std::make_shared<NFC::MifareSAM>(channel, atr);
    ASSERT_EQ(m_sam->authenticateHost(kHostKey, kHostEntry, 0), 0u);
    ASSERT_EQ(m_sam->activateOfflineKey(kOfflineEntry, kOfflineVersion, {}), 0u);
    m_model->journal().clear();
  }

  RFID::Error run(const std::string& command, const json& args, json& data) {
    return MqttHandler(m_sam, m_macDirectory.path().string()).command(0, command, args, data);
  }
  RFID::Error run(const std::string& command, const json& args) {
    json data;
    return run(command, args, data);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<Sim::MifareSam> m_model;
  std::shared_ptr<NFC::MifareSAM> m_sam;
  TestSupport::TempDir m_macDirectory;
};

const json kOfflineKeyRef = json{{"position", kOfflineEntry}, {"version", kOfflineVersion}};

// Each command of the table with good, missing and bad arguments. A refused argument (306)
// sends nothing to the SAM; a SAM refusal is 304 with the SAM's text; the reply data stays
// null on every failure.
TEST_F(MifareSamCommands, EveryCommandWithGoodMissingAndBadArguments) {
  struct Case {
    std::string command;
    json args;
    RFID::Error::Code code;
  };
  const json unlockKey = {{"data", toHex(kUnlockKey)}, {"position", kUnlockEntry}, {"version", 0}};
  const json cardKey = {{"position", kPiccEntry}, {"version", 0}};
  const std::string cipher16 = std::string(32, 'A');
  const json changeKey = {{"keyCompMethod", 0},      {"desKeyNum", 1}, {"isMasterKey", false},
                          {"keyNumCur", kPiccEntry}, {"keyVerCur", 0}, {"keyNumNew", kPiccEntry},
                          {"keyVerNew", 0},          {"divInput", ""}};
  auto with = [](json args, const std::string& name, const json& value) {
    args[name] = value;
    return args;
  };
  auto without = [](json args, const std::string& name) {
    args.erase(name);
    return args;
  };
  const Case cases[] = {
      // unlock: a key object that carries its value.
      {"unlock", {{"key", unlockKey}}, 0},
      {"unlock", {{"key", with(unlockKey, "data", toHex(kHostKey))}}, 304},
      {"unlock", {{"key", without(unlockKey, "data")}}, 306},
      {"unlock", {{"key", with(unlockKey, "data", "ABC")}}, 306},
      {"unlock", {{"key", with(unlockKey, "position", -1)}}, 306},
      {"unlock", {{"key", nullptr}}, 306},
      {"unlock", json::object(), 306},
      // getKeyEntry
      {"getKeyEntry", {{"keyNo", kOfflineEntry}}, 0},
      {"getKeyEntry", {{"keyNo", 200}}, 304},
      {"getKeyEntry", {{"keyNo", 256}}, 306},
      {"getKeyEntry", {{"keyNo", -1}}, 306},
      {"getKeyEntry", {{"keyNo", "10"}}, 306},
      {"getKeyEntry", {{"keyNo", 10.5}}, 306},
      // A whole number is taken in whatever form the JSON gives it (a host holding it as a
      // double): 200.0 reaches the SAM as 200, which it refuses, as it refuses 200.
      {"getKeyEntry", {{"keyNo", static_cast<double>(kOfflineEntry)}}, 0},
      {"getKeyEntry", {{"keyNo", 200.0}}, 304},
      {"getKeyEntry", {{"keyNo", 2.56e2}}, 306},
      {"getKeyEntry", {{"keyNo", nullptr}}, 306},
      {"getKeyEntry", json::object(), 306},
      // getKUCEntry: "refNoKUC" overrides "keyNo"; -1 is no reference.
      {"getKUCEntry", {{"keyNo", 3}, {"refNoKUC", 5}}, 0},
      {"getKUCEntry", {{"keyNo", 3}, {"refNoKUC", nullptr}}, 0},
      {"getKUCEntry", {{"keyNo", -1}}, 306},
      {"getKUCEntry", {{"keyNo", 3}, {"refNoKUC", -1}}, 306},
      {"getKUCEntry", {{"refNoKUC", 16}}, 306},
      {"getKUCEntry", {{"keyNo", 19}}, 306},
      {"getKUCEntry", json::object(), 306},
      // changeKUCEntry
      {"changeKUCEntry", {{"refNoKUC", 3}, {"crypto", "E80300000000"}}, 0},
      {"changeKUCEntry", {{"keyNo", 3}, {"crypto", "e80300000000"}}, 0},
      {"changeKUCEntry", {{"refNoKUC", 3}, {"crypto", "E8030000000"}}, 306},
      {"changeKUCEntry", {{"refNoKUC", 3}, {"limit", 1}, {"keyNoCKUC", 0}, {"keyVCKUC", 0}}, 306},
      {"changeKUCEntry", {{"refNoKUC", 3}, {"crypto", "E80300000000"}, {"keyNoCKUC", 300}}, 306},
      {"changeKUCEntry", {{"crypto", "E80300000000"}}, 306},
      // authenticatePICCPart1: the key names an entry; "keyVersion" 0 when absent.
      {"authenticatePICCPart1", {{"key", cardKey}, {"authmode", 0}, {"rndB", cipher16}}, 0},
      {"authenticatePICCPart1",
       {{"key", cardKey}, {"authmode", 0}, {"rndB", cipher16}, {"keyVersion", 9}},
       304},
      {"authenticatePICCPart1", {{"key", cardKey}, {"authmode", 0}, {"rndB", 12}}, 306},
      {"authenticatePICCPart1", {{"key", cardKey}, {"authmode", 0}}, 306},
      {"authenticatePICCPart1", {{"key", cardKey}, {"rndB", cipher16}}, 306},
      {"authenticatePICCPart1",
       {{"key", cardKey}, {"authmode", 0}, {"rndB", cipher16}, {"divinput", nullptr}},
       306},
      {"authenticatePICCPart1", {{"key", {{"version", 0}}}, {"authmode", 0}, {"rndB", cipher16}}, 306},
      // authenticatePICCPart2: nothing begun, so the SAM refuses a well-formed one.
      {"authenticatePICCPart2", {{"encRndAI", cipher16}}, 304},
      {"authenticatePICCPart2", {{"encRndAI", "XY"}}, 306},
      {"authenticatePICCPart2", json::object(), 306},
      // activateOfflineKey: "divinput" present as null is of the wrong type.
      {"activateOfflineKey", {{"key", kOfflineKeyRef}}, 0},
      {"activateOfflineKey", {{"key", with(kOfflineKeyRef, "version", 9)}}, 304},
      {"activateOfflineKey", {{"key", kOfflineKeyRef}, {"divinput", nullptr}}, 306},
      {"activateOfflineKey", {{"key", without(kOfflineKeyRef, "version")}}, 306},
      {"activateOfflineKey", {{"key", with(kOfflineKeyRef, "version", 256)}}, 306},
      // generateMac: "size" null counts as absent; no data bytes at all is 306.
      {"generateMac", {{"data", "0011"}}, 0},
      {"generateMac", {{"data", "0011"}, {"size", nullptr}, {"key", kOfflineKeyRef}}, 0},
      {"generateMac", {{"data", "0011"}, {"key", with(kOfflineKeyRef, "version", 9)}}, 304},
      {"generateMac", {{"data", ""}}, 306},
      {"generateMac", {{"data", "001"}}, 306},
      {"generateMac", {{"data", "0011"}, {"size", 17}}, 306},
      {"generateMac", {{"data", "0011"}, {"size", -1}}, 306},
      {"generateMac", {{"data", "0011"}, {"size", 8.0}, {"key", with(kOfflineKeyRef, "version", static_cast<double>(kOfflineVersion))}}, 0},
      {"generateMac", {{"data", "0011"}, {"size", 8.5}}, 306},
      {"generateMac", {{"filename", "missing.bin"}}, 306},
      {"generateMac", {{"filename", "../secret"}, {"data", "00"}}, 306},
      {"generateMac", {{"filename", "/etc/passwd"}}, 306},
      {"generateMac", {{"filename", ".."}}, 306},
      {"generateMac", {{"filename", 7}}, 306},
      // verifyMac: "mac" required even with data; the data may be empty.
      {"verifyMac", {{"data", "0011"}, {"mac", "0000000000000000"}}, 304},
      {"verifyMac", {{"data", "0011"}}, 306},
      {"verifyMac", {{"data", "0011"}, {"mac", "ABC"}}, 306},
      {"verifyMac", {{"mac", "0000000000000000"}, {"filename", "missing.bin"}}, 304},
      // encipherData / decipherData: no card session, so the SAM refuses good ones.
      {"encipherData", {{"plain", "0011"}, {"offset", nullptr}}, 306},
      {"encipherData", {{"plain", "0011"}, {"offset", 256}}, 306},
      {"encipherData", json::object(), 306},
      {"decipherData", {{"cipher", cipher16}}, 306},
      {"decipherData", {{"cipher", cipher16}, {"plainSize", 17}}, 306},
      {"decipherData", {{"cipher", cipher16}, {"plainSize", -1}}, 306},
      // The offline key is active.
      {"encipherOfflineData", {{"plain", "00112233"}}, 0},
      {"encipherOfflineData", {{"plain", "0011223"}}, 306},
      {"encipherOfflineData", {{"plain", nullptr}}, 306},
      {"decipherOfflineData", {{"cipher", cipher16}}, 0},
      {"decipherOfflineData", {{"cipher", "Z0"}}, 306},
      // The raw decipherment keeps every byte; the key MAC takes no file and no key.
      {"decipherOfflineDataRaw", {{"cipher", cipher16}}, 0},
      {"decipherOfflineDataRaw", {{"cipher", "ABC"}}, 306},
      {"decipherOfflineDataRaw", json::object(), 306},
      {"generateKeyMac", {{"data", "0011"}, {"size", 16}}, 0},
      {"generateKeyMac", {{"data", ""}}, 306},
      {"generateKeyMac", {{"data", "0011"}, {"size", 17}}, 306},
      {"generateKeyMac", {{"filename", "missing.bin"}}, 306},
      // changeKeyPICC: every argument required, "isMasterKey" a boolean.
      {"changeKeyPICC", without(changeKey, "divInput"), 306},
      {"changeKeyPICC", with(changeKey, "isMasterKey", 1), 306},
      {"changeKeyPICC", with(changeKey, "keyCompMethod", 256), 306},
      {"changeKeyPICC", with(changeKey, "keyVerNew", -1), 306},
      {"changeKeyPICC", with(changeKey, "divInput", "123"), 306},
      {"changeKeyPICC", without(changeKey, "keyNumCur"), 306},
      // Commands the handler does not serve.
      {"getRandom", nullptr, 305},
      {"lockUnlock", {{"key", unlockKey}}, 305},
      {"", json::object(), 305},
  };
  for (const Case& c : cases) {
    SetUp();
    json data;
    const RFID::Error error = run(c.command, c.args, data);
    EXPECT_EQ(error.code(), c.code) << c.command << " " << c.args.dump();
    if (c.code == 0) continue;
    EXPECT_TRUE(data.is_null()) << c.command << " " << c.args.dump();
    if (c.code == 304) {
      EXPECT_EQ(error.what().rfind('(', 0), 0u) << error.what();  // the SAM's own text
    } else {
      EXPECT_EQ(m_model->journal().size(), 0u) << c.command << " " << c.args.dump();
    }
    EXPECT_TRUE(error.samMetadata().is_null());
  }
}

TEST_F(MifareSamCommands, ArgumentsNullOrNotAnObject) {
  for (const std::string command :
       {"unlock", "getKeyEntry", "getKUCEntry", "changeKUCEntry", "authenticatePICCPart1",
        "authenticatePICCPart2", "activateOfflineKey", "generateMac", "verifyMac", "encipherData",
        "decipherData", "encipherOfflineData", "decipherOfflineData", "changeKeyPICC"})
    for (const json& args : {json(nullptr), json::array({1}), json("keyNo"), json(3)})
      EXPECT_EQ(run(command, args).code(), 306) << command << " " << args.dump();
  EXPECT_EQ(run("getRandom", nullptr).code(), 305);
  EXPECT_EQ(m_model->journal().size(), 0u);
}

TEST_F(MifareSamCommands, RecordReplies) {
  json data;
  ASSERT_FALSE(run("getKeyEntry", {{"keyNo", kOfflineEntry}}, data));
  const auto& stored = m_model->keyStore().entry(kOfflineEntry);
  EXPECT_EQ(data, (json{{"keyNo", kOfflineEntry},
                        {"va", kOfflineVersion},
                        {"vb", 6},
                        {"vc", 7},
                        {"DF_AID", 0},
                        {"DF_KeyNo", 0},
                        {"keyNoCEK", 0},
                        {"keyVCEK", 0},
                        {"refNoKUC", 0xFF},
                        {"SET", int(stored.set & 0xFF) << 8 | stored.set >> 8},
                        {"extSET", int(Sim::SamKeyClass::OfflineCrypto)}}));

  // "refNoKUC" 5 wins over "keyNo" 3; the personalisation left the template name in 12.
  ASSERT_FALSE(run("changeKUCEntry", {{"refNoKUC", 5}, {"crypto", "E80300000000"}}));
  ASSERT_FALSE(run("getKUCEntry", {{"keyNo", 3}, {"refNoKUC", 5}}, data));
  EXPECT_EQ(data, (json{{"refNoKUC", 5}, {"limit", 1000}, {"keyNoCKUC", 0}, {"keyVCKUC", 0}, {"curVal", 0}}));
  ASSERT_FALSE(run("getKUCEntry", {{"keyNo", 12}}, data));
  EXPECT_EQ(data["limit"], 0x54534554);  // "TEST", first character in the low byte
}

TEST_F(MifareSamCommands, FailedKeyActivationStopsTheCounterChange) {
  m_model->keyStore().kuc(3).limit = 77;
  const RFID::Error error =
      run("changeKUCEntry", {{"refNoKUC", 3}, {"crypto", "E80300000000"}, {"keyNoCKUC", kHostEntry}});
  EXPECT_EQ(error.code(), 304);
  EXPECT_EQ(m_model->journal().size(), 1u);  // the activation only
  EXPECT_EQ(m_model->keyStore().kuc(3).limit, 77u);
}

TEST_F(MifareSamCommands, MacMadeByOneCommandVerifiesWithTheOther) {
  const std::string message = "00112233445566778899AABBCCDDEEFF0102";
  json mac;
  ASSERT_FALSE(run("generateMac", {{"data", message}, {"key", kOfflineKeyRef}}, mac));
  ASSERT_TRUE(mac.is_string());
  EXPECT_EQ(
      mac.get<std::string>(),
      toHex(Sim::slice(Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, kOfflineKey, fromHex(message)), 0, 8)));

  EXPECT_FALSE(run("verifyMac", {{"data", message}, {"mac", mac}, {"key", kOfflineKeyRef}}));
  // Lower-case hex reads the same.
  std::string lower = mac.get<std::string>();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(run("verifyMac", {{"data", message}, {"mac", lower}}));

  std::string wrong = mac.get<std::string>();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const RFID::Error refused = run("verifyMac", {{"data", message}, {"mac", wrong}});
  EXPECT_EQ(refused.code(), 304);
  EXPECT_EQ(refused.what().substr(0, 6), "(6982)");

  // A full-block MAC, and the same data read from a file of the MAC data directory; "data"
  // wins over the file.
  TestSupport::writeFile(m_macDirectory.path() / "message.bin", std::string(12, 'x'));
  json fromData, fromFile, both;
  const std::string fileHex = toHex(Bytes(12, 'x'));
  ASSERT_FALSE(run("generateMac", {{"data", fileHex}, {"size", 16}}, fromData));
  EXPECT_EQ(fromData.get<std::string>().size(), 32u);
  ASSERT_FALSE(run("generateMac", {{"filename", "message.bin"}, {"size", 16}}, fromFile));
  EXPECT_EQ(fromFile, fromData);
  ASSERT_FALSE(run("generateMac", {{"filename", "message.bin"}, {"data", message}}, both));
  EXPECT_EQ(both, mac);
  EXPECT_FALSE(run("verifyMac", {{"filename", "message.bin"}, {"mac", fromFile}, {"size", 16}}));
}

// A named file is read only up to what a MAC may cover: one byte more is refused before
// anything reaches the SAM.
TEST_F(MifareSamCommands, AMacDataFileBiggerThanTheLimitIsRefused) {
  const std::size_t limit = 8192;  // an 8 KiB card's memory
  TestSupport::writeFile(m_macDirectory.path() / "whole.bin", std::string(limit, 'x'));
  TestSupport::writeFile(m_macDirectory.path() / "over.bin", std::string(limit + 1, 'x'));
  json mac;
  ASSERT_FALSE(run("generateMac", {{"filename", "whole.bin"}}, mac));
  EXPECT_FALSE(run("verifyMac", {{"filename", "whole.bin"}, {"mac", mac}}));
  m_model->journal().clear();
  EXPECT_EQ(run("generateMac", {{"filename", "over.bin"}}).code(), 306);
  EXPECT_EQ(run("verifyMac", {{"filename", "over.bin"}, {"mac", mac}}).code(), 306);
  EXPECT_EQ(m_model->journal().size(), 0u);
}

TEST_F(MifareSamCommands, OfflineCipherRoundTrip) {
  json cipher, plain;
  ASSERT_FALSE(run("encipherOfflineData", {{"plain", "0102030405"}}, cipher));
  ASSERT_FALSE(run("decipherOfflineData", {{"cipher", cipher}}, plain));
  EXPECT_EQ(plain, "0102030405");
}

// The two commands of EV2 card authentication: the session keys are whole CMACs that never
// reach the trace, and a fixed-length plaintext keeps an ending that looks like padding.
TEST_F(MifareSamCommands, KeyMacAndRawDeciphermentForCardAuthentication) {
  const std::string vector = "5AA500010080" + std::string(52, '7');
  json key;
  TestSupport::LogCapture log;
  ASSERT_FALSE(run("generateKeyMac", {{"data", vector}, {"size", 16}}, key));
  EXPECT_EQ(key, toHex(Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, kOfflineKey, fromHex(vector))));
  EXPECT_EQ(log.text().find(key.get<std::string>().substr(0, 8)), std::string::npos);
  json cipher, raw, unpadded;
  ASSERT_FALSE(run("encipherOfflineData", {{"plain", "0102030405060708090A0B0C0D0E8000"}}, cipher));
  ASSERT_FALSE(run("decipherOfflineDataRaw", {{"cipher", cipher}}, raw));
  ASSERT_FALSE(run("decipherOfflineData", {{"cipher", cipher}}, unpadded));
  EXPECT_EQ(raw, "0102030405060708090A0B0C0D0E8000");
  EXPECT_EQ(unpadded, "0102030405060708090A0B0C0D0E");
}

// A card authentication carried by the two PICC commands, the card's half worked here with
// the models' cipher helpers; then the session enciphers data for the card.
TEST_F(MifareSamCommands, CardAuthenticationThroughBothCommandsThenEncipher) {
  const auto aes = Sim::Crypto::Cipher::Aes128;
  const Bytes cardKey(16, 0x55);
  const Bytes rndB = fromHex("00112233445566778899AABBCCDDEE80");
  const Bytes encRndB = Sim::Crypto::encryptCbc(aes, cardKey, Bytes(16, 0), rndB);

  json token;
  ASSERT_FALSE(
      run("authenticatePICCPart1",
          {{"key", {{"position", kPiccEntry}, {"version", 0}}}, {"authmode", 0}, {"rndB", toHex(encRndB)}},
          token));
  const Bytes tokenBytes = fromHex(token.get<std::string>());
  const Bytes plain = Sim::Crypto::decryptCbc(aes, cardKey, encRndB, tokenBytes);
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(Sim::slice(plain, 16, 16), Sim::rotateLeft(rndB));
  const Bytes rndA = Sim::slice(plain, 0, 16);
  const Bytes cardAnswer =
      Sim::Crypto::encryptCbc(aes, cardKey, Sim::slice(tokenBytes, 16, 16), Sim::rotateLeft(rndA));

  json none = "unchanged";
  ASSERT_FALSE(run("authenticatePICCPart2", {{"encRndAI", toHex(cardAnswer)}}, none));
  EXPECT_TRUE(none.is_null());

  const Bytes sessionKey = Sim::concat(Sim::concat(Sim::slice(rndA, 0, 4), Sim::slice(rndB, 0, 4)),
                                       Sim::concat(Sim::slice(rndA, 12, 4), Sim::slice(rndB, 12, 4)));
  const Bytes data = fromHex("0102030405060708090A");
  json cipher;
  ASSERT_FALSE(run("encipherData", {{"plain", toHex(data)}}, cipher));
  const Bytes deciphered =
      Sim::Crypto::decryptCbc(aes, sessionKey, Bytes(16, 0), fromHex(cipher.get<std::string>()));
  ASSERT_GE(deciphered.size(), data.size() + 4);
  EXPECT_EQ(Sim::slice(deciphered, 0, data.size()), data);
  EXPECT_EQ(Sim::slice(deciphered, data.size(), 4), Sim::Crypto::crc32Desfire(data));
}

// "killAuthentication" ends a card authentication left after its first part, and only the
// card's (P1 01): the host's stays for the SAM's other users. The SAM takes commands again.
TEST_F(MifareSamCommands, KillAuthenticationEndsTheCardsAuthenticationOnly) {
  json token;
  ASSERT_FALSE(run("authenticatePICCPart1",
                   {{"key", {{"position", kPiccEntry}, {"version", 0}}},
                    {"authmode", 0},
                    {"rndB", toHex(Bytes(16, 0x42))}},
                   token));
  m_model->journal().clear();
  EXPECT_EQ(run("killAuthentication", {{"ignored", 1}}).code(), 0);
  ASSERT_EQ(m_model->journal().size(), 1u);
  EXPECT_EQ(toHex(Bytes(m_model->journal().entries()[0].command.begin(),
                        m_model->journal().entries()[0].command.begin() + 4)),
            "80CA0100");
  EXPECT_EQ(run("getKeyEntry", {{"keyNo", kOfflineEntry}}).code(), 0);
}

TEST_F(MifareSamCommands, NoRequestValueReachesTheLog) {
  TestSupport::LogCapture log;
  const std::string wrongKey = "5A5B5C5D5E5F60616263646566676869";
  run("unlock", {{"key", {{"data", wrongKey}, {"position", kUnlockEntry}, {"version", 0}}}});
  run("unlock",
      {{"key", {{"data", "5A5B5C5D5E5F6061626364656667686"}, {"position", kUnlockEntry}, {"version", 0}}}});
  run("generateMac", {{"data", "7A7B7C7D"}, {"size", 99}});
  run("verifyMac", {{"data", "7A7B7C7D"}, {"mac", "7E7F"}});
  run("changeKeyPICC", {{"keyCompMethod", 1234567}});
  run("no\nsuch", {{"plain", "7A7B7C7D"}});
  // A file name carrying a line break would forge a line of its own.
  EXPECT_EQ(run("generateMac", {{"filename", "x\nFORGED line"}}).code(), 306);
  // Key values stay out of every line; the handler's own lines carry no value at all.
  const std::string text = log.text();
  for (const std::string secret : {"5A5B5C", "5a5b5c"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  EXPECT_EQ(text.find("FORGED"), std::string::npos) << text;
  std::string handlerLines;
  for (const std::string& line : log.lines())
    if (line.rfind("[SAMCommand]", 0) == 0) handlerLines += line + "\n";
  for (const std::string secret : {"7A7B7C", "7E7F", "1234567", "such"})
    EXPECT_EQ(handlerLines.find(secret), std::string::npos) << secret << " in\n" << handlerLines;
  // The refusals name the command and the argument.
  EXPECT_NE(text.find("generateMac: invalid or missing argument \"size\""), std::string::npos) << text;
  EXPECT_NE(text.find("changeKeyPICC: invalid or missing argument \"keyCompMethod\""), std::string::npos)
      << text;
}

// A SAM whose operation throws: the command still gets its one answer.
class ThrowingSam : public NFC::MifareSAM {
 public:
  ThrowingSam() : MifareSAM(nullptr, MifareSAM::ExpectedATR_AV3) {}
  ErrorCode getKeyEntry(int, KeyEntry&) override { throw std::runtime_error("key 0011223344"); }
};

TEST(MifareSamCommandFailures, ThrowingOperationIsAnInternalError) {
  TestSupport::LogCapture log;
  json data = "unchanged";
  const RFID::Error error =
      MqttHandler(std::make_shared<ThrowingSam>()).command(0, "getKeyEntry", {{"keyNo", 1}}, data);
  EXPECT_EQ(error.code(), 100);
  EXPECT_EQ(error.what(), "Internal Error");
  EXPECT_EQ(data, "unchanged");
  EXPECT_EQ(log.text().find("0011223344"), std::string::npos);
  EXPECT_NE(log.text().find("getKeyEntry"), std::string::npos);
}

TEST(MifareSamCommandFailures, NoSamAnswersWithoutTouchingOne) {
  TestSupport::LogCapture log;
  MqttHandler handler(nullptr);
  json data;
  EXPECT_EQ(handler.command(0, "getKeyEntry", {{"keyNo", 1}}, data).code(), 301);
  EXPECT_EQ(handler.command(0, "getRandom", nullptr, data).code(), 305);
  EXPECT_TRUE(data.is_null());
  const std::string text = log.text();
  EXPECT_NE(text.find("[SAMCommand] getKeyEntry: no MIFARE SAM in the slot"), std::string::npos) << text;
  EXPECT_EQ(text.find("getRandom: no MIFARE SAM"), std::string::npos) << text;
}

// ---- A card key change: the cryptogram made by "changeKeyPICC" goes to the DESFire model ----

constexpr uint32_t kAid = 0x00A1B2;
constexpr uint8_t kCardEntry = 10;
const Bytes kNewCardKey = fromHex("00112233445566778899AABBCCDDEEFF");

TEST(MifareSamCardKeyChange, CryptogramIsTakenByTheCard) {
  auto driver = std::make_shared<Sim::Driver>(2);
  auto card = std::make_shared<Sim::DesfireCard>(Sim::DesfireCard::Generation::Ev1);
  driver->placeCard(card);
  int type = 0;
  Bytes uid, ats;
  ASSERT_TRUE(driver->searchTag(type, uid, ats, 0));
  auto tag = std::make_shared<NFC::DESFire>(std::make_shared<NFC::ISO14443>(driver), uid, ats);
  ASSERT_EQ(tag->selectApplication(0), 0);
  ASSERT_EQ(tag->createApplication(kAid, NFC::DESFire::KeySettings1{1, 1, 1, 1, 0}, {3}), 0);
  ASSERT_EQ(tag->selectApplication(kAid), 0);

  auto samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  samModel->personalise(
      {{kCardEntry, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc,
                                               Bytes(16, 0), {0, 0, 0})},
       {kCardEntry + 1, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::DesfireNative, Sim::SamKeyClass::Picc,
                                                   kNewCardKey, {0, 0, 0})}},
      "", false);
  driver->insertSam(0, samModel);
  auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
  Bytes atr;
  ASSERT_TRUE(channel->powerOn(&atr));
  auto sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  tag->assignMifareSAM(sam);

  // The application master key authorises the change of key 2 to the SAM's next entry.
  ASSERT_EQ(tag->authenticate(0, kCardEntry, 0x00, false, 0), 0);
  json cryptogram;
  ASSERT_FALSE(MqttHandler(sam).command(0, "changeKeyPICC",
                                        {{"keyCompMethod", 0},
                                         {"desKeyNum", 2},
                                         {"isMasterKey", false},
                                         {"keyNumCur", kCardEntry},
                                         {"keyVerCur", 0},
                                         {"keyNumNew", kCardEntry + 1},
                                         {"keyVerNew", 0},
                                         {"divInput", ""}},
                                        cryptogram));
  const auto bytes = RFID::SamCommand::fromHex(cryptogram);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(tag->changeKeyCrypto(2, *bytes), 0);
  EXPECT_EQ(tag->authenticate(2, kCardEntry + 1, 0x00, false, 0), 0);
  EXPECT_EQ(tag->authenticate(2, kCardEntry, 0x00, false, 0), NFC::DESFire::AuthenticationError);
}

}  // namespace MqttHandler_test
}  // namespace
