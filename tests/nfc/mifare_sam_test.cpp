// MIFARE SAM commands and host authentication: exact frames against a scripted SAM, and whole
// procedures against the MIFARE SAM model behind Sim::Driver.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "NFC/Protocols/MifareSAM.h"
#include "core/Random.h"
#include "sim/driver/Driver.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedSam.h"
#include "tests/support/TestSupport.h"

namespace {
namespace mifare_sam_test {

using NFC::Bytes;
using NFC::MifareSAM;
using TestSupport::fromHex;
using TestSupport::toHex;

// This code comes from the host side and is no status word of the SAM. It is expected where the
// status is acceptable but the answer has a length the command cannot use.
constexpr MifareSAM::ErrorCode kWrongSize = 0xFF02;
// Expected when the last pass of a host authentication ends in 9000 but its cryptogram does not
// prove RndA, be it by content or by length.
constexpr MifareSAM::ErrorCode kRndAMismatch = 0xFF08;

// Counts up from first and wraps after 0xFF, so byte 256 of series(300) is 00 again. Neighbouring
// bytes differ, which makes a frame cut or shifted by one byte show up in a comparison.
Bytes series(size_t length, uint8_t first = 0) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Puts a SAM model into slot 0 of a Sim::Driver and a MifareSAM on that slot.
template <typename SamModel>
struct SlotFixture : testing::Test {
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<SamModel> model;
  std::shared_ptr<MifareSAM> sam;

  // The model has to sit in the slot before powerOn, which reads back the ATR that MifareSAM is
  // built with. The fixture keeps its own pointer to the model so that tests can look into its
  // journal and key store. A second call replaces model and sam, so one test can go through
  // several SAMs.
  void insert(std::shared_ptr<SamModel> samModel, const Bytes& atr) {
    model = std::move(samModel);
    driver->insertSam(0, model, atr);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes read;
    ASSERT_TRUE(channel->powerOn(&read));
    sam = std::make_shared<MifareSAM>(channel, read);
  }
};

// ---------------------------------------------------------------------------------------------
// Tables and helpers that need no SAM.

TEST(MifareSamTexts, ErrorTextsCarryTheCodeInLowerCaseHex) {
  // The code is printed with at least four digits: 0 becomes 0000, while 0x12345 keeps all five.
  // Success, 9000, has no text of its own and gets the unknown one.
  const std::pair<MifareSAM::ErrorCode, std::string> cases[] = {
      {0x6986, "(6986) Command not allowed in current conditions."},
      {0x6A82, "(6a82) Key Version not found."},
      {0x901E,
       "(901e) Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
      {0xFF01, "(ff01) APDU transmit failed or no response received."},
      {0xFF08, "(ff08) SAM authentication failed, received RndA does not match calculated RndA."},
      {0x1234, "(1234) Unknown error code."},
      {0x12345, "(12345) Unknown error code."},
      {0x9000, "(9000) Unknown error code."},
      {0x0, "(0000) Unknown error code."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(MifareSAM::errorToStr(code), text);
}

TEST(MifareSamTexts, KeyClassAndKeyTypeNames) {
  const char* const classes[] = {"Host",          "PICC",          "OfflineChange", "Unknown",
                                 "OfflineCrypto", "OfflineUpload", "OfflinePerso",  "Unknown"};
  const char* const types[] = {"TDEA DESFire4", "TDEA ISO10116", "MIFARE",        "3TDEA ISO10116",
                               "AES128",        "AES192",        "TDEA ISO10116", "Unknown"};
  MifareSAM::KeyEntry entry;
  for (uint8_t i = 0; i < 8; ++i) {
    entry.extSET = static_cast<uint8_t>(0xF8 | i);  // only bits 0-2 count
    // 0xC7FF has bits 11 to 13 clear and all others set, so the type must come from those three
    // bits alone. For i = 4 the value is 0xE7FF, which reads as AES128.
    entry.SET = static_cast<uint16_t>(0xC7FF | (i << 11));
    EXPECT_EQ(entry.keyClass(), classes[i]) << int(i);
    EXPECT_EQ(entry.keyType(), types[i]) << int(i);
  }
}

TEST(MifareSamTexts, ExpectedAnswersToReset) {
  EXPECT_EQ(MifareSAM::ExpectedATR_AV2.size(), 28u);
  EXPECT_EQ(MifareSAM::ExpectedATR_AV2, Sim::MifareSam::AtrAv2);
  EXPECT_EQ(MifareSAM::ExpectedATR_AV3.size(), 28u);
  EXPECT_EQ(MifareSAM::ExpectedATR_AV3, Sim::MifareSam::AtrAv3);
}

// Expected values worked out with the openssl command line (AES-ECB of the derivation blocks,
// AES-192 CMAC of the padded challenge).
TEST(MifareSamHostCrypto, SessionKeyOfAes128KeyIsOneBlockEndingIn91) {
  const Bytes key = series(16);
  const Bytes rnd1 = series(12, 0x10), rnd2 = series(12, 0x20);
  EXPECT_EQ(toHex(MifareSAM::generateSessionKey(key, rnd1, rnd2)), "E702EC4BE8693E0F9C90C872E2514AE6");
}

// The middle eight bytes are the second half of Ea XORed with the first half of Eb: 55 ^ 24 = 71,
// 91 ^ 1B = 8A and so on. The first half of Ea stands before them and the second half of Eb after
// them, 24 bytes in all.
TEST(MifareSamHostCrypto, SessionKeyOfAes192KeyJoinsTwoBlocks) {
  const Bytes key = series(24);
  const Bytes rnd1 = series(12, 0x10), rnd2 = series(12, 0x20);
  // Ea = 12D4105F8C8D3814 55911D7D11142A04, Eb = 241B93D96700670B 6539AD0D3A693803.
  EXPECT_EQ(toHex(MifareSAM::generateSessionKey(key, rnd1, rnd2)),
            "12D4105F8C8D3814718A8EA476144D0F6539AD0D3A693803");
}

// The truncated MAC keeps every second byte of the CMAC, starting with the second: of 99 BA 37 E3
// 57 2B the bytes BA, E3 and 2B remain. Sixteen bytes thus become eight.
TEST(MifareSamHostCrypto, TruncatedMacTakesEveryAesKeyLength) {
  // CMAC 99BA37E3572B2CE6E618CC1752E86750 of Rnd2 and four zero bytes.
  EXPECT_EQ(toHex(MifareSAM::MACt(series(12, 0x20), series(24))), "BAE32BE61817E850");
  EXPECT_EQ(MifareSAM::MACt(series(12, 0x20), series(16)),
            Sim::HostAuthentication::truncatedMac(series(12, 0x20), series(16)));
  EXPECT_EQ(MifareSAM::MACt(series(12), series(32)).size(), 8u);
  // Twenty bytes are no AES key length. The failure shows as an empty result, so a caller has to
  // check the size before using the MAC.
  EXPECT_TRUE(MifareSAM::MACt(series(12), series(20)).empty());
}

TEST(MifareSamHostCrypto, SessionKeysAgreeWithTheModelsDerivation) {
  for (size_t length : {16u, 24u}) {
    // Agreement with the model shows that both sides derive alike, and the fixed values in the
    // tests above show that the derivation itself is right. Both kinds of check are needed, as the
    // same mistake on both sides would pass here.
    const Bytes key = series(length, 0x40), rnd1 = series(12, 0x80), rnd2 = series(12, 0xF0);
    EXPECT_EQ(MifareSAM::generateSessionKey(key, rnd1, rnd2),
              Sim::HostAuthentication::deriveSessionKey(key, rnd1, rnd2))
        << length;
  }
}

TEST(MifareSamHostCrypto, Av1SessionKeys) {
  // With a key of two equal halves and 8-byte challenges, the first four bytes of RndA and RndB
  // form eight bytes that are then repeated. With differing halves and 16-byte challenges, the
  // second half takes the last four bytes of each instead, AC to AF and BC to BF.
  const Bytes rndA = series(8, 0xA0), rndB = series(8, 0xB0);
  EXPECT_EQ(toHex(MifareSAM::generateSessionKeyAV1mode(Bytes(16, 0x11), rndA, rndB)),
            "A0A1A2A3B0B1B2B3A0A1A2A3B0B1B2B3");
  EXPECT_EQ(toHex(MifareSAM::generateSessionKeyAV1mode(series(16), series(16, 0xA0), series(16, 0xB0))),
            "A0A1A2A3B0B1B2B3ACADAEAFBCBDBEBF");
}

TEST(MifareSamHostCrypto, RotationsAndCrc) {
  Bytes bytes{1, 2, 3};
  MifareSAM::rotateLeft(bytes, 1);
  EXPECT_EQ(bytes, (Bytes{2, 3, 1}));
  MifareSAM::rotateRight(bytes, 2);
  EXPECT_EQ(bytes, (Bytes{3, 1, 2}));
  // A rotation by the full length leaves the bytes as they were.
  MifareSAM::rotateLeft(bytes, 3);
  EXPECT_EQ(bytes, (Bytes{3, 1, 2}));
  // crc16 returns a number, while the model gives bytes with the low one first. The enciphered key
  // entry change carries its checksum in this same byte order.
  EXPECT_EQ(Sim::Crypto::crcA(series(60)), (Bytes{static_cast<uint8_t>(MifareSAM::crc16(series(60))),
                                                  static_cast<uint8_t>(MifareSAM::crc16(series(60)) >> 8)}));
}

// ---------------------------------------------------------------------------------------------
// Exact frames against a scripted SAM.

// Answers with queued frames (data and status word), and 9000 once they run out.
struct ScriptedSamTest : SlotFixture<TestSupport::ScriptedSam> {
  // Each frame sent takes one entry, probes and kill commands included. A test must therefore
  // queue an answer for those too whenever a later answer has to reach a particular command.
  std::deque<Bytes> answers;

  void SetUp() override {
    insert(std::make_shared<TestSupport::ScriptedSam>([this](const Bytes&) {
             if (answers.empty()) return fromHex("9000");
             Bytes frame = answers.front();
             answers.pop_front();
             return frame;
           }),
           MifareSAM::ExpectedATR_AV3);
  }
  void answer(const std::string& hex) { answers.push_back(fromHex(hex)); }
  // The status word goes out high byte first, behind the data, as a card sends it.
  void answer(const Bytes& data, uint16_t sw) {
    answers.push_back(Sim::concat(data, {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}));
  }
  std::vector<Bytes> sent() const { return model->journal().commands(); }
  // at() throws for a frame that was not sent, so a missing command fails the test instead of
  // reading past the end.
  std::string frame(size_t i) const { return toHex(sent().at(i)); }
};

TEST_F(ScriptedSamTest, KeyEntryAnswerOfTwelveOrThirteenBytes) {
  answer(
      "01020380706005060708"
      "2041"
      "9000");
  MifareSAM::KeyEntry entry;
  // A stale value is planted here because a twelve-byte answer has no extSET byte. The method must
  // then set the field to 0 rather than leave what an earlier read put there.
  entry.extSET = 0x55;
  ASSERT_EQ(sam->getKeyEntry(7, entry), 0u);
  EXPECT_EQ(frame(0),
            "806407"
            "0000");
  EXPECT_EQ(entry.verA, 1);
  EXPECT_EQ(entry.verB, 2);
  EXPECT_EQ(entry.verC, 3);
  EXPECT_EQ(entry.dfAID, 0x807060u);
  EXPECT_EQ(entry.dfKeyNo, 5);
  EXPECT_EQ(entry.keyNoCEK, 6);
  EXPECT_EQ(entry.keyVCEK, 7);
  EXPECT_EQ(entry.refNoKUC, 8);
  EXPECT_EQ(entry.SET, 0x2041);  // first byte as the high byte: key type bits 11-13 = 4
  EXPECT_EQ(entry.keyType(), "AES128");
  EXPECT_EQ(entry.extSET, 0);

  // Thirteen bytes: SET 0x2800 has 5 in bits 11 to 13, hence AES192, and the extra byte 01 is
  // extSET with class 1, PICC.
  answer(
      "000000000000000000FF"
      "2800"
      "01"
      "9000");
  ASSERT_EQ(sam->getKeyEntry(8, entry), 0u);
  EXPECT_EQ(entry.keyType(), "AES192");
  EXPECT_EQ(entry.keyClass(), "PICC");
}

TEST_F(ScriptedSamTest, ShortAnswersAreWrongSize) {
  MifareSAM::KeyEntry entry;
  // Eleven bytes, one short of the smallest valid key entry. The other answers here are also one
  // byte short: 9 of 10 for the KUC entry, 30 of 31 for the version and 3 of 4 for the random
  // number.
  answer(
      "0102038070600506070820"
      "9000");
  EXPECT_EQ(sam->getKeyEntry(7, entry), kWrongSize);
  MifareSAM::KUCEntry kuc;
  answer(series(9), 0x9000);
  EXPECT_EQ(sam->getKUCEntry(1, kuc), kWrongSize);
  MifareSAM::Version version;
  answer(series(30), 0x9000);
  EXPECT_EQ(sam->getVersion(version), kWrongSize);
  answer(series(30), 0x9000);
  EXPECT_FALSE(sam->check());
  int value = 0;
  answer(
      "010203"
      "9000");
  EXPECT_EQ(sam->getRandom(value), kWrongSize);
}

TEST_F(ScriptedSamTest, StatusWordsAndFailedExchanges) {
  MifareSAM::KeyEntry entry;
  answer("6A82");
  EXPECT_EQ(sam->getKeyEntry(1, entry), 0x6A82u);
  // The failed exchange does not reach the SAM, so it leaves no journal entry. Frame 0 is the
  // first getKeyEntry and frame 1 the kill command.
  driver->failNext(Sim::Driver::Op::ExchangeAPDU);
  EXPECT_EQ(sam->getKeyEntry(1, entry), 0xFF01u);
  EXPECT_EQ(sam->killAuthentication(), 0u);
  EXPECT_EQ(frame(1), "80CA0000");
}

TEST_F(ScriptedSamTest, LogicalChannelGoesIntoTheClassByte) {
  // The low two bits of the channel go into the class byte: 6 & 3 = 2, so 80 becomes 82.
  sam->setLogicalChannel(6);
  EXPECT_EQ(sam->loadInitVector(series(16)), 0u);
  EXPECT_EQ(frame(0),
            "82710000"
            "10" +
                toHex(series(16)));
}

TEST_F(ScriptedSamTest, KucEntryReadAndWritten) {
  answer(
      "E8030000"
      "0102"
      "05000000"
      "9000");
  MifareSAM::KUCEntry kuc;
  // Entry 0x13 is sent as 03, its low four bits. The counters arrive low byte first: E8 03 00 00
  // is 0x3E8, or 1000.
  ASSERT_EQ(sam->getKUCEntry(0x13, kuc), 0u);
  EXPECT_EQ(frame(0),
            "806C0300"
            "00");
  EXPECT_EQ(kuc.limit, 1000u);
  EXPECT_EQ(kuc.keyNoCKUC, 1);
  EXPECT_EQ(kuc.keyVCKUC, 2);
  EXPECT_EQ(kuc.curVal, 5u);

  // Each byte of this limit is different, so a wrong byte order would show. The current value is
  // not part of the change: four bytes of limit and two of key reference make up the six sent.
  kuc.limit = 0x01020304;
  ASSERT_EQ(sam->changeKUCEntry(4, kuc), 0u);
  EXPECT_EQ(frame(1),
            "80CC0480"
            "06"
            "04030201"
            "0102");
  // This overload sends the given bytes as they are, without bringing them into the layout of a
  // KUC entry.
  ASSERT_EQ(sam->changeKUCEntry(15, fromHex("54455354")), 0u);
  EXPECT_EQ(frame(2),
            "80CC0F80"
            "04"
            "54455354");
}

TEST_F(ScriptedSamTest, VersionFields) {
  answer(
      "0401010300"
      "1A04"
      "04010103011A04"
      "04534D00000001"
      "0000000001"
      "0F0318"
      "DF"
      "A3"
      "9000");
  MifareSAM::Version version;
  ASSERT_EQ(sam->getVersion(version), 0u);
  EXPECT_EQ(frame(0),
            "80600000"
            "00");
  EXPECT_EQ(version.hwVendorID, 0x04);
  EXPECT_EQ(version.hwMajorVersion, 0x03);
  EXPECT_EQ(version.hwStorageSize, 0x1A);
  EXPECT_EQ(version.swProtocol, 0x04);
  EXPECT_EQ(toHex(version.uid), "04534D00000001");
  EXPECT_EQ(toHex(version.batchNo), "0000000001");
  // The three date bytes are plain binary and not decimal digits: 0F 03 18 gives 15, 3 and 24.
  EXPECT_EQ(version.prodDay, 15);
  EXPECT_EQ(version.prodMonth, 3);
  EXPECT_EQ(version.prodYear, 24);
  EXPECT_EQ(version.cryptoSettings, 0xDF);
  EXPECT_EQ(version.mode, 0xA3);
}

TEST_F(ScriptedSamTest, RandomNumberAsksForFourBytes) {
  answer(
      "A1B2C3D4"
      "9000");
  int value = 0;
  ASSERT_EQ(sam->getRandom(value), 0u);
  EXPECT_EQ(frame(0),
            "80840000"
            "04");
  // The first byte received is the highest. The value fills all 32 bits and turns negative as an
  // int, hence the cast for the comparison.
  EXPECT_EQ(static_cast<uint32_t>(value), 0xA1B2C3D4u);
}

TEST_F(ScriptedSamTest, PiccAuthenticationFrames) {
  const Bytes rndB = series(16, 0x30), div = series(7, 0x04);
  Bytes out{0xEE};
  answer(series(32), 0x90AF);
  // The second argument becomes P1, and the last one the byte after the key number. Bit 0 of P1 is
  // set, so the seven diversification bytes follow: 2 + 16 + 7 = 25, or 0x19. Success of this half
  // means status 90AF, since the SAM still waits for the card's answer.
  ASSERT_EQ(sam->authenticatePICCPart1(0x21, 0x01, rndB, div, out, 0x02), 0u);
  EXPECT_EQ(frame(0),
            "800A0100"
            "19"
            "2102" +
                toHex(rndB) + toHex(div) + "00");
  EXPECT_EQ(out, series(32));

  // The first part left waiting is killed (the card's authentication only) before the next
  // one. Without bit 0 of the mode the diversification input stays home.
  answer("9000");
  answer(series(16), 0x90AF);
  ASSERT_EQ(sam->authenticatePICCPart1(0x21, 0x80, rndB, div, out, 0x00), 0u);
  EXPECT_EQ(frame(1), "80CA0100");
  EXPECT_EQ(frame(2),
            "800A8000"
            "12"
            "2100" +
                toHex(rndB) + "00");

  // Finished by its second part, the authentication leaves nothing to kill.
  ASSERT_EQ(sam->authenticatePICCPart2(series(16, 0x50)), 0u);
  EXPECT_EQ(frame(3),
            "800A0000"
            "10" +
                toHex(series(16, 0x50)));
  // The marker byte shows whether a failed first part touches the output. Plain 9000 comes back as
  // an error here, because a SAM that asks for nothing more has not opened an authentication.
  out = {0xEE};
  answer("9000");
  EXPECT_EQ(sam->authenticatePICCPart1(0x21, 0x00, rndB, {}, out, 0), 0x9000u);
  // Nor does a first part the SAM refused (any status but 90AF).
  answer(series(8), 0x90AF);
  EXPECT_EQ(sam->authenticatePICCPart1(0x21, 0x00, rndB, {}, out, 0), kWrongSize);
  EXPECT_EQ(out, Bytes{0xEE});
  // Six frames: first part, kill, first part, second part, and the two first parts that failed. A
  // seventh would mean that a kill was sent with nothing left open.
  EXPECT_EQ(sent().size(), 6u);
  answer("901E");
  EXPECT_EQ(sam->authenticatePICCPart2(Bytes(8, 0)), 0x901Eu);
}

TEST_F(ScriptedSamTest, AnOpenCardAuthenticationIsKilledBeforeTheNextCommand) {
  // The results of these commands are ignored. With the default answer 9000 and no data some of
  // them fail, but only the order of the frames matters here.
  const std::pair<const char*, std::function<void()>> commands[] = {
      {"GetVersion",
       [&] {
         MifareSAM::Version version;
         sam->getVersion(version);
       }},
      {"GenerateMAC (chained)",
       [&] {
         Bytes mac;
         sam->generateMAC(series(4), mac, 8);
       }},
      {"DecipherOfflineData",
       [&] {
         Bytes plain;
         sam->decipherOfflineDataRaw(series(16), plain);
       }},
      {"AuthenticateHost", [&] { sam->authenticateHost(series(16), 1, 0); }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    Bytes out;
    answer(series(32), 0x90AF);
    ASSERT_EQ(sam->authenticatePICCPart1(0x21, 0x00, series(16), {}, out, 0), 0u);
    model->journal().clear();
    // A kill the SAM refuses stops the command; the next command kills again.
    answer("6986");
    command();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(frame(0), "80CA0100");
    // The queue is empty by now, so the second kill gets 9000 and the command itself follows it.
    // That makes at least three frames: two kills and one of the command.
    command();
    ASSERT_GE(sent().size(), 3u);
    EXPECT_EQ(frame(1), "80CA0100");
    // This is the index of the first frame the next run will send. That frame must belong to the
    // command itself, as the authentication counts as closed once a kill has succeeded.
    const size_t killed = sent().size();
    command();
    ASSERT_GT(sent().size(), killed);
    EXPECT_NE(frame(killed), "80CA0100");
  }
}

TEST_F(ScriptedSamTest, AChainBrokenOffIsDroppedBeforeTheNextCommand) {
  // The second of two MAC frames refused: the SAM may still be collecting the chain.
  answer("90AF");
  answer("6A82");
  Bytes mac;
  // 300 bytes make frames of 255 and 45, so the refusal hits the last frame and the chain ends
  // without a final answer.
  EXPECT_EQ(sam->generateMAC(series(300), mac, 8), 0x6A82u);
  ASSERT_EQ(sent().size(), 2u);
  // Another command drops the chain and is refused (6883): GetVersion goes first, as it
  // changes nothing where no chain was left. Then the SAM is taken as it is.
  answer("6883");
  answer(series(4), 0x9000);
  int value = 0;
  EXPECT_EQ(sam->getRandom(value), 0u);
  ASSERT_EQ(sent().size(), 4u);
  EXPECT_EQ(frame(2), "8060000000");
  EXPECT_EQ(frame(3), "8084000004");
  answer(series(4), 0x9000);
  // One probe settles the matter: the second request adds a single frame, its own, and the count
  // goes from four to five.
  EXPECT_EQ(sam->getRandom(value), 0u);
  ASSERT_EQ(sent().size(), 5u);
  EXPECT_EQ(frame(4), "8084000004");
}

TEST_F(ScriptedSamTest, MacFramesAt255And256Bytes) {
  Bytes mac;
  answer(
      "0102030405060708"
      "9000");
  // 255 bytes are the most that a one-byte length can state, so this is the largest MAC input sent
  // in one frame. Mode 0x28 reaches P2 as 08.
  ASSERT_EQ(sam->generateMAC(series(255), mac, 0x28), 0u);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(frame(0),
            "807C0008"
            "FF" +
                toHex(series(255)) + "00");
  EXPECT_EQ(toHex(mac), "0102030405060708");

  model->journal().clear();
  answer("90AF");
  answer(
      "1112131415161718"
      "9000");
  // One byte more needs a chain. The first frame has P1 AF, P2 00 and no Le, as it returns no
  // data, and the mode goes with the last frame.
  ASSERT_EQ(sam->generateMAC(series(256), mac, 0x08), 0u);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(frame(0),
            "807CAF00"
            "FF" +
                toHex(series(255)));
  EXPECT_EQ(frame(1),
            "807C0008"
            "01"
            "FF"
            "00");
  EXPECT_EQ(toHex(mac), "1112131415161718");

  model->journal().clear();
  answer("90AF");
  // Verification returns a status and no data, so even its last frame carries no Le. The second
  // answer is the default 9000.
  ASSERT_EQ(sam->verifyMAC(series(256), 0x04), 0u);
  EXPECT_EQ(frame(0),
            "805CAF00"
            "FF" +
                toHex(series(255)));
  EXPECT_EQ(frame(1),
            "805C0004"
            "01"
            "FF");
}

TEST_F(ScriptedSamTest, EncipherFramesAt246And247Bytes) {
  Bytes cipher;
  answer(series(16), 0x9000);
  // The limit per frame is 246 bytes here, not 255 as for a MAC. Mode 0x13 reaches P2 as 03.
  ASSERT_EQ(sam->encipherData(series(246), cipher, 0x13), 0u);
  EXPECT_EQ(frame(0),
            "80ED0003"
            "F6" +
                toHex(series(246)) + "00");

  model->journal().clear();
  cipher = {0xAA};
  answer(series(8), 0x90AF);
  answer(series(8, 0x80), 0x9000);
  // Unlike a MAC chain, each frame here returns data. The first one therefore carries Le and the
  // mode as well, and the answers are joined in order behind what the caller's buffer already
  // holds.
  ASSERT_EQ(sam->encipherData(series(247), cipher, 2), 0u);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(frame(0),
            "80EDAF02"
            "F6" +
                toHex(series(246)) + "00");
  EXPECT_EQ(frame(1),
            "80ED0002"
            "01"
            "F6"
            "00");
  EXPECT_EQ(cipher, Sim::concat(Sim::concat({0xAA}, series(8)), series(8, 0x80)));  // appended
}

TEST_F(ScriptedSamTest, DecipherFramesAt248And249Bytes) {
  Bytes plain;
  // The length of the plain data goes in front as three bytes, low byte first: 240 becomes F0 00
  // 00. With 248 bytes of cipher that makes 251, or 0xFB.
  ASSERT_EQ(sam->decipherData(series(248), plain, 240), 0u);
  EXPECT_EQ(frame(0),
            "80DD0000"
            "FB"
            "F00000" +
                toHex(series(248)) + "00");

  model->journal().clear();
  answer("90AF");
  answer(series(4), 0x9000);
  // The length prefix is sent once, in the first frame. The second one holds just byte 249 of the
  // input, F8.
  ASSERT_EQ(sam->decipherData(series(249), plain, 0x010203), 0u);
  ASSERT_EQ(sent().size(), 2u);
  // More data follows the first frame: P1 AF keeps the SAM collecting.
  EXPECT_EQ(frame(0),
            "80DDAF00"
            "FB"
            "030201" +
                toHex(series(248)) + "00");
  EXPECT_EQ(frame(1),
            "80DD0000"
            "01"
            "F8"
            "00");
  EXPECT_EQ(plain, series(4));
}

TEST_F(ScriptedSamTest, ChainStopsAtTheFirstRefusedFrameKeepingEarlierAnswers) {
  Bytes cipher;
  answer(series(4), 0x90AF);
  answer("6982");
  // 600 bytes would take frames of 246, 246 and 108. The third is not sent after the refusal, and
  // the output keeps the four bytes of the first answer, so a caller must go by the result code
  // and not by the size of the output.
  EXPECT_EQ(sam->encipherData(series(600), cipher, 0), 0x6982u);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(cipher, series(4));

  // The next chain comes after the probe that drops any chain the SAM still collects.
  Bytes mac{0x77};
  answer("6883");
  answer("6700");
  EXPECT_EQ(sam->generateMAC(series(300), mac, 0), 0x6700u);
  // A failed MAC leaves the caller's buffer untouched, unlike a broken encipherment, which keeps
  // the parts already received.
  EXPECT_EQ(mac, Bytes{0x77});
  EXPECT_EQ(frame(2), "8060000000");
}

TEST_F(ScriptedSamTest, EmptyInputSendsNothing) {
  Bytes mac{0x01}, out;
  // Empty input counts as success without asking the SAM. For verifyMAC too, a result of 0 then
  // means that nothing was checked.
  EXPECT_EQ(sam->generateMAC({}, mac, 8), 0u);
  EXPECT_EQ(sam->verifyMAC({}, 8), 0u);
  EXPECT_EQ(sam->encipherData({}, out, 0), 0u);
  EXPECT_EQ(sam->decipherData({}, out, 0), 0u);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(mac, Bytes{0x01});
  EXPECT_TRUE(out.empty());
}

TEST_F(ScriptedSamTest, OfflineCipherPadding) {
  Bytes cipher;
  // A whole block goes out as it is, without an extra block of padding.
  ASSERT_EQ(sam->encipherOfflineData(series(16), cipher), 0u);
  EXPECT_EQ(frame(0),
            "800E0000"
            "10" +
                toHex(series(16)) + "00");
  // 17 bytes are filled up to 32 with 80 and fourteen zero bytes, written here as 28 digits. The
  // last 00 is Le.
  ASSERT_EQ(sam->encipherOfflineData(series(17), cipher), 0u);
  EXPECT_EQ(frame(1),
            "800E0000"
            "20" +
                toHex(series(17)) + "80" + std::string(28, '0') + "00");

  // Padded data loses its padding; a cryptogram deciphered raw keeps every byte.
  const Bytes padded = fromHex("0102030405060708090A0B0C0D0E0F80");
  Bytes plain;
  answer(padded, 0x9000);
  // The trailing 80 counts as padding, so fifteen of the sixteen bytes come back. The raw variant
  // below sends the same frame and differs only in what it does with the answer.
  ASSERT_EQ(sam->decipherOfflineData(series(16), plain), 0u);
  EXPECT_EQ(frame(2),
            "800D0000"
            "10" +
                toHex(series(16)) + "00");
  EXPECT_EQ(toHex(plain), "0102030405060708090A0B0C0D0E0F");
  answer(padded, 0x9000);
  ASSERT_EQ(sam->decipherOfflineDataRaw(series(16), plain), 0u);
  EXPECT_EQ(frame(3), frame(2));
  EXPECT_EQ(plain, padded);
}

TEST_F(ScriptedSamTest, OfflineKeyAndKeyChangeFrames) {
  ASSERT_EQ(sam->activateOfflineKey(0x10, 0x02, {}), 0u);
  EXPECT_EQ(frame(0),
            "80010000"
            "02"
            "1002");
  // A diversification input sets P1 to 01 and follows the key number and version, which raises the
  // length from 2 to 9.
  ASSERT_EQ(sam->activateOfflineKey(0x10, 0x02, fromHex("04112233445566")), 0u);
  EXPECT_EQ(frame(1),
            "80010100"
            "09"
            "1002"
            "04112233445566");

  Bytes cryptogram;
  answer(series(32), 0x9000);
  // The first two arguments become P1 and P2. The four key numbers and versions follow in the
  // order of the arguments, with the diversification input behind them: 4 + 2 = 6 bytes.
  ASSERT_EQ(sam->changeKeyPICC(0x06, 0x13, true, 1, 2, 3, 4, fromHex("0411"), cryptogram), 0u);
  EXPECT_EQ(frame(2),
            "80C40613"
            "06"
            "01020304"
            "0411"
            "00");
  EXPECT_EQ(cryptogram, series(32));
  ASSERT_EQ(sam->changeKeyPICC(0x00, 0x02, false, 1, 2, 3, 4, {}, cryptogram), 0u);
  EXPECT_EQ(frame(3),
            "80C40002"
            "04"
            "01020304"
            "00");
}

TEST_F(ScriptedSamTest, KeyEntryChangeSendsSetInTheOrderItWasRead) {
  MifareSAM::KeyEntry entry;
  entry.keyA = series(16, 0xA0);
  entry.keyB = series(16, 0xB0);
  entry.keyC = series(16, 0xC0);
  entry.dfAID = 0x112233;
  entry.dfKeyNo = 4;
  entry.keyNoCEK = 5;
  entry.keyVCEK = 6;
  entry.refNoKUC = 7;
  entry.SET = 0x2041;
  entry.verA = 8;
  entry.verB = 9;
  entry.verC = 10;
  entry.extSET = 0x01;
  // 61 bytes, or 0x3D: 48 of keys, 3 of AID, 4 single fields, 2 of SET, 3 versions and extSET. SET
  // goes high byte first, just as getKeyEntry reads it, so an entry that was read can be written
  // back.
  ASSERT_EQ(sam->changeKeyEntry(0x21, entry), 0u);
  EXPECT_EQ(frame(0),
            "80C121FF"
            "3D" +
                toHex(entry.keyA) + toHex(entry.keyB) + toHex(entry.keyC) +
                "112233"
                "04050607"
                "2041"
                "08090A"
                "01");

  const Bytes sessionKey = series(16, 0x60);
  ASSERT_EQ(sam->changeKeyEntryAV1Mode(0x21, entry, sessionKey), 0u);
  const Bytes sent1 = sent().at(1);
  // In AV1 mode extSET is left out. The 60 bytes get a two-byte CRC and two zero bytes, which
  // gives 64, a whole number of cipher blocks. The five header bytes stay in plain.
  ASSERT_EQ(sent1.size(), 5u + 64u);
  EXPECT_EQ(toHex(Bytes(sent1.begin(), sent1.begin() + 5)), "80C121FF40");
  // The halves of this session key differ, so the body is enciphered with two-key triple DES,
  // chained from a zero vector.
  const Bytes plain = Sim::Crypto::decryptCbc(Sim::Crypto::Cipher::TwoKeyTdes, sessionKey, Bytes(8, 0),
                                              Bytes(sent1.begin() + 5, sent1.end()));
  const Bytes body = Sim::slice(plain, 0, 60);
  EXPECT_EQ(toHex(body), toHex(entry.keyA) + toHex(entry.keyB) + toHex(entry.keyC) +
                             "112233"
                             "04050607"
                             "2041"
                             "08090A");
  EXPECT_EQ(Sim::slice(plain, 60, 4), Sim::concat(Sim::Crypto::crcA(body), {0x00, 0x00}));
}

TEST_F(ScriptedSamTest, KeysAndChallengesNeverReachTheTrace) {
  TestSupport::LogCapture log;
  // With each drawn byte fixed to 0x5C the host's own challenge is known, so the log can be
  // searched for it.
  LinuxLib::Random::Override fixedDraws([](uint8_t* out, size_t n) {
    std::memset(out, 0x5C, n);
    return true;
  });
  MifareSAM::KeyEntry entry;
  entry.keyA = series(16, 0xA0);
  entry.keyB = series(16, 0xB0);
  entry.keyC = series(16, 0xC0);
  entry.dfAID = 0x112233;
  ASSERT_EQ(sam->changeKeyEntry(1, entry), 0u);
  answer(series(12, 0x20), 0x90AF);
  answer(Bytes(24, 0x44), 0x90AF);
  answer(series(16), 0x9000);
  // The scripted cryptograms prove nothing, so the procedure ends in a mismatch. By then all three
  // passes have run, and both challenges have had their chance to reach the log.
  EXPECT_EQ(sam->authenticateHost(series(16), 0, 0), kRndAMismatch);
  int value = 0;
  answer(
      "A1B2C3D4"
      "9000");
  ASSERT_EQ(sam->getRandom(value), 0u);
  Bytes plain;
  answer(series(16, 0x70), 0x9000);
  ASSERT_EQ(sam->decipherOfflineDataRaw(series(16), plain), 0u);
  answer(series(16, 0x90), 0x9000);
  ASSERT_EQ(sam->decipherOfflineData(series(16), plain), 0u);
  Bytes cipher;
  answer(series(32), 0x9000);
  ASSERT_EQ(sam->encipherOfflineData(series(32, 0xD0), cipher), 0u);

  const std::string text = log.text();
  // Key values, Rnd2, Rnd1, the SAM's random number, deciphered challenges and the plaintext
  // of an offline encipherment (RndA with RndB in EV2 authentication) stay hidden.
  for (const Bytes& secret : {entry.keyA, entry.keyB, entry.keyC, series(12, 0x20), Bytes(12, 0x5C),
                              fromHex("A1B2C3D4"), series(16, 0x70), series(16, 0x90),
                              series(32, 0xD0)})
    EXPECT_EQ(text.find(toHex(secret)), std::string::npos) << toHex(secret);
  // The entry's other fields and the host's MAC remain readable.
  EXPECT_NE(text.find("80C101FF3D" + std::string(96, '*') + "112233"), std::string::npos) << text;
  // Masking keeps the length: two stars stand for one byte. The 24 stars are the twelve bytes of
  // Rnd1 behind the eight-byte MAC, and the 96 further up are three keys of 16 bytes.
  EXPECT_NE(
      text.find("80A4000014" + toHex(MifareSAM::MACt(series(12, 0x20), series(16))) + std::string(24, '*')),
      std::string::npos)
      << text;
}

// The plain side of Decipher Data and Encipher Data is a card file's content, a holder's data:
// the trace shows its length, the cipher side stays readable.
TEST_F(ScriptedSamTest, CardFileContentsNeverReachTheTrace) {
  TestSupport::LogCapture log;
  Bytes plain;
  answer(series(16, 0x61), 0x9000);
  ASSERT_EQ(sam->decipherData(series(16, 0x31), plain, 16), 0u);
  Bytes cipher;
  answer(series(16, 0x32), 0x9000);
  ASSERT_EQ(sam->encipherData(series(16, 0x62), cipher, 0), 0u);
  const std::string text = log.text();
  // The two loops pull in opposite directions: hiding whole frames would satisfy the first and
  // fail the second.
  for (const Bytes& content : {series(16, 0x61), series(16, 0x62)})
    EXPECT_EQ(text.find(toHex(content)), std::string::npos) << toHex(content);
  for (const Bytes& cipherText : {series(16, 0x31), series(16, 0x32)})
    EXPECT_NE(text.find(toHex(cipherText)), std::string::npos) << toHex(cipherText);
}

TEST_F(ScriptedSamTest, HostAuthenticationPassesRefused) {
  const Bytes key = series(16);
  answer("9000");  // a first pass must ask for more
  // The code 0x9000 is returned as it came. It is not 0, so the caller does not take a procedure
  // that stopped after one pass for a success.
  EXPECT_EQ(sam->authenticateHost(key, 0, 0), 0x9000u);
  EXPECT_EQ(frame(0),
            "80A40000"
            "03"
            "000000"
            "00");
  answer(series(11), 0x90AF);
  EXPECT_EQ(sam->authenticateHost(key, 0, 0), kWrongSize);
  answer(series(12), 0x90AF);
  answer(series(23), 0x90AF);
  // The first pass must bring 12 bytes and the second 24. Here the second is one byte short, just
  // as the first was above, and lockUnlock reports it in the same way as authenticateHost.
  EXPECT_EQ(sam->lockUnlock(key, 0, 0, false, false), kWrongSize);
  answer("6A82");
  EXPECT_EQ(sam->lockUnlock(key, 0, 0, false, true), 0x6A82u);
  EXPECT_FALSE(sam->unlocked());
}

TEST_F(ScriptedSamTest, FinalCryptogramOfAnotherLengthFails) {
  answer(series(12), 0x90AF);
  answer(series(24), 0x90AF);
  answer(series(32), 0x9000);
  // A final status of 9000 is not enough. The SAM's cryptogram has to match in length and content,
  // otherwise the host treats the SAM as not authenticated and unlocked() stays false.
  EXPECT_EQ(sam->authenticateHost(series(24), 1, 2), kRndAMismatch);
  EXPECT_FALSE(sam->unlocked());
  ASSERT_EQ(sent().size(), 3u);
  // Five header bytes, then the eight-byte MAC and the twelve bytes of Rnd1, then Le. The third
  // pass below carries 32 bytes of cryptogram instead.
  EXPECT_EQ(sent()[1].size(), 5u + 20u + 1u);  // MAC1 and Rnd1, Le
  EXPECT_EQ(sent()[2].size(), 5u + 32u + 1u);
}

TEST_F(ScriptedSamTest, DefaultPpsSwitchesToT1) {
  EXPECT_TRUE(sam->setDefaultPPS());
  const auto settings = driver->commSettings(0);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->protocol, 1);
  EXPECT_EQ(settings->parameter, 5);
  EXPECT_EQ(toHex(Bytes(settings->protocolData.begin(), settings->protocolData.end())), "1800004300FE00");
  // The last byte is the check byte, which makes the XOR of all four zero: FF ^ 11 ^ 18 = F6.
  EXPECT_EQ(frame(0), "FF1118F6");
  answer("FF1118");  // the echo itself is not compared
  EXPECT_TRUE(sam->setDefaultPPS());
  driver->failNext(Sim::Driver::Op::Transceive);
  EXPECT_FALSE(sam->setDefaultPPS());
}

TEST(MifareSamWithoutSlot, EveryCommandFailsWithoutTraffic) {
  // Without a channel the commands return the same code as a failed transmission, so callers need
  // no null check of their own. The type can still be asked for.
  MifareSAM sam(nullptr, MifareSAM::ExpectedATR_AV2);
  MifareSAM::Version version;
  EXPECT_EQ(sam.getVersion(version), 0xFF01u);
  EXPECT_EQ(sam.authenticateHost(series(16), 0, 0), 0xFF01u);
  EXPECT_FALSE(sam.check());
  EXPECT_FALSE(sam.setDefaultPPS());
  EXPECT_EQ(sam.slot(), -1);
  EXPECT_EQ(sam.type(), NFC::SAM::MifareLocal);
}

// ---------------------------------------------------------------------------------------------
// Whole procedures against the SAM model.

const Bytes kHostKey128 = series(16, 0x01);
// The test keys cover separate byte ranges, from 01 to 10 up to E1 to F0, so no key can pass for
// another by chance.
const Bytes kHostKey192 = series(24, 0x41);
const Bytes kUnlockKey = series(16, 0x81);
const Bytes kOfflineKey = series(16, 0xC1);
const Bytes kCardKey = series(16, 0xE1);

struct ModelSamTest : SlotFixture<Sim::MifareSam> {
  // An AV3 personalised with host keys of both AES lengths, an unlock key, an offline key and a
  // card key.
  void personalisedAv3() {
    // The three numbers of an entry are the versions of its keys, and a command must name one of
    // them. Tests therefore address entry 1 with version 3 and entry 10 with version 5, and asking
    // entry 0 for version 9 ends in 6A82.
    auto samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    samModel->personalise(
        {{0, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, kHostKey128,
                                        {0, 1, 2})},
         {1, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes192, Sim::SamKeyClass::Host, kHostKey192,
                                        {3, 4, 0})},
         {2, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, kUnlockKey,
                                        {0, 0, 0}, Sim::SamKeyEntry::SetLockUnlockKey)},
         {10, Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto,
                                         kOfflineKey, {5, 6, 7})},
         {20,
          Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Picc, kCardKey, {0, 0, 0})}},
        "TEST");
    insert(samModel, samModel->atr());
  }
  // Gives the SAM without personalisation, so activation and the keys it needs are left to the
  // test. The ATR comes from the model and thus fits its generation.
  void factoryFresh(Sim::MifareSam::Generation generation) {
    auto samModel = std::make_shared<Sim::MifareSam>(generation);
    insert(samModel, samModel->atr());
  }
  std::vector<Bytes> sent() const { return model->journal().commands(); }
};

TEST_F(ModelSamTest, VersionAndModeOfEachGeneration) {
  struct Case {
    Sim::MifareSam::Generation generation;
    uint8_t mode;
    uint8_t major;
  } cases[] = {{Sim::MifareSam::Generation::AV2, 0xA1, 2}, {Sim::MifareSam::Generation::AV3, 0xA3, 3}};
  for (const Case& c : cases) {
    factoryFresh(c.generation);
    MifareSAM::Version version;
    ASSERT_EQ(sam->getVersion(version), 0u);
    EXPECT_EQ(version.mode, c.mode);
    EXPECT_EQ(version.hwMajorVersion, c.major);
    EXPECT_EQ(version.uid, model->uid());
    EXPECT_TRUE(sam->check());
  }
  // Activating an AV2 takes it from AV1 to AV2 mode.
  factoryFresh(Sim::MifareSam::Generation::AV2);
  // A fresh AV2 holds DES keys, while lockUnlock proves knowledge of an AES key. Entry 0 is
  // therefore replaced directly in the model, with three zero keys of 16 bytes.
  model->keyStore().entry(0) =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(48, 0), {0, 0, 0});
  ASSERT_EQ(sam->lockUnlock(Bytes(16, 0), 0, 0, true, false), 0u);
  MifareSAM::Version version;
  ASSERT_EQ(sam->getVersion(version), 0u);
  EXPECT_EQ(version.mode, 0xA2);
}

TEST_F(ModelSamTest, HostAuthenticationWithAes128AndAes192Keys) {
  personalisedAv3();
  EXPECT_EQ(sam->activateOfflineKey(10, 5, {}), 0x6985u);  // locked until a host proves itself

  struct Case {
    Bytes key;
    uint8_t keyNo, keyVer;
  } cases[] = {{kHostKey128, 0, 0}, {kHostKey192, 1, 3}};
  for (const Case& c : cases) {
    ASSERT_EQ(sam->authenticateHost(c.key, c.keyNo, c.keyVer), 0u) << int(c.keyNo);
    EXPECT_TRUE(sam->unlocked());
    EXPECT_EQ(sam->activateOfflineKey(10, 5, {}), 0u);
    // The last four commands are the three passes of the authentication and the key activation, so
    // the first pass is fourth from the end. The list is held in a variable because sent() returns
    // a copy, which the reference below would otherwise outlive.
    const std::vector<Bytes> commands = sent();
    ASSERT_GE(commands.size(), 4u);
    const Bytes& first = commands[commands.size() - 4];
    EXPECT_EQ(toHex(first),
              "80A40000"
              "03" +
                  toHex({c.keyNo, c.keyVer, 0x00}) + "00");
  }

  // The flag was still set from the last round. A failed attempt has to clear it, or the host
  // would go on using a SAM that no longer accepts its commands.
  EXPECT_EQ(sam->authenticateHost(kHostKey192, 0, 0), 0x6982u);  // wrong key: its MAC is refused
  EXPECT_FALSE(sam->unlocked());
  EXPECT_EQ(sam->authenticateHost(kHostKey128, 0, 9), 0x6A82u);
}

TEST_F(ModelSamTest, LockUnlockAndActivate) {
  factoryFresh(Sim::MifareSam::Generation::AV3);
  EXPECT_FALSE(model->activated());
  // The last two arguments choose P1: activate gives 03, lock alone 01, and neither of them 00.
  // Activation sends five data bytes, the other two just the key number and version.
  ASSERT_EQ(sam->lockUnlock(Bytes(16, 0), 0, 0, true, false), 0u);
  EXPECT_TRUE(model->activated());
  EXPECT_TRUE(sam->unlocked());
  EXPECT_EQ(toHex(sent().front()),
            "80100300"
            "05"
            "0000000000"
            "00");

  // The activated SAM takes keys; entry 2 becomes an unlock key.
  ASSERT_EQ(sam->authenticateHost(Bytes(16, 0), 0, 0), 0u);
  MifareSAM::KeyEntry unlockEntry;
  unlockEntry.keyA = kUnlockKey;
  unlockEntry.keyB = Bytes(16, 0);
  unlockEntry.keyC = Bytes(16, 0);
  // 0x2000 puts 4 into the type bits 11 to 13. The 04 in the low byte is the flag that the model
  // checks for below.
  unlockEntry.SET = 0x2004;  // AES-128, allowed for LockUnlock
  ASSERT_EQ(sam->changeKeyEntry(2, unlockEntry), 0u);
  EXPECT_TRUE(model->keyStore().entry(2).hasSetBit(Sim::SamKeyEntry::SetLockUnlockKey));

  // Clearing the journal makes front() the first frame of the next lockUnlock.
  model->journal().clear();
  ASSERT_EQ(sam->lockUnlock(kUnlockKey, 2, 0, false, true), 0u);
  EXPECT_FALSE(sam->unlocked());
  EXPECT_TRUE(model->locked());
  EXPECT_EQ(toHex(sent().front()),
            "80100100"
            "02"
            "0200"
            "00");
  EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6985u);  // locked

  model->journal().clear();
  ASSERT_EQ(sam->lockUnlock(kUnlockKey, 2, 0, false, false), 0u);
  EXPECT_TRUE(sam->unlocked());
  EXPECT_EQ(toHex(sent().front()),
            "80100000"
            "02"
            "0200"
            "00");
  EXPECT_EQ(sam->loadInitVector(Bytes(16, 0)), 0x6986u);  // taken, but no key to load it for

  // A wrong key clears the flag even though the SAM had been unlocked just before.
  EXPECT_EQ(sam->lockUnlock(kHostKey128, 2, 0, false, false), 0x6982u);
  EXPECT_FALSE(sam->unlocked());
}

TEST_F(ModelSamTest, ActivateAndLockTogetherLeaveTheFlagClear) {
  factoryFresh(Sim::MifareSam::Generation::AV3);
  // The frame is the same as for activation alone. The lock argument shows on the host side, where
  // a successful call leaves unlocked() false.
  ASSERT_EQ(sam->lockUnlock(Bytes(16, 0), 0, 0, true, true), 0u);
  EXPECT_TRUE(model->activated());
  EXPECT_FALSE(sam->unlocked());
  EXPECT_EQ(toHex(sent().front()),
            "80100300"
            "05"
            "0000000000"
            "00");
}

TEST_F(ModelSamTest, KeyEntryWrittenReadAndWrittenBackUnchanged) {
  personalisedAv3();
  ASSERT_EQ(sam->authenticateHost(kHostKey128, 0, 0), 0u);
  MifareSAM::KeyEntry entry;
  entry.keyA = series(16, 0x10);
  entry.keyB = series(16, 0x20);
  entry.keyC = series(16, 0x30);
  entry.verA = 1;
  entry.verB = 2;
  entry.verC = 3;
  entry.dfAID = 0xF51234;
  entry.dfKeyNo = 2;
  entry.keyNoCEK = 0;
  entry.keyVCEK = 0;
  entry.refNoKUC = 0xFF;
  entry.SET = 0x2001;  // AES-128 with a flag in the second byte
  entry.extSET = 0x01;
  ASSERT_EQ(sam->changeKeyEntry(20, entry), 0u);

  const Sim::SamKeyEntry& stored = model->keyStore().entry(20);
  EXPECT_EQ(stored.type(), Sim::SamKeyType::Aes128);
  EXPECT_EQ(stored.keyClass(), Sim::SamKeyClass::Picc);
  EXPECT_EQ(stored.keys, Sim::concat(Sim::concat(entry.keyA, entry.keyB), entry.keyC));
  EXPECT_EQ(toHex(stored.dfAid), "F51234");
  // A copy is needed because stored refers to the model's own entry, which the second change
  // overwrites. Through the reference the final check would compare the new value with itself.
  const uint16_t storedSet = stored.set;

  MifareSAM::KeyEntry read;
  ASSERT_EQ(sam->getKeyEntry(20, read), 0u);
  EXPECT_EQ(read.SET, 0x2001);
  EXPECT_EQ(read.keyType(), "AES128");
  EXPECT_EQ(read.keyClass(), "PICC");
  EXPECT_EQ(read.dfAID, 0xF51234u);
  EXPECT_EQ(read.verC, 3);
  EXPECT_TRUE(read.keyA.empty());

  // The SAM does not give out key values, so an entry that was read has empty keys. They must be
  // filled in again before it is written back.
  read.keyA = entry.keyA;
  read.keyB = entry.keyB;
  read.keyC = entry.keyC;
  ASSERT_EQ(sam->changeKeyEntry(20, read), 0u);
  EXPECT_EQ(model->keyStore().entry(20).set, storedSet);
}

TEST_F(ModelSamTest, KucEntryWrittenAndRead) {
  personalisedAv3();
  ASSERT_EQ(sam->authenticateHost(kHostKey128, 0, 0), 0u);
  MifareSAM::KUCEntry kuc;
  ASSERT_EQ(sam->getKUCEntry(12, kuc), 0u);
  // Entry 12 holds the text given to personalise. Its bytes 54 45 53 54 read low byte first give
  // 0x54534554.
  EXPECT_EQ(kuc.limit, 0x54534554u);  // "TEST", first character in the low byte
  kuc.limit = 500;
  // The key reference read from entry 12 is reused for entry 3. The current value is not sent, so
  // entry 3 reports 0.
  ASSERT_EQ(sam->changeKUCEntry(3, kuc), 0u);
  MifareSAM::KUCEntry read;
  ASSERT_EQ(sam->getKUCEntry(3, read), 0u);
  EXPECT_EQ(read.limit, 500u);
  EXPECT_EQ(read.curVal, 0u);
  EXPECT_EQ(model->keyStore().kuc(3).limit, 500u);
}

TEST_F(ModelSamTest, OfflineCipherAndMacThroughTheModel) {
  personalisedAv3();
  ASSERT_EQ(sam->authenticateHost(kHostKey128, 0, 0), 0u);
  // Both steps are required in this order: the host authentication opens the SAM, and the
  // activation picks the key that the cipher and MAC calls below work with.
  ASSERT_EQ(sam->activateOfflineKey(10, 5, {}), 0u);

  Bytes cipher;
  ASSERT_EQ(sam->encipherOfflineData(series(17), cipher), 0u);
  ASSERT_EQ(cipher.size(), 32u);
  Bytes plain;
  ASSERT_EQ(sam->decipherOfflineData(cipher, plain), 0u);
  EXPECT_EQ(plain, series(17));
  ASSERT_EQ(sam->decipherOfflineDataRaw(cipher, plain), 0u);
  EXPECT_EQ(plain.size(), 32u);

  // A random number that happens to end in 0x80 comes back whole.
  const Bytes challenge = fromHex("8F2C11D0A4E5B6970812ABCDEF120080");
  ASSERT_EQ(sam->encipherOfflineData(challenge, cipher), 0u);
  // The challenge fills a whole block, so no padding was added. decipherOfflineData would take its
  // last byte for padding and return 15 bytes, which is why random numbers need the raw variant.
  ASSERT_EQ(sam->decipherOfflineDataRaw(cipher, plain), 0u);
  EXPECT_EQ(plain, challenge);

  // The lengths lead to chains of one, two and three frames: 255, then 255 + 1, then 255 + 255 +
  // 90. The result has to be the same as one CMAC over the whole input, cut to its first eight
  // bytes.
  for (size_t length : {255u, 256u, 600u}) {
    Bytes mac;
    ASSERT_EQ(sam->generateMAC(series(length), mac, 0), 0u) << length;
    EXPECT_EQ(mac,
              Sim::slice(Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, kOfflineKey, series(length)), 0, 8));
    // The MAC is passed as the tail of the data, so 255 bytes become 263 and already need two
    // frames. Below, a single changed bit is enough for a refusal.
    EXPECT_EQ(sam->verifyMAC(Sim::concat(series(length), mac), 0), 0u);
    mac[0] ^= 0x01;
    EXPECT_EQ(sam->verifyMAC(Sim::concat(series(length), mac), 0), 0x6982u);
  }
}

// The card's half of a DESFire EV1 AES authentication, worked with OpenSSL through the model
// library's cipher helpers: the card enciphers RndB, checks the reader's token chained on from
// it and answers RndA rotated.
class AesCard {
 public:
  Bytes challenge() {
    // The enciphered challenge is kept because it is the chaining vector for the reader's token.
    // challenge() must therefore run before answer().
    m_encRndB = Sim::Crypto::encryptCbc(Aes128, kCardKey, Bytes(16, 0), m_rndB);
    return m_encRndB;
  }
  // Empty when the token does not carry RndB rotated.
  Bytes answer(const Bytes& token) {
    const Bytes plain = Sim::Crypto::decryptCbc(Aes128, kCardKey, m_encRndB, token);
    // The token holds RndA followed by RndB rotated. The second half shows that the SAM deciphered
    // the challenge with the right key.
    if (plain.size() != 32 || Sim::slice(plain, 16, 16) != Sim::rotateLeft(m_rndB)) return {};
    const Bytes rndA = Sim::slice(plain, 0, 16);
    // The session key takes bytes 0 to 3 and 12 to 15 of both random numbers, in the order RndA,
    // RndB, RndA, RndB. The test needs it to act as the card once the authentication is done.
    m_sessionKey = Sim::concat(Sim::concat(Sim::slice(rndA, 0, 4), Sim::slice(m_rndB, 0, 4)),
                               Sim::concat(Sim::slice(rndA, 12, 4), Sim::slice(m_rndB, 12, 4)));
    // The answer is chained on from the last block of the token, so one cipher chain runs through
    // all three messages.
    return Sim::Crypto::encryptCbc(Aes128, kCardKey, Sim::slice(token, 16, 16), Sim::rotateLeft(rndA));
  }
  const Bytes& sessionKey() const { return m_sessionKey; }

 private:
  static constexpr Sim::Crypto::Cipher Aes128 = Sim::Crypto::Cipher::Aes128;
  Bytes m_rndB = fromHex("00112233445566778899AABBCCDDEE80");
  Bytes m_encRndB;
  Bytes m_sessionKey;
};

// Data and the card's CRC-32 over it and its status byte, zero-padded to whole blocks.
Bytes withCardChecksum(const Bytes& data, const Bytes& checksum) {
  Bytes plain = Sim::concat(data, checksum);
  // Rounds up to a multiple of 16: 250 + 4 = 254 bytes become 256, while 300 + 4 = 304 is already
  // 19 blocks and gets no padding.
  plain.resize((plain.size() + 15) / 16 * 16, 0x00);
  return plain;
}

TEST_F(ModelSamTest, CardAuthenticationThenChainedCipherCommands) {
  personalisedAv3();
  ASSERT_EQ(sam->authenticateHost(kHostKey128, 0, 0), 0u);
  AesCard card;
  Bytes token;
  ASSERT_EQ(sam->authenticatePICCPart1(20, 0x00, card.challenge(), {}, token, 0), 0u);
  const Bytes cardAnswer = card.answer(token);
  ASSERT_FALSE(cardAnswer.empty());
  ASSERT_EQ(sam->authenticatePICCPart2(cardAnswer), 0u);
  const Bytes& sessionKey = card.sessionKey();
  const auto Aes128 = Sim::Crypto::Cipher::Aes128;

  // 250 data bytes with their checksum fill 256 enciphered bytes: two frames of 248 and 8.
  const Bytes data = series(250, 0x07);
  const Bytes cardCipher =
      Sim::Crypto::encryptCbc(Aes128, sessionKey, Bytes(16, 0),
                              withCardChecksum(data, Sim::Crypto::crc32Desfire(Sim::concat(data, {0x00}))));
  model->journal().clear();
  Bytes plain;
  // The plain length of 250 is passed along so that the four checksum bytes and two padding bytes
  // are not returned with the data.
  ASSERT_EQ(sam->decipherData(cardCipher, plain, 250), 0u);
  EXPECT_EQ(plain, data);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0][2], 0xAF);
  EXPECT_EQ(sent()[1][2], 0x00);

  // 300 bytes to encipher go in frames of 246 and 54; the card deciphers what the SAM made.
  const Bytes toCard = series(300, 0x33);
  Bytes cipher;
  ASSERT_EQ(sam->encipherData(toCard, cipher, 0), 0u);
  // The chaining vector carries over from one command to the next: the last block of the card's
  // cipher, at offset 240, starts the decryption here. The checksum towards the card covers the
  // data alone, without the status byte that was added when reading.
  EXPECT_EQ(Sim::Crypto::decryptCbc(Aes128, sessionKey, Sim::slice(cardCipher, 240, 16), cipher),
            withCardChecksum(toCard, Sim::Crypto::crc32Desfire(toCard)));

  // A card answer that does not prove RndA ends the authentication.
  ASSERT_EQ(sam->authenticatePICCPart1(20, 0x00, card.challenge(), {}, token, 0), 0u);
  // Zeros decipher to something other than RndA rotated, so the SAM answers 901E.
  EXPECT_EQ(sam->authenticatePICCPart2(Bytes(16, 0)), 0x901Eu);
}

TEST_F(ModelSamTest, Av1ModeAuthenticationWithDesAndAesKeys) {
  factoryFresh(Sim::MifareSam::Generation::AV2);  // AV1 mode, zero DES keys
  Bytes sessionKey;
  ASSERT_EQ(sam->authenticateHostAV1mode(Bytes(16, 0), 0, 0, sessionKey), 0u);
  EXPECT_TRUE(sam->unlocked());
  ASSERT_EQ(sessionKey.size(), 16u);
  // The DES key is all zeros, so its halves are equal and the session key repeats its first eight
  // bytes. The AES key further down gives two different halves.
  EXPECT_EQ(Sim::slice(sessionKey, 0, 8), Sim::slice(sessionKey, 8, 8));
  EXPECT_EQ(toHex(sent().front()),
            "80A40000"
            "02"
            "0000"
            "00");

  const Bytes aesKey = series(16, 0x33);
  // The entry is written directly into the model, which saves a key change command. Its first key
  // has version 7, the one that the authentication asks for.
  model->keyStore().entry(4) =
      Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, aesKey, {7, 0, 0});
  ASSERT_EQ(sam->authenticateHostAV1mode(aesKey, 4, 7, sessionKey), 0u);
  EXPECT_TRUE(sam->unlocked());
  ASSERT_EQ(sessionKey.size(), 16u);
  EXPECT_NE(Sim::slice(sessionKey, 0, 8), Sim::slice(sessionKey, 8, 8));

  EXPECT_EQ(sam->authenticateHostAV1mode(series(16), 4, 7, sessionKey), 0x6982u);
  EXPECT_FALSE(sam->unlocked());
}

TEST_F(ModelSamTest, EncipheredKeyEntryChangeInAv1Mode) {
  factoryFresh(Sim::MifareSam::Generation::AV2);
  // The zero key makes a DES entry and a session key with equal halves, the other an AES entry.
  // Both ways of enciphering the new entry are thus covered.
  for (const Bytes& hostKey : {Bytes(16, 0), series(16, 0x33)}) {
    // Entry 0 changes itself: its change-entry key is key 0.
    model->keyStore().entry(0) = Sim::SamKeyEntry::withKeys(
        MifareSAM::isSingleDESKey(hostKey) ? Sim::SamKeyType::DesfireNative : Sim::SamKeyType::Aes128,
        Sim::SamKeyClass::Host, hostKey, {0, 0, 0});
    Bytes sessionKey;
    ASSERT_EQ(sam->authenticateHostAV1mode(hostKey, 0, 0, sessionKey), 0u);
    MifareSAM::KeyEntry entry;
    entry.keyA = series(16, 0x90);
    entry.keyB = series(16, 0xA0);
    entry.keyC = series(16, 0xB0);
    entry.verA = 1;
    entry.verB = 2;
    entry.verC = 3;
    entry.dfAID = 0x010203;
    entry.SET = 0x2000;
    // Entry 6 must name key 0 as the key that guards its changes, as the session key comes from an
    // authentication with key 0. It is set again on each round because the change below overwrites
    // the entry.
    model->keyStore().entry(6).keyNoCek = 0;
    ASSERT_EQ(sam->changeKeyEntryAV1Mode(6, entry, sessionKey), 0u) << toHex(hostKey);
    // 60 bytes of entry, two of CRC and two zeros make 64, which fits the 8-byte blocks of DES as
    // well as the 16-byte blocks of AES.
    EXPECT_EQ(sent().back().size(), 5u + 64u);
    const Sim::SamKeyEntry& stored = model->keyStore().entry(6);
    EXPECT_EQ(stored.type(), Sim::SamKeyType::Aes128);
    EXPECT_EQ(stored.keys, Sim::concat(Sim::concat(entry.keyA, entry.keyB), entry.keyC));
    EXPECT_EQ((stored.versions), (std::array<uint8_t, 3>{1, 2, 3}));

    MifareSAM::KeyEntry read;
    ASSERT_EQ(sam->getKeyEntry(6, read), 0u);
    EXPECT_EQ(read.SET, 0x2000);
    EXPECT_EQ(read.dfAID, 0x010203u);

    // A session key the SAM does not share is refused.
    EXPECT_EQ(sam->changeKeyEntryAV1Mode(6, entry, series(16)), 0x6982u);
  }
}

TEST_F(ModelSamTest, TwoThousandHostAuthenticationsWithTheRealGenerator) {
  personalisedAv3();
  for (int i = 0; i < 2000; ++i) {
    // Even rounds use the AES-128 key and odd ones the AES-192 key. Real random numbers bring up
    // byte patterns that the fixed series do not have: one that turns up in 1 of 256 draws is to
    // be expected about eight times in 2000.
    const bool long_key = i % 2 == 1;
    const MifareSAM::ErrorCode code =
        long_key ? sam->authenticateHost(kHostKey192, 1, 3) : sam->authenticateHost(kHostKey128, 0, 0);
    ASSERT_EQ(code, 0u) << "authentication " << i << ": " << MifareSAM::errorToStr(code);
    ASSERT_TRUE(sam->unlocked());
    // Without this the journal would keep the frames of all 2000 rounds.
    model->journal().clear();
  }
}

}  // namespace mifare_sam_test
}  // namespace
