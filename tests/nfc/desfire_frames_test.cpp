// DESFire and DESFire EV2 command sets: exact frames against a scripted card, answers no
// well-behaved card gives, and the published AN12196 EV2 authentication replayed byte for byte.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireEV2.h"
#include "core/Random.h"
#include "sim/driver/Driver.h"
#include "sim/driver/ScriptedCard.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {
namespace desfire_frames_test {

using NFC::Bytes;
using NFC::DESFire;
using NFC::DESFireEV2;
using TestSupport::fromHex;
using TestSupport::toHex;
namespace SimCrypto = Sim::Crypto;

const Bytes kUid = fromHex("04112233445566");

Bytes series(size_t length, uint8_t first = 0) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes rotl(const Bytes& b) {
  return cat(Bytes(b.begin() + 1, b.end()), {b[0]});
}

// Feeds the random source from a queue of bytes, so challenges are known in advance.
class FixedRandom {
 public:
  void push(const Bytes& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

 private:
  std::deque<uint8_t> m_bytes;
  LinuxLib::Random::Override m_override{[this](uint8_t* out, size_t n) {
    if (m_bytes.size() < n) return false;
    for (size_t i = 0; i < n; ++i, m_bytes.pop_front()) out[i] = m_bytes.front();
    return true;
  }};
};

template <typename Tag>
class ScriptedDesfire : public ::testing::Test {
 protected:
  void SetUp() override {
    m_card = std::make_shared<Sim::ScriptedCard>(
        Sim::CardIdentity{kUid, 0x0344, 0x20, fromHex("067577810280")}, Sim::CardLink::Iso14443_4);
    m_driver->placeCard(m_card);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = std::make_shared<Tag>(std::make_shared<NFC::ISO14443>(m_driver), uid, ats);
  }

  void answer(const std::string& hex) { m_card->answer(fromHex(hex)); }
  void silence() { m_card->answer(std::nullopt); }
  std::vector<std::string> sent() const {
    std::vector<std::string> frames;
    for (const auto& c : m_card->journal().commands()) frames.push_back(toHex(c));
    return frames;
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(2);
  std::shared_ptr<Sim::ScriptedCard> m_card;
  std::shared_ptr<Tag> m_tag;
};

using DesfireFrames = ScriptedDesfire<DESFire>;
using DesfireEV2Frames = ScriptedDesfire<DESFireEV2>;

// ---- Commands and their frames ----

TEST_F(DesfireFrames, CommandsWithoutDataSendTheirFieldsLittleEndian) {
  const DESFire::KeySettings1 settings{1, 0, 1, 1, 0xE};
  const std::vector<std::pair<std::function<DESFire::Error(DESFire&)>, std::string>> cases{
      {[](DESFire& t) { return t.format(); }, "FC"},
      {[](DESFire& t) { return t.commitTransaction(); }, "C7"},
      {[](DESFire& t) { return t.abortTransaction(); }, "A7"},
      {[](DESFire& t) { return t.deleteFile(7); }, "DF07"},
      {[](DESFire& t) { return t.clearRecordFile(3); }, "EB03"},
      {[](DESFire& t) { return t.selectApplication(0x123456); }, "5A563412"},
      {[](DESFire& t) { return t.deleteApplication(0xA1B2C3); }, "DAC3B2A1"},
      {[](DESFire& t) { return t.setFileSettings(2, DESFire::Enciphered, 0x1234); }, "5F02033412"},
      // The second key-settings byte goes whole: the key cipher in bits 7-6 (AES, 3K3DES).
      {[&](DESFire& t) { return t.createApplication(0x010203, settings, {0x82}); }, "CA030201ED82"},
      {[&](DESFire& t) { return t.createApplication(0x010203, settings, {0x4E}); }, "CA030201ED4E"},
      {[](DESFire& t) { return t.createDataFile(1, DESFire::Plain, 0xEEEE, 300); }, "CD0100EEEE2C0100"},
      {[](DESFire& t) { return t.createBackupFile(2, DESFire::MACed, 0x1230, 0x20); }, "CB02013012200000"},
      {[](DESFire& t) { return t.createLinearRecordFile(3, DESFire::Plain, 0x0000, 16, 10); },
       "C103000000100000"
       "0A0000"},
      {[](DESFire& t) { return t.createCyclicRecordFile(4, DESFire::Enciphered, 0x0101, 0x10203, 5); },
       "C004030101030201"
       "050000"},
      {[](DESFire& t) { return t.createValueFile(5, DESFire::MACed, 0x0010, 0, 1000, 50, true, true); },
       "CC05011000"
       "00000000"
       "E8030000"
       "32000000"
       "03"},
  };
  for (const auto& [run, frame] : cases) {
    m_card->journal().clear();
    answer("00");
    EXPECT_EQ(run(*m_tag), 0);
    ASSERT_EQ(sent().size(), 1u) << frame;
    EXPECT_EQ(sent()[0], frame);
  }
}

TEST_F(DesfireFrames, FileSettingsOfEveryFileType) {
  DESFire::FileSettings data;
  answer(
      "0000033412"
      "2C0100");
  ASSERT_EQ(m_tag->getFileSettings(1, data), 0);
  EXPECT_EQ(toHex(m_card->journal().last().command), "F501");
  EXPECT_EQ(data.fileType, 0);
  EXPECT_EQ(data.commSet, 3);
  EXPECT_EQ(data.accessRights, 0x1234);
  EXPECT_EQ(data.size, 300u);

  DESFire::FileSettings value;
  answer(
      "0002010000"
      "0A000000"
      "E8030000"
      "05000000"
      "01");
  ASSERT_EQ(m_tag->getFileSettings(2, value), 0);
  EXPECT_EQ(value.size, 10u);
  EXPECT_EQ(value.upperLimit, 1000u);
  EXPECT_EQ(value.limitedCreditValue, 5u);
  EXPECT_TRUE(value.limitedCreditEnabled);

  DESFire::FileSettings record;
  answer(
      "0004000000"
      "100000"
      "0A0000"
      "030000");
  ASSERT_EQ(m_tag->getFileSettings(3, record), 0);
  EXPECT_EQ(record.fileType, 4);
  EXPECT_EQ(record.size, 16u);
  EXPECT_EQ(record.upperLimit, 10u);
  EXPECT_EQ(record.limitedCreditValue, 3u);

  // Short success answers leave the record as it was.
  DESFire::FileSettings untouched;
  untouched.size = 77;
  for (const char* shortAnswer : {"00",
                                  "0002010000"
                                  "0A000000",
                                  "0004000000100000"}) {
    answer(shortAnswer);
    EXPECT_EQ(m_tag->getFileSettings(3, untouched), DESFire::InvalidResponseSize) << shortAnswer;
    EXPECT_EQ(untouched.size, 77u);
  }
}

TEST_F(DesfireFrames, DataAnswersAndTheirShortForms) {
  uint32_t value = 99;
  answer("00");
  EXPECT_EQ(m_tag->getValue(1, value, false), DESFire::InvalidResponseSize);
  EXPECT_EQ(value, 99u);
  answer("0078563412");
  EXPECT_EQ(m_tag->getValue(1, value, false), 0);
  EXPECT_EQ(value, 0x12345678u);

  DESFire::KeySettings1 s1;
  DESFire::KeySettings2 s2;
  answer("000F");  // two bytes: refused
  EXPECT_EQ(m_tag->getKeySettings(s1, s2), DESFire::InvalidResponseSize);
  answer("00E984");
  ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0);
  EXPECT_EQ(s1.allowChangeMasterKey, 1);
  EXPECT_EQ(s1.freeDirectoryList, 0);
  EXPECT_EQ(s1.freeCreateDelete, 0);
  EXPECT_EQ(s1.configurationChangeable, 1);
  EXPECT_EQ(s1.changeKeyAccessRights, 0xE);
  EXPECT_EQ(s2.numberOfKeys, 0x84);

  uint32_t free = 0;
  answer("00001002");
  ASSERT_EQ(m_tag->freeMem(free), 0);
  EXPECT_EQ(free, 0x021000u);

  Bytes fileIds;
  answer("00010203");
  ASSERT_EQ(m_tag->getFileIDs(fileIds), 0);
  EXPECT_EQ(toHex(fileIds), "010203");
}

TEST_F(DesfireFrames, ApplicationIdsOverSeveralFrames) {
  std::vector<uint32_t> aids;
  answer("00");
  EXPECT_EQ(m_tag->getApplicationIDs(aids), 0);
  EXPECT_TRUE(aids.empty());

  answer("AF010000020000");
  answer("00563412");
  ASSERT_EQ(m_tag->getApplicationIDs(aids), 0);
  EXPECT_EQ(aids, (std::vector<uint32_t>{1, 2, 0x123456}));
  EXPECT_EQ(sent().back(), "AF");

  answer("0001020304");
  EXPECT_EQ(m_tag->getApplicationIDs(aids), DESFire::InvalidResponseSize);
}

TEST_F(DesfireFrames, VersionInThreeFrames) {
  answer("AF04010101001805");
  answer("AF04010101041805");
  answer("0004522C926B1D80BA34C960102024");
  DESFire::Version version;
  ASSERT_EQ(m_tag->getVersion(version), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"60", "AF", "AF"}));
  EXPECT_EQ(version.software.majorVersion, 1);
  EXPECT_EQ(toHex(version.uid), "04522C926B1D80");
  EXPECT_EQ(toHex(version.batchNo), "BA34C96010");
  EXPECT_EQ(version.productionWeek, 0x20);
  EXPECT_EQ(version.productionYear, 0x24);
  EXPECT_EQ(version.toString(),
            "--- DESFire EV1 (4K) -------------------------\n"
            "UID          : 04522C926B1D80\n"
            "Vendor ID    : NXP (4)\n"
            "Hardware     : v1.0 (1/1)\n"
            "Software     : v1.4 (1/1)\n"
            "Storage size : 4096 byte(s)\n"
            "Production   : 2024 (wk 20)\n"
            "Protocol     : 5\n"
            "----------------------------------------------");

  answer("AF04010101001805");
  answer("00040101");
  EXPECT_EQ(m_tag->getVersion(version), DESFire::InvalidResponseSize);
}

// The storage byte comes from the card: every value prints, none shifts beyond its type.
TEST(DesfireVersionText, StorageSizeOfEveryByte) {
  const struct {
    uint8_t storageByte;
    std::string title, size;
  } cases[] = {
      {0x00, "(0K)", "1"},
      {0x10, "(0K)", "256"},
      {0x16, "(2K)", "2048"},
      {0x18, "(4K)", "4096"},
      {0x19, "(4K)", "4096"},  // bit 0: between this size and the next
      {0x1A, "(8K)", "8192"},
      {0x3F, "(2097152K)", "2147483648"},
      {0x40, "(4194304K)", "4294967296"},
      {0x7F, "(9007199254740992K)", "9223372036854775808"},
      {0x80, "(2^54K)", "2^64"},
      {0xBA, "(2^83K)", "2^93"},
      {0xFF, "(2^117K)", "2^127"},
  };
  for (const auto& c : cases) {
    DESFire::Version version;
    version.hardware.storageSize = c.storageByte;
    const std::string text = version.toString();
    EXPECT_EQ(text.substr(0, text.find('\n')), "--- DESFire EV0 " + c.title + " -------------------------")
        << int(c.storageByte);
    EXPECT_NE(text.find("Storage size : " + c.size + " byte(s)\n"), std::string::npos) << int(c.storageByte);
  }
}

// ---- Framing ----

TEST_F(DesfireFrames, WritesSplitAfterSixtyBytes) {
  answer("00");
  ASSERT_EQ(m_tag->writeData(1, 0, series(52), false, false, {}), 0);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(m_card->journal().last().command.size(), 60u);
  EXPECT_EQ(sent()[0].substr(0, 16), "3D01000000340000");

  m_card->journal().clear();
  answer("AF");
  answer("00");
  ASSERT_EQ(m_tag->writeData(1, 0, series(53), false, false, {}), 0);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1], "AF34");

  // 52 + 59 + 59 bytes: three frames; an error after the second ends the write there.
  m_card->journal().clear();
  answer("AF");
  answer("9E");
  EXPECT_EQ(m_tag->writeData(1, 0, series(170), false, false, {}), 0x9E);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(m_card->journal().last().command.size(), 60u);
}

TEST_F(DesfireFrames, ReadsFollowAdditionalFrames) {
  Bytes data = {0xEE};
  answer("AF" + toHex(series(59)));
  answer("00" + toHex(series(4, 59)));
  ASSERT_EQ(m_tag->readData(2, 5, 63, data, false), 0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"BD02050000"
                                              "3F0000",
                                              "AF"}));
  EXPECT_EQ(data, cat({0xEE}, series(63)));

  // An error in the second frame: its status, the first frame's data kept.
  data.clear();
  answer("AF0102");
  answer("BE");
  EXPECT_EQ(m_tag->readData(2, 0, 0, data, false), 0xBE);
  EXPECT_EQ(toHex(data), "0102");

  data.clear();
  answer("AF0102");
  silence();
  EXPECT_EQ(m_tag->readRecords(3, 0, 2, 32, data, false), DESFire::Timeout);
  EXPECT_EQ(toHex(m_card->journal().entries().at(m_card->journal().size() - 2).command), "BB03000000020000");
}

TEST_F(DesfireFrames, ACardThatNeverStopsAskingIsLeft) {
  for (size_t i = 0; i < DESFire::MaxAnswerFrames + 5; ++i) answer("AF00");
  Bytes data;
  EXPECT_EQ(m_tag->readData(1, 0, 0, data, false), DESFire::TooManyFrames);
  EXPECT_EQ(m_card->journal().size(), DESFire::MaxAnswerFrames);
}

TEST_F(DesfireFrames, AnswerChecks) {
  const std::vector<std::pair<std::optional<std::string>, DESFire::Error>> cases{
      {std::nullopt, DESFire::Timeout},
      {"AE", 0xAE},
      {"0001", DESFire::InvalidResponseSize},
      {"00", DESFire::InvalidResponseSize}};
  for (const auto& [reply, expected] : cases) {
    if (reply)
      answer(*reply);
    else
      silence();
    uint32_t free = 0;
    EXPECT_EQ(m_tag->freeMem(free), expected) << (reply ? *reply : "silence");
  }
  EXPECT_EQ(DESFire::checkResponse(true, fromHex("9E"), 20), 0x9E);
  EXPECT_EQ(DESFire::checkResponse(true, fromHex("9E00"), 20), DESFire::InvalidResponseSize);
  // A status no card sends (the 00 of a command carried out, one bit flipped) is no refusal of
  // the card's: the layers above leave the command's fate to the card.
  EXPECT_EQ(DESFire::checkResponse(true, fromHex("01"), 1), DESFire::UnknownError);
  EXPECT_EQ(DESFire::checkResponse(true, fromHex("42AABBCC"), 1), DESFire::UnknownError);
}

TEST_F(DesfireFrames, ErrorTexts) {
  const std::vector<std::pair<DESFire::Error, std::string>> cases{
      {0x00, "None"},
      {0x0C, "No changes done to backup files"},
      {0x1E, "CRC or MAC does not match data. Padding not valid"},
      {0xAE, "Current authentication status does not allow the requested command"},
      {0xAF, "Additional data frame is expected to be send"},
      {0xBE, "Attempt to read/write data beyond the file's/record's limits"},
      {0xCA, "Previous command was not fully completed (not all frames were provided)"},
      {0xF1, "Unrecoverable error within file, file will be disabled"},
      {0xFFFA, "RndA does not match that received from PICC"},
      {0xFFFB, "Mismatching CMAC received from PICC"},
      {0xFFFD, "Timeout waiting for transponder response"},
      {0xFFFE, "Invalid response size"},
      {0xFFFF, "Unknown error"},
      {0x1234, "Unknown error"},
      {0x42, "Unknown error"},
      {0xFFFC, "(0000) Unknown error code."},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(m_tag->errorstr(code), text) << code;
  m_tag->setSamError(0x6A82);
  EXPECT_EQ(m_tag->errorstr(DESFire::SamError), "(6a82) Key Version not found.");
}

// ---- Protection without a SAM ----

TEST_F(DesfireFrames, ProtectionNothingCanGiveIsRefusedBeforeSending) {
  Bytes data;
  uint32_t value = 0;
  const std::vector<std::pair<std::string, std::function<DESFire::Error()>>> cases{
      {"write enciphered", [&] { return m_tag->writeData(1, 0, series(8), true, false, {}); }},
      {"write MACed", [&] { return m_tag->writeData(1, 0, series(8), false, true, {}); }},
      {"record MACed", [&] { return m_tag->writeRecord(1, 0, series(8), false, true); }},
      {"record enciphered", [&] { return m_tag->writeRecord(1, 0, series(8), true, false); }},
      {"read enciphered", [&] { return m_tag->readData(1, 0, 8, data, true); }},
      {"records enciphered", [&] { return m_tag->readRecords(1, 0, 1, 8, data, true); }},
      {"value enciphered", [&] { return m_tag->getValue(1, value, true); }},
      {"credit MACed", [&] { return m_tag->credit(1, 5, false, true, false, {}); }},
      {"debit enciphered", [&] { return m_tag->debit(1, 5, true, false, false, {}); }},
      {"reload MAC", [&] { return m_tag->credit(1, 5, false, true, true, {}); }},
      {"limited credit", [&] { return m_tag->limitedCredit(1, 5); }},
      {"key settings", [&] { return m_tag->changeKeySettings({}); }},
      {"key change", [&] { return m_tag->changeKey(1, Bytes(16, 1), {}); }},
  };
  for (const auto& [name, run] : cases) EXPECT_EQ(run(), DESFire::NoSecureChannel) << name;
  EXPECT_EQ(m_tag->changeKeyPICC(0x01, 1, false, 10, 0, 11, 0), DESFire::SamError);
  EXPECT_EQ(m_card->journal().size(), 0u);
  EXPECT_FALSE(m_tag->errorstr(DESFire::NoSecureChannel).empty());

  // A MAC made elsewhere goes out as given; with no SAM here the answer is the card's word.
  answer("00");
  EXPECT_EQ(m_tag->credit(1, 5, false, true, false, fromHex("0102030405060708")), 0);
  EXPECT_EQ(sent().back(), "0C01050000000102030405060708");
}

// ---- Software authentication and key changes ----

struct IsoCard {
  Bytes key;
  Bytes rndB;
  // The card's challenge and the answer to the reader's token, from the chip's rules.
  std::string challenge() const {
    return "AF" + toHex(SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, key, Bytes(8, 0), rndB));
  }
  std::string finalAnswer(const Bytes& sentToken, const Bytes& rndA) const {
    const Bytes iv(sentToken.end() - 8, sentToken.end());
    return "00" + toHex(SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, key, iv, rotl(rndA)));
  }
};

// The EV2 object inherits the fallback: both authenticate the key number asked for.
template <typename Tag>
using FallbackFrames = ScriptedDesfire<Tag>;
using BothGenerations = ::testing::Types<DESFire, DESFireEV2>;
TYPED_TEST_SUITE(FallbackFrames, BothGenerations);

TYPED_TEST(FallbackFrames, NoSamFallsBackToTheConfiguredKeyForTheKeyAsked) {
  TestSupport::LogCapture log;
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  DESFire::setFallbackKey(key);
  const IsoCard card{key, fromHex("1122334455667788")};
  const Bytes rndA = fromHex("A1A2A3A4A5A6A7A8");
  FixedRandom random;
  random.push(rndA);
  this->answer(card.challenge());
  // The token is checked below; the card's answer needs it, so it is worked out here.
  const Bytes challengeCipher = fromHex(card.challenge().substr(2));
  const Bytes token =
      SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, key, challengeCipher, cat(rndA, rotl(card.rndB)));
  this->answer(card.finalAnswer(token, rndA));
  EXPECT_EQ(this->m_tag->authenticate(3, 2, 0, false, 0), 0);
  DESFire::setFallbackKey(Bytes(16, 0));
  EXPECT_EQ(this->sent(), (std::vector<std::string>{"1A03", "AF" + toHex(token)}));
  EXPECT_NE(log.text().find("fallback key"), std::string::npos);
  EXPECT_EQ(log.text().find(toHex(rndA)), std::string::npos);
  EXPECT_EQ(log.text().find(toHex(key)), std::string::npos);
}

TEST_F(DesfireFrames, SoftwareAuthenticationThenKeyChanges) {
  const Bytes key(16, 0x00);
  const IsoCard card{key, fromHex("0102030405060708")};
  const Bytes rndA = fromHex("1112131415161718");
  FixedRandom random;
  // Each change below is the first command of its session, so it is enciphered from a zero IV.
  const auto authenticate = [&] {
    random.push(rndA);
    answer(card.challenge());
    const Bytes token = SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, key,
                                              fromHex(card.challenge().substr(2)), cat(rndA, rotl(card.rndB)));
    answer(card.finalAnswer(token, rndA));
    ASSERT_EQ(m_tag->authenticate(1, key), 0);
  };
  authenticate();
  // A key whose halves are equal (single DES): the session key repeats its first half.
  const Bytes session = fromHex(
      "1112131401020304"
      "1112131401020304");

  // The authenticated key itself: new key, CRC over header and key, zero padding.
  const Bytes newKey = series(16, 0x40);
  answer("00");
  ASSERT_EQ(m_tag->changeKey(1, newKey, {}), 0);
  Bytes plain = cat(newKey, SimCrypto::crc32Desfire(cat({0xC4, 0x01}, newKey)));
  plain.resize(24, 0);
  EXPECT_EQ(sent().back(), "C401" + toHex(SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, session,
                                                                Bytes(8, 0), plain)));

  // Changing the authenticated key ended the session: nothing more goes out under its key.
  const size_t sentBefore = sent().size();
  EXPECT_EQ(m_tag->changeKey(2, newKey, series(16, 0x80)), DESFire::AuthenticationError);
  EXPECT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), DESFire::AuthenticationError);
  EXPECT_EQ(sent().size(), sentBefore);

  // The card's answer inside the session: status 00 and its CMAC, chained from the
  // cryptogram's last block.
  const auto sealedOk = [&](const Bytes& cryptogram) {
    const Bytes iv(cryptogram.end() - 8, cryptogram.end());
    return "00" + toHex(SimCrypto::cmacFromIv(SimCrypto::Cipher::TwoKeyTdes, session, iv, {0x00}));
  };

  // Another key: XOR with the old key, its CRC, then the CRC of the new key.
  authenticate();
  const Bytes oldKey = series(16, 0x80);
  Bytes mixed(16);
  for (size_t i = 0; i < 16; ++i) mixed[i] = newKey[i] ^ oldKey[i];
  plain = cat(cat(mixed, SimCrypto::crc32Desfire(cat({0xC4, 0x02}, mixed))), SimCrypto::crc32Desfire(newKey));
  plain.resize(24, 0);
  Bytes cryptogram = SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, session, Bytes(8, 0), plain);
  answer(sealedOk(cryptogram));
  ASSERT_EQ(m_tag->changeKey(2, newKey, oldKey), 0);
  EXPECT_EQ(sent().back(), "C402" + toHex(cryptogram));

  // Key settings under the session key.
  authenticate();
  plain = cat({0x0F}, SimCrypto::crc32Desfire({0x54, 0x0F}));
  plain.resize(8, 0);
  cryptogram = SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, session, Bytes(8, 0), plain);
  answer(sealedOk(cryptogram));
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), 0);
  EXPECT_EQ(sent().back(), "54" + toHex(cryptogram));
}

TEST_F(DesfireFrames, SoftwareAuthenticationRefusesAWrongRndA) {
  const Bytes key(16, 0x00);
  const IsoCard card{key, fromHex("0102030405060708")};
  FixedRandom random;
  random.push(fromHex("1112131415161718"));
  answer(card.challenge());
  answer("00" + toHex(series(8)));
  EXPECT_EQ(m_tag->authenticate(0, key), DESFire::AuthenticationError);
  EXPECT_EQ(m_tag->changeKey(0, Bytes(16, 1), {}), DESFire::NoSecureChannel);
}

// A challenge that is not whole cipher blocks deciphers to nothing: no token goes out, and no
// session key is built from empty random numbers.
TEST_F(DesfireFrames, AChallengeOfBrokenBlocksEndsTheSoftwareAuthentication) {
  for (const size_t length : {9u, 12u, 15u}) {
    m_card->journal().clear();
    answer("AF" + toHex(series(length)));
    EXPECT_EQ(m_tag->authenticate(0, Bytes(16, 0)), DESFire::InvalidResponseSize) << length;
    EXPECT_EQ(sent(), std::vector<std::string>{"1A00"}) << length;
  }
}

TEST_F(DesfireFrames, ACardSkippingTheChallengeHasNotAuthenticated) {
  answer("00" + toHex(series(8)));
  EXPECT_EQ(m_tag->authenticate(0, Bytes(16, 0)), DESFire::InvalidResponseSize);
  Bytes rndBEnc;
  answer("00" + toHex(series(16)));
  EXPECT_EQ(m_tag->authenticateAESPart1(0, rndBEnc), DESFire::InvalidResponseSize);
  EXPECT_TRUE(rndBEnc.empty());
  answer("AE");
  EXPECT_EQ(m_tag->authenticateAESPart1(0, rndBEnc), DESFire::AuthenticationError);
}

// A SAM's authentication takes the card's challenge only from an AF answer that holds one
// whole: a success status or a short answer ends it before any SAM is asked (an answer 00
// of a few bytes used to pass, and 8 bytes were then taken from beyond it).
TEST_F(DesfireFrames, SamAuthenticationsRefuseChallengesShorterThanTheyNeed) {
  const auto mifareModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  const auto qjModel = std::make_shared<Sim::QjSam>();
  m_driver->insertSam(0, mifareModel);
  m_driver->insertSam(1, qjModel);
  Bytes atr;
  const auto mifareChannel = std::make_shared<NFC::ISO7816>(m_driver, 0);
  ASSERT_TRUE(mifareChannel->powerOn(&atr));
  m_tag->assignMifareSAM(std::make_shared<NFC::MifareSAM>(mifareChannel, atr));
  const auto qjChannel = std::make_shared<NFC::ISO7816>(m_driver, 1);
  ASSERT_TRUE(qjChannel->powerOn(&atr));
  const auto qj = std::make_shared<NFC::QJsam>(qjChannel, atr);
  NFC::QJsam::SAMinfo info;
  ASSERT_EQ(qj->selectFile(info), 0u);
  m_tag->assignQJsam(qj);

  const std::vector<std::pair<std::string, std::function<DESFire::Error()>>> paths{
      {"MIFARE SAM", [&] { return m_tag->authenticate_MifareSAM(1, 10, 0x00, false, 0); }},
      {"QJ SAM",
       [&] {
         // File 2 of a QJ card comes first.
         m_card->answer(cat({0x00}, series(48)));
         return m_tag->authenticate_QJsam(1, 4);
       }},
      {"QJ reload",
       [&] {
         Bytes out;
         return m_tag->reload_QJcard(1, 4, 1, series(8), 0x09, 7, 250, {}, out);
       }},
  };
  for (const auto& [name, run] : paths) {
    for (const std::string challenge :
         {"00", "0011223344", "001122334455667788", "AF", "AF11223344556677", ""}) {
      mifareModel->journal().clear();
      qjModel->journal().clear();
      answer(challenge);
      EXPECT_EQ(run(), DESFire::InvalidResponseSize) << name << " " << challenge;
      EXPECT_EQ(mifareModel->journal().size(), 0u) << name << " " << challenge;
      EXPECT_EQ(qjModel->journal().size(), 0u) << name << " " << challenge;
    }
  }
}

// The card's side of a CMAC session after a software ISO authentication with a two-key 3DES
// key: the IV starts at zero, each command moves it on by a CMAC the reader does not send,
// each successful answer carries the CMAC over its data and status, enciphered data chain on.
class SoftwareSession : public DesfireFrames {
 protected:
  void authenticate() {
    const IsoCard card{kKey, fromHex("0102030405060708")};
    const Bytes rndA = fromHex("1112131415161718");
    m_random.push(rndA);
    answer(card.challenge());
    const Bytes token = SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, kKey,
                                              fromHex(card.challenge().substr(2)), cat(rndA, rotl(card.rndB)));
    answer(card.finalAnswer(token, rndA));
    ASSERT_EQ(m_tag->authenticate(1, kKey), 0);
    m_iv = Bytes(8, 0);
    m_card->journal().clear();
  }
  void commandSent(const Bytes& frame) { m_iv = mac(frame); }
  // The answer's data, then the first 8 bytes of the chained CMAC over data and status.
  Bytes sealed(const Bytes& data) {
    m_iv = mac(cat(data, {0x00}));
    return cat(data, m_iv);
  }
  Bytes encipher(const Bytes& plain) {
    const Bytes cipher = SimCrypto::encryptCbc(SimCrypto::Cipher::TwoKeyTdes, kSession, m_iv, plain);
    m_iv.assign(cipher.end() - 8, cipher.end());
    return cipher;
  }
  Bytes mac(const Bytes& message) const {
    return SimCrypto::cmacFromIv(SimCrypto::Cipher::TwoKeyTdes, kSession, m_iv, message);
  }

  const Bytes kKey = fromHex("00112233445566778899AABBCCDDEEFF");
  // RndA[0..3] RndB[0..3] RndA[4..7] RndB[4..7].
  const Bytes kSession = fromHex("1112131401020304"
                                 "1516171805060708");
  FixedRandom m_random;
  Bytes m_iv;
};

// The card takes the authenticated key's new value alone, never XORed with the old one: an
// old key the caller gives is not used (the card's rule; a call with the old key is common).
TEST_F(SoftwareSession, ChangingTheAuthenticatedKeyUsesTheNewKeyAloneWhateverOldKeyIsGiven) {
  const Bytes newKey = series(16, 0x40);
  Bytes plain = cat(newKey, SimCrypto::crc32Desfire(cat({0xC4, 0x01}, newKey)));
  plain.resize(24, 0);
  for (const Bytes& oldKey : {Bytes{}, kKey, series(16, 0x80)}) {
    authenticate();
    // The first command of the session: enciphered from a zero IV.
    const std::string expected = "C401" + toHex(encipher(plain));
    answer("00");  // the card has left the session: a bare status
    ASSERT_EQ(m_tag->changeKey(1, newKey, oldKey), 0) << toHex(oldKey);
    EXPECT_EQ(sent(), std::vector<std::string>{expected}) << toHex(oldKey);
  }
}

// New file settings go enciphered in the session (data, CRC-32 over command and data, zero
// padding under the chained IV), plain for a file this side has seen that anyone may change.
TEST_F(SoftwareSession, FileSettingsGoEncipheredUnlessAnyoneMayChangeThem) {
  authenticate();
  Bytes plain = cat({0x01, 0x34, 0x12}, SimCrypto::crc32Desfire({0x5F, 0x07, 0x01, 0x34, 0x12}));
  plain.resize(8, 0);
  const std::string expected = "5F07" + toHex(encipher(plain));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->setFileSettings(7, DESFire::MACed, 0x1234), 0);
  EXPECT_EQ(sent().back(), expected);

  // Free change rights as the card gave them: the settings go plain, the CMAC chain moves on.
  const Bytes settings = fromHex("0000EE11200000");
  commandSent(fromHex("F508"));
  answer("00" + toHex(sealed(settings)));
  DESFire::FileSettings read;
  ASSERT_EQ(m_tag->getFileSettings(8, read), 0);
  commandSent(fromHex("5F08031E11"));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->setFileSettings(8, DESFire::Enciphered, 0x111E), 0);
  EXPECT_EQ(sent().back(), "5F08031E11");
  // Still in step: a MACed answer to the next command checks.
  commandSent(fromHex("6E"));
  answer("00" + toHex(sealed(fromHex("000200"))));
  uint32_t free = 0;
  ASSERT_EQ(m_tag->freeMem(free), 0);
  EXPECT_EQ(free, 0x200u);
}

// Without a SAM the session protects file data itself: MAC mode sends the command's chained
// CMAC after the data; enciphered mode sends data, CRC-32 over command and data and zero
// padding under the chained IV, and takes answers as data, CRC-32 over data and status, padding.
TEST_F(SoftwareSession, FileDataInMacAndEncipheredMode) {
  authenticate();
  const Bytes data = fromHex("A1A2A3A4A5");

  const Bytes macedWrite = cat(fromHex("3D01000000050000"), data);
  commandSent(macedWrite);
  const std::string macedFrame = toHex(cat(macedWrite, m_iv));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->writeData(1, 0, data, false, true, {}), 0);
  EXPECT_EQ(sent().back(), macedFrame);

  const Bytes header = fromHex("3D02000000050000");
  Bytes plain = cat(data, SimCrypto::crc32Desfire(cat(header, data)));
  plain.resize(16, 0);
  const std::string encipheredFrame = toHex(cat(header, encipher(plain)));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->writeData(2, 0, data, true, false, {}), 0);
  EXPECT_EQ(sent().back(), encipheredFrame);

  const Bytes value = fromHex("64000000");
  const Bytes macedCredit = cat(fromHex("0C03"), value);
  commandSent(macedCredit);
  const std::string creditFrame = toHex(cat(macedCredit, m_iv));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->credit(3, 100, false, true, false, {}), 0);
  EXPECT_EQ(sent().back(), creditFrame);

  const auto encipheredAnswer = [&](const Bytes& frame, const Bytes& answerData) {
    commandSent(frame);
    Bytes sealedPlain = cat(answerData, SimCrypto::crc32Desfire(cat(answerData, {0x00})));
    sealedPlain.resize((sealedPlain.size() + 7) / 8 * 8, 0);
    return "00" + toHex(encipher(sealedPlain));
  };
  answer(encipheredAnswer(fromHex("BD02000000050000"), data));
  Bytes back;
  ASSERT_EQ(m_tag->readData(2, 0, 5, back, true), 0);
  EXPECT_EQ(back, data);
  answer(encipheredAnswer(fromHex("6C04"), value));
  uint32_t amount = 0;
  ASSERT_EQ(m_tag->getValue(4, amount, true), 0);
  EXPECT_EQ(amount, 100u);

  // An answer whose CRC is not the card's gives no data and ends the session.
  std::string forged = encipheredAnswer(fromHex("BD02000000050000"), data);
  forged[4] = forged[4] == '0' ? '1' : '0';
  answer(forged);
  Bytes none{0x77};
  EXPECT_EQ(m_tag->readData(2, 0, 5, none, true), DESFire::MacMismatch);
  EXPECT_EQ(none, Bytes{0x77});
  EXPECT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), DESFire::AuthenticationError);
}

TEST_F(SoftwareSession, AnswersLoseTheirMacsAndCommandsStayInStep) {
  authenticate();
  std::string result;
  const struct {
    const char* name;
    std::function<DESFire::Error(DESFire&, std::string&)> run;
    Bytes frame, data;
    std::string expected;
  } steps[] = {
      {"file IDs", [](DESFire& t, std::string& r) { Bytes l; auto e = t.getFileIDs(l); r = toHex(l); return e; },
       {0x6F}, fromHex("0102031F"), "0102031F"},
      {"application IDs",
       [](DESFire& t, std::string& r) {
         std::vector<uint32_t> l;
         auto e = t.getApplicationIDs(l);
         for (uint32_t aid : l) r += std::to_string(aid) + " ";
         return e;
       },
       {0x6A}, fromHex("C3B2A1010000"), "10597059 1 "},
      {"key settings",
       [](DESFire& t, std::string& r) {
         DESFire::KeySettings1 s1;
         DESFire::KeySettings2 s2;
         auto e = t.getKeySettings(s1, s2);
         r = toHex({s1.toByte(), s2.numberOfKeys});
         return e;
       },
       {0x45}, fromHex("0F83"), "0F83"},
      {"empty file list", [](DESFire& t, std::string& r) { Bytes l{9}; auto e = t.getFileIDs(l); r = toHex(l); return e; },
       {0x6F}, {}, ""},
      {"free memory",
       [](DESFire& t, std::string& r) { uint32_t f = 0; auto e = t.freeMem(f); r = std::to_string(f); return e; },
       {0x6E}, fromHex("001002"), "135168"},
      {"deletion", [](DESFire& t, std::string& r) { r = "-"; return t.deleteFile(3); }, {0xDF, 0x03}, {}, "-"},
  };
  // Twice over, so each command follows every other one in the chain.
  for (int round = 0; round < 2; ++round) {
    for (const auto& step : steps) {
      commandSent(step.frame);
      answer("00" + toHex(sealed(step.data)));
      result.clear();
      ASSERT_EQ(step.run(*m_tag, result), 0) << step.name << " " << round;
      EXPECT_EQ(result, step.expected) << step.name;
      EXPECT_EQ(sent().back(), toHex(step.frame)) << step.name;  // the command's MAC is not sent
    }
  }

  // An answer over three frames: one MAC over all their data, at the end of the last.
  commandSent({0x60});
  const Bytes version = fromHex("04010101001805" "04010101041805" "04522C926B1D80BA34C960102024");
  const Bytes wire = sealed(version);
  answer("AF" + toHex(Bytes(wire.begin(), wire.begin() + 7)));
  answer("AF" + toHex(Bytes(wire.begin() + 7, wire.begin() + 14)));
  answer("00" + toHex(Bytes(wire.begin() + 14, wire.end())));
  DESFire::Version v;
  ASSERT_EQ(m_tag->getVersion(v), 0);
  EXPECT_EQ(toHex(v.uid), "04522C926B1D80");
  EXPECT_EQ(v.productionYear, 0x24);

  // Key settings and another key's change continue the chain with their cryptograms.
  Bytes plain = cat({0x0F}, SimCrypto::crc32Desfire({0x54, 0x0F}));
  plain.resize(8, 0);
  const std::string settingsFrame = "54" + toHex(encipher(plain));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), 0);
  EXPECT_EQ(sent().back(), settingsFrame);

  const Bytes newKey = series(16, 0x40), oldKey = series(16, 0x80);
  Bytes mixed(16);
  for (size_t i = 0; i < 16; ++i) mixed[i] = newKey[i] ^ oldKey[i];
  plain = cat(cat(mixed, SimCrypto::crc32Desfire(cat({0xC4, 0x02}, mixed))), SimCrypto::crc32Desfire(newKey));
  plain.resize(24, 0);
  const std::string otherKeyFrame = "C402" + toHex(encipher(plain));
  answer("00" + toHex(sealed({})));
  ASSERT_EQ(m_tag->changeKey(2, newKey, oldKey), 0);
  EXPECT_EQ(sent().back(), otherKeyFrame);

  // The authenticated key itself: the card answers a bare status and leaves the session.
  plain = cat(newKey, SimCrypto::crc32Desfire(cat({0xC4, 0x01}, newKey)));
  plain.resize(24, 0);
  const std::string ownKeyFrame = "C401" + toHex(encipher(plain));
  answer("00");
  ASSERT_EQ(m_tag->changeKey(1, newKey, {}), 0);
  EXPECT_EQ(sent().back(), ownKeyFrame);
  answer("000102");
  Bytes files;
  ASSERT_EQ(m_tag->getFileIDs(files), 0);
  EXPECT_EQ(toHex(files), "0102");
}

TEST_F(SoftwareSession, AnAnswerThatFailsItsCheckGivesNoDataAndEndsTheSession) {
  const Bytes data = fromHex("010203");
  const struct {
    const char* name;
    std::function<std::string(Bytes)> answer;  // from the correctly sealed answer
    DESFire::Error expected;
  } cases[] = {
      {"flipped MAC bit", [](Bytes w) { w.back() ^= 0x01; return "00" + toHex(w); }, DESFire::MacMismatch},
      {"flipped data bit", [](Bytes w) { w[0] ^= 0x80; return "00" + toHex(w); }, DESFire::MacMismatch},
      {"MAC left off", [&](Bytes) { return "00" + toHex(data); }, DESFire::InvalidResponseSize},
      {"error status", [](Bytes) { return std::string("AE"); }, DESFire::AuthenticationError},
  };
  for (const auto& c : cases) {
    authenticate();
    // A command in step first, so the failure comes in the middle of a chain.
    commandSent({0x45});
    answer("00" + toHex(sealed(fromHex("0F83"))));
    DESFire::KeySettings1 s1;
    DESFire::KeySettings2 s2;
    ASSERT_EQ(m_tag->getKeySettings(s1, s2), 0) << c.name;

    commandSent({0x6F});
    answer(c.answer(sealed(data)));
    Bytes files{0x77};
    EXPECT_EQ(m_tag->getFileIDs(files), c.expected) << c.name;
    EXPECT_EQ(toHex(files), "77") << c.name;
    // The session is over: answers are taken as they come, and key changes have no chain.
    answer("000405");
    ASSERT_EQ(m_tag->getFileIDs(files), 0) << c.name;
    EXPECT_EQ(toHex(files), "0405") << c.name;
  }
}

TEST(DesfireSessionKey, QuartersFromBothRandomNumbers) {
  const Bytes rndA = fromHex("A0A1A2A3A4A5A6A7");
  const Bytes rndB = fromHex("B0B1B2B3B4B5B6B7");
  EXPECT_EQ(toHex(DESFire::generateSessionKey(series(16), rndA, rndB)), "A0A1A2A3B0B1B2B3A4A5A6A7B4B5B6B7");
  EXPECT_EQ(toHex(DESFire::generateSessionKey(Bytes(16, 7), rndA, rndB)), "A0A1A2A3B0B1B2B3A0A1A2A3B0B1B2B3");
  // A three-key 3DES key: 16-byte random numbers, a 24-byte session key.
  const Bytes rndA16 = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  const Bytes rndB16 = fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  EXPECT_EQ(toHex(DESFire::generateSessionKey(series(24), rndA16, rndB16)),
            "A0A1A2A3B0B1B2B3A6A7A8A9B6B7B8B9ACADAEAFBCBDBEBF");
}

// ---- EV2 ----

const nlohmann::json& an12196() {
  return TestSupport::vectors().at("desfire_ev2_first_auth_and_mac");
}
Bytes vec(const char* name) {
  return fromHex(an12196().at(name).get<std::string>());
}

Bytes macT(const Bytes& key, const Bytes& input) {
  const Bytes full = SimCrypto::cmac(SimCrypto::Cipher::Aes128, key, input);
  Bytes t;
  for (size_t i = 1; i < 16; i += 2) t.push_back(full[i]);
  return t;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DesfireEV2Frames, WithoutASamTheSessionMacKeyComesFromTheFallbackKey) {
  const nlohmann::json& an12343 = TestSupport::vectors().at("desfire_ev2_session_keys");
  const auto of = [](const nlohmann::json& set, const char* name) {
    return fromHex(set.at(name).get<std::string>());
  };
  const Bytes configured = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  const struct {
    const char* source;
    Bytes key, rndA, rndB, macKey;
  } cases[] = {
      // Published session keys under the default (all-zero) setting.
      {"AN12196", vec("key"), vec("rnd_a"), vec("rnd_b"), vec("session_mac_key")},
      {"AN12343", of(an12343, "key"), of(an12343, "rnd_a"), of(an12343, "rnd_b"), of(an12343, "session_mac_key")},
      // Another setting: the CMAC of the published session vector under that key.
      {"configured", configured, vec("rnd_a"), vec("rnd_b"),
       SimCrypto::cmac(SimCrypto::Cipher::Aes128, configured, vec("session_vector_sv2"))},
  };
  TestSupport::LogCapture log;
  size_t calls = 0;
  for (const auto& c : cases) {
    DESFire::setFallbackKey(c.key);
    for (int i = 0; i < 2; ++i, ++calls)
      EXPECT_EQ(toHex(m_tag->generateSessionKeyMac(c.rndA, c.rndB)), toHex(c.macKey)) << c.source;
  }
  DESFire::setFallbackKey(Bytes(16, 0));
  // A warning at every use, the default-key line with it, and neither key nor secret in the log.
  const std::string text = log.text();
  EXPECT_EQ(occurrences(text, "fallback key"), calls);
  EXPECT_EQ(occurrences(text, "No SAM. Using default key."), calls);
  for (const auto& c : cases) {
    EXPECT_EQ(text.find(toHex(c.macKey)), std::string::npos) << c.source;
    EXPECT_EQ(text.find(toHex(c.rndA)), std::string::npos) << c.source;
  }
  EXPECT_EQ(text.find(toHex(configured)), std::string::npos);
  // Nothing went to the card.
  EXPECT_TRUE(sent().empty());
}

class DesfireEV2Session : public DesfireEV2Frames {
 protected:
  // The published exchange: card challenge, reader token, card answer.
  void authenticate() {
    m_random.push(vec("rnd_a"));
    answer("AF" + toHex(vec("picc_encrypted_rnd_b")));
    answer("00" + toHex(vec("picc_encrypted_answer")));
    ASSERT_EQ(m_tag->authenticateEV2First(0, vec("key")), 0);
  }
  // A card answer with its MAC at the counter the card has after this command.
  void answerMaced(const Bytes& data, uint16_t counter) {
    Bytes input{0x00, static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8)};
    input = cat(cat(input, vec("transaction_identifier")), data);
    answer("00" + toHex(cat(data, macT(vec("session_mac_key"), input))));
  }
  Bytes commandMac(const Bytes& frame, uint16_t counter) {
    Bytes input{frame[0], static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8)};
    input = cat(cat(input, vec("transaction_identifier")), Bytes(frame.begin() + 1, frame.end()));
    return macT(vec("session_mac_key"), input);
  }

  FixedRandom m_random;
};

TEST_F(DesfireEV2Session, PublishedFirstAuthenticationAndMacs) {
  TestSupport::LogCapture log;
  authenticate();
  for (const char* secret : {"rnd_a", "rnd_b", "session_mac_key"})
    EXPECT_EQ(log.text().find(an12196().at(secret).get<std::string>()), std::string::npos) << secret;
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"710000", "AF" + toHex(vec("pcd_encrypted_rnd_a_rnd_b_rotated"))}));
  EXPECT_TRUE(m_tag->authenticated());
  EXPECT_EQ(m_tag->transactionId(), vec("transaction_identifier"));
  EXPECT_EQ(toHex(DESFireEV2::sessionVector(vec("rnd_a"), vec("rnd_b"))), toHex(vec("session_vector_sv2")));

  // One command at counter 0 brings the session to the published counter 1.
  answerMaced({}, 1);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  const Bytes input = vec("command_mac_input");
  const Bytes frame = cat({input[0]}, Bytes(input.begin() + 7, input.end()));
  EXPECT_EQ(toHex(m_tag->requestMAC(frame)), toHex(vec("command_mac_truncated")));
  EXPECT_EQ(m_tag->decodeResponse(DESFire::MACed, cat({0x00}, vec("response_mac_truncated"))), 0);
  EXPECT_EQ(m_tag->commandCounter(), 2);
}

TEST_F(DesfireEV2Session, EveryCommandCarriesAndChecksMacs) {
  authenticate();
  uint16_t counter = 0;
  const Bytes record = series(16, 0x30);
  for (int round = 0; round < 50; ++round) {
    answerMaced(record, ++counter);
    Bytes data;
    ASSERT_EQ(m_tag->readData(1, 0, 16, data, false), 0) << round;
    EXPECT_EQ(data, record);
    const Bytes readFrame = fromHex("BD01000000100000");
    EXPECT_EQ(sent().back(), toHex(cat(readFrame, commandMac(readFrame, counter - 1))));

    // A value file in MAC mode (a plain one's credit goes without MAC: see below).
    answerMaced({}, ++counter);
    ASSERT_EQ(m_tag->credit(2, 100, false, true, false, {}), 0);
    const Bytes creditFrame = fromHex("0C0264000000");
    EXPECT_EQ(sent().back(), toHex(cat(creditFrame, commandMac(creditFrame, counter - 1))));
  }
  EXPECT_EQ(m_tag->commandCounter(), counter);

  // A success answer too short for what the command decodes also ends the session.
  answerMaced(fromHex("00"), ++counter);
  DESFire::FileSettings settings;
  EXPECT_EQ(m_tag->getFileSettings(1, settings), DESFire::InvalidResponseSize);
  EXPECT_FALSE(m_tag->authenticated());
}

// A plain file's data go as a real card takes them in a session: no MAC on the command or the
// answer, the pair still advancing the counter that later MACs cover. Reads know a file as
// plain once its settings have been seen.
TEST_F(DesfireEV2Session, PlainFilesGoWithoutMacsAndStillCount) {
  authenticate();
  answer("00");
  ASSERT_EQ(m_tag->writeData(3, 0, fromHex("A1A2"), false, false, {}), 0);
  EXPECT_EQ(sent().back(), "3D03000000020000A1A2");
  answer("00");
  ASSERT_EQ(m_tag->debit(4, 5, false, false, false, {}), 0);
  EXPECT_EQ(sent().back(), "DC0405000000");
  EXPECT_EQ(m_tag->commandCounter(), 2);

  // The settings of file 3: a data file in plain mode, answered MACed at counter 3.
  const Bytes settings = fromHex("000000EEEE100000");
  answerMaced(settings, 3);
  DESFire::FileSettings fs;
  ASSERT_EQ(m_tag->getFileSettings(3, fs), 0);
  answer("00A1A2");
  Bytes data;
  ASSERT_EQ(m_tag->readData(3, 0, 2, data, false), 0);
  EXPECT_EQ(sent().back(), "BD03000000020000");
  EXPECT_EQ(data, fromHex("A1A2"));
  EXPECT_EQ(m_tag->commandCounter(), 4);

  // The next MACed command covers the counter the plain pairs moved on.
  answerMaced({}, 5);
  ASSERT_EQ(m_tag->commitTransaction(), 0);
  EXPECT_EQ(sent().back(), "C7" + toHex(commandMac({0xC7}, 4)));
  EXPECT_TRUE(m_tag->authenticated());

  // A plain answer with an error ends the session as any other.
  answer("BE");
  EXPECT_EQ(m_tag->writeData(3, 0, series(20), false, false, {}), 0xBE);
  EXPECT_FALSE(m_tag->authenticated());
}

TEST_F(DesfireEV2Session, LongWritesSplitAfterTheMac) {
  authenticate();
  const Bytes data = series(54);
  answer("AF");
  answerMaced({}, 1);
  ASSERT_EQ(m_tag->writeData(1, 0, data, false, true, {}), 0);
  const Bytes frame = cat(fromHex("3D01000000360000"), data);
  const Bytes wire = cat(frame, commandMac(frame, 0));
  ASSERT_EQ(wire.size(), 70u);
  EXPECT_EQ(m_card->journal().entries().at(2).command, Bytes(wire.begin(), wire.begin() + 60));
  EXPECT_EQ(m_card->journal().entries().at(3).command, cat({0xAF}, Bytes(wire.begin() + 60, wire.end())));
}

TEST_F(DesfireEV2Session, AFlippedBitInTheAnswerMacYieldsNoData) {
  authenticate();
  const Bytes record = series(8);
  Bytes input = cat(cat(Bytes{0x00, 0x01, 0x00}, vec("transaction_identifier")), record);
  Bytes mac = macT(vec("session_mac_key"), input);
  mac[7] ^= 0x01;
  answer("00" + toHex(cat(record, mac)));
  Bytes data = {0x55};
  EXPECT_EQ(m_tag->readData(1, 0, 8, data, false), DESFire::MacMismatch);
  EXPECT_EQ(data, Bytes{0x55});
  EXPECT_FALSE(m_tag->authenticated());
}

TEST_F(DesfireEV2Session, NoChangesToACommitOrAbortKeepsTheSessionAndItsCounter) {
  const std::vector<std::pair<std::function<DESFire::Error(DESFireEV2&)>, Bytes>> cases{
      {[](DESFireEV2& t) { return t.commitTransaction(); }, {0xC7}},
      {[](DESFireEV2& t) { return t.abortTransaction(); }, {0xA7}},
  };
  for (const auto& [run, frame] : cases) {
    authenticate();
    answerMaced({}, 1);
    ASSERT_EQ(run(*m_tag), 0);
    // The bare status: no MAC to check, the counter stays at 1.
    answer("0C");
    EXPECT_EQ(run(*m_tag), DESFire::NoChanges);
    EXPECT_TRUE(m_tag->authenticated());
    EXPECT_EQ(m_tag->commandCounter(), 1);
    EXPECT_EQ(sent().back(), toHex(cat(frame, commandMac(frame, 1))));
    // The next command is MACed at the same counter and its answer checked at the next one.
    const Bytes record = series(8, 0x40);
    answerMaced(record, 2);
    Bytes data;
    ASSERT_EQ(m_tag->readData(1, 0, 8, data, false), 0);
    EXPECT_EQ(data, record);
    const Bytes readFrame = fromHex("BD01000000080000");
    EXPECT_EQ(sent().back(), toHex(cat(readFrame, commandMac(readFrame, 1))));
    EXPECT_EQ(m_tag->commandCounter(), 2);
  }
  // Only a commit or an abort answers "no changes"; from any other command it is an error.
  authenticate();
  answer("0C");
  Bytes data;
  EXPECT_EQ(m_tag->readData(1, 0, 8, data, false), DESFire::NoChanges);
  EXPECT_FALSE(m_tag->authenticated());
}

TEST_F(DesfireEV2Session, ErrorsAndSelectionEndTheSession) {
  authenticate();
  answer("9D");
  EXPECT_EQ(m_tag->commitTransaction(), 0x9D);
  EXPECT_FALSE(m_tag->authenticated());
  answer("00");
  EXPECT_EQ(m_tag->commitTransaction(), 0);
  EXPECT_EQ(sent().back(), "C7");

  authenticate();
  answer("00");  // no MAC
  EXPECT_EQ(m_tag->commitTransaction(), DESFire::InvalidResponseSize);

  authenticate();
  answer("00");
  EXPECT_EQ(m_tag->selectApplication(0x000001), 0);
  EXPECT_EQ(sent().back(), "5A010000");
  EXPECT_FALSE(m_tag->authenticated());
}

// Full mode: data enciphered with the session's encryption key from the counter's IV, padded
// with 80 00..., and the MAC over the cipher text.
TEST_F(DesfireEV2Session, EncipheredDataUnderThePublishedEncryptionKey) {
  authenticate();
  const Bytes encKey = vec("session_enc_key");
  const Bytes ti = vec("transaction_identifier");
  auto iv = [&](uint8_t a, uint8_t b, uint16_t counter) {
    Bytes block = cat(cat({a, b}, ti), {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8)});
    block.resize(16, 0);
    return SimCrypto::encryptCbc(SimCrypto::Cipher::Aes128, encKey, Bytes(16, 0), block);
  };

  const Bytes data = series(16, 0x50);
  Bytes padded = cat(data, {0x80});
  padded.resize(32, 0);
  const Bytes cipherText =
      SimCrypto::encryptCbc(SimCrypto::Cipher::Aes128, encKey, iv(0xA5, 0x5A, 0), padded);
  answerMaced({}, 1);
  ASSERT_EQ(m_tag->writeData(3, 0, data, true, false, {}), 0);
  const Bytes frame = cat(fromHex("3D03000000100000"), cipherText);
  EXPECT_EQ(sent().back(), toHex(cat(frame, commandMac(frame, 0))));

  const Bytes record = series(5, 0x60);
  Bytes plainAnswer = cat(record, {0x80});
  plainAnswer.resize(16, 0);
  answerMaced(SimCrypto::encryptCbc(SimCrypto::Cipher::Aes128, encKey, iv(0x5A, 0xA5, 2), plainAnswer), 2);
  Bytes back;
  ASSERT_EQ(m_tag->readData(3, 0, 5, back, true), 0);
  EXPECT_EQ(back, record);

  // Cipher text whose padding is not the session's is not the card's data.
  answerMaced(Bytes(16, 0x11), 3);
  back = {0x42};
  EXPECT_EQ(m_tag->readData(3, 0, 5, back, true), DESFire::InvalidResponseSize);
  EXPECT_EQ(back, Bytes{0x42});
  EXPECT_FALSE(m_tag->authenticated());
}

// Key changes, key settings and file settings in the session: their data go enciphered under
// the session's encryption key (ISO 9797-1 padding, the command IV at the counter), then MACed
// over the cipher text. Computed here with OpenSSL from the published session keys.
TEST_F(DesfireEV2Session, KeyAndSettingChangesGoEncipheredUnderTheSession) {
  TestSupport::LogCapture log;
  authenticate();
  const Bytes encKey = vec("session_enc_key");
  const auto enciphered = [&](const Bytes& plain, uint16_t counter) {
    Bytes block = cat(cat({0xA5, 0x5A}, vec("transaction_identifier")),
                      {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8)});
    block.resize(16, 0);
    const Bytes iv = SimCrypto::encryptCbc(SimCrypto::Cipher::Aes128, encKey, Bytes(16, 0), block);
    Bytes padded = cat(plain, {0x80});
    padded.resize((padded.size() + 15) / 16 * 16, 0);
    return SimCrypto::encryptCbc(SimCrypto::Cipher::Aes128, encKey, iv, padded);
  };
  const auto expectSent = [&](const Bytes& head, const Bytes& plain, uint16_t counter) {
    const Bytes frame = cat(head, enciphered(plain, counter));
    EXPECT_EQ(sent().back(), toHex(cat(frame, commandMac(frame, counter)))) << toHex(head);
  };
  const Bytes newKey = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes oldKey = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  Bytes delta(16);
  for (size_t i = 0; i < 16; ++i) delta[i] = newKey[i] ^ oldKey[i];

  // Another key than the authenticated one: the XOR with its current value, the version and
  // the CRC of the new key.
  answerMaced({}, 1);
  ASSERT_EQ(m_tag->changeKey(2, newKey, oldKey, 0x05), 0);
  expectSent({0xC4, 0x02}, cat(cat(delta, {0x05}), SimCrypto::crc32Desfire(newKey)), 0);

  answerMaced({}, 2);
  ASSERT_EQ(m_tag->changeKeySettings({1, 1, 1, 1, 0}), 0);
  expectSent({0x54}, {0x0F}, 1);

  answerMaced({}, 3);
  ASSERT_EQ(m_tag->setFileSettings(1, DESFire::Enciphered, 0x1234), 0);
  expectSent({0x5F, 0x01}, {0x03, 0x34, 0x12}, 2);

  // A SAM's or caller's ready cryptogram is not under this session: nothing goes out.
  const size_t frames = sent().size();
  EXPECT_EQ(m_tag->changeKeyCrypto(2, Bytes(32, 0x5A)), DESFire::NoSecureChannel);
  EXPECT_EQ(sent().size(), frames);
  EXPECT_TRUE(m_tag->authenticated());

  // The authenticated key itself: the new key and its version; the card answers a bare status
  // and leaves the session.
  answer("00");
  ASSERT_EQ(m_tag->changeKey(0, newKey, oldKey, 0x01), 0);
  expectSent({0xC4, 0x00}, cat(newKey, {0x01}), 3);
  EXPECT_FALSE(m_tag->authenticated());

  // No key value crossed the air or reached the trace in clear.
  for (const Bytes& secret : {newKey, oldKey, delta}) {
    for (const std::string& frame : sent()) EXPECT_EQ(frame.find(toHex(secret)), std::string::npos);
    EXPECT_EQ(log.text().find(toHex(secret)), std::string::npos);
  }
}

TEST_F(DesfireEV2Session, AChangeOfAnotherKeyAnsweredWithoutAMacEndsTheSession) {
  authenticate();
  answer("00");
  EXPECT_EQ(m_tag->changeKey(2, Bytes(16, 0x22), {}, 0), DESFire::InvalidResponseSize);
  EXPECT_FALSE(m_tag->authenticated());
}

TEST_F(DesfireEV2Session, AWrongRndALeavesTheObjectUnauthenticated) {
  m_random.push(series(16));  // not the RndA the card's answer holds
  answer("AF" + toHex(vec("picc_encrypted_rnd_b")));
  answer("00" + toHex(vec("picc_encrypted_answer")));
  EXPECT_EQ(m_tag->authenticateEV2First(0, vec("key")), DESFire::RndAMismatch);
  EXPECT_FALSE(m_tag->authenticated());
  answer("00");
  EXPECT_EQ(m_tag->commitTransaction(), 0);
  EXPECT_EQ(sent().back(), "C7");
}

}  // namespace desfire_frames_test
}  // namespace
