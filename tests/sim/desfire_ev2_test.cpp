// ctest-labels: crypto
// EV2 first authentication and secure messaging of the DESFire model, replayed against the
// published NXP AN12196 exchange with the card's random numbers fixed.
#include <gtest/gtest.h>

#include "sim/models/cards/DesfireChannel.h"
#include "tests/sim/DesfirePcd.h"
#include "tests/support/TestSupport.h"

using TestPcd::Bytes;
using TestPcd::cat;
using TestSupport::fromHex;

namespace {
namespace desfire_ev2_test {

const nlohmann::json& trace() {
  return TestSupport::vectors().at("desfire_ev2_first_auth_and_mac");
}
Bytes hexOf(const char* key) {
  return fromHex(trace().at(key).get<std::string>());
}

// An EV2 card with application 000001 holding one AES key (zero) and a data file 2 whose
// settings only key 0 may change.
class Ev2Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPcd::Pcd setup(card);
    ASSERT_EQ(setup.raw({0xCA, 0x01, 0x00, 0x00, 0x0F, 0x81}).status, 0x00);
    ASSERT_EQ(setup.select(1), 0x00);
    ASSERT_EQ(setup.raw({0xCD, 0x02, 0x00, 0xE0, 0xEE, 0x20, 0x00, 0x00}).status, 0x00);
    card.journal().clear();
    card.random().queue(hexOf("rnd_b"));
    card.random().queue(hexOf("transaction_identifier"));
  }

  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev2};
  TestPcd::Pcd pcd{card};
};

TEST_F(Ev2Trace, AuthenticateEv2FirstReplaysByteForByte) {
  ASSERT_EQ(pcd.authenticateEv2First(0, hexOf("key"), hexOf("rnd_a")), 0x00);
  const auto& e = card.journal().entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].command, (Bytes{0x71, 0x00, 0x00}));
  EXPECT_EQ(*e[0].answer, cat({0xAF}, hexOf("picc_encrypted_rnd_b")));
  EXPECT_EQ(e[1].command, cat({0xAF}, hexOf("pcd_encrypted_rnd_a_rnd_b_rotated")));
  EXPECT_EQ(*e[1].answer, cat({0x00}, hexOf("picc_encrypted_answer")));
  EXPECT_EQ(pcd.ti(), hexOf("transaction_identifier"));
}

TEST_F(Ev2Trace, CommandMacOfTheTraceIsAcceptedAndOneBitOffIsNot) {
  ASSERT_EQ(pcd.authenticateEv2First(0, hexOf("key"), hexOf("rnd_a")), 0x00);
  ASSERT_EQ(pcd.command({0x45}).status, 0x00);  // command counter 0 -> 1
  ASSERT_EQ(pcd.counter(), 1);
  // The trace's ChangeFileSettings at counter 1 (its MAC input starts 5F 0100 TI 02 ...).
  Bytes input = hexOf("command_mac_input");
  Bytes frame = cat(cat({0x5F}, Bytes(input.begin() + 7, input.end())), hexOf("command_mac_truncated"));
  // The MAC holds, so the card goes on to the settings: the trace's options are a tag's secure
  // dynamic messaging, which a DESFire EV2 refuses as a parameter error, not as a MAC error.
  EXPECT_EQ(pcd.frame(frame), (Bytes{0x9E}));

  Sim::DesfireCard other{Sim::DesfireCard::Generation::Ev2};
  TestPcd::Pcd again(other);
  ASSERT_EQ(again.raw({0xCA, 0x01, 0x00, 0x00, 0x0F, 0x81}).status, 0x00);
  ASSERT_EQ(again.select(1), 0x00);
  ASSERT_EQ(again.raw({0xCD, 0x02, 0x00, 0xE0, 0xEE, 0x20, 0x00, 0x00}).status, 0x00);
  other.random().queue(hexOf("rnd_b"));
  other.random().queue(hexOf("transaction_identifier"));
  ASSERT_EQ(again.authenticateEv2First(0, hexOf("key"), hexOf("rnd_a")), 0x00);
  ASSERT_EQ(again.command({0x45}).status, 0x00);
  frame.back() ^= 0x01;
  EXPECT_EQ(again.frame(frame), (Bytes{0x1E}));
  // The error ended the session: a correctly MACed command is now refused as well.
  EXPECT_NE(again.frame(cat({0x45}, again.macT(0x45, {}, {}))), (Bytes{0x00}));
}

TEST_F(Ev2Trace, AnswerMacOfTheTraceAtCounterTwo) {
  ASSERT_EQ(pcd.authenticateEv2First(0, hexOf("key"), hexOf("rnd_a")), 0x00);
  ASSERT_EQ(pcd.command({0x45}).status, 0x00);
  // A command at counter 1 whose answer carries no data: its MAC input is the trace's 00 0200 TI.
  Bytes head{0xCD, 0x03, 0x00, 0xEE, 0xEE, 0x10, 0x00, 0x00};
  Bytes answer = pcd.frame(cat(head, pcd.macT(0xCD, Bytes(head.begin() + 1, head.end()), {})));
  EXPECT_EQ(answer, cat({0x00}, hexOf("response_mac_truncated")));
}

TEST(DesfireEv2, SecureMessagingCoversDataRecordsAndTransactions) {
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev2};
  TestPcd::Pcd pcd(card);
  Bytes key(16, 0);
  ASSERT_EQ(pcd.raw({0xCA, 0x02, 0x00, 0x00, 0x0F, 0x82}).status, 0x00);
  ASSERT_EQ(pcd.select(2), 0x00);
  // Backup file, read and write with key 1 enciphered; a plain record file with free access.
  ASSERT_EQ(pcd.raw({0xCB, 0x01, 0x03, 0x11, 0x11, 0x50, 0x00, 0x00}).status, 0x00);
  ASSERT_EQ(pcd.raw({0xC1, 0x02, 0x00, 0xEE, 0xEE, 0x08, 0x00, 0x00, 0x04, 0x00, 0x00}).status, 0x00);
  ASSERT_EQ(pcd.authenticateEv2First(1, key, Bytes(16, 0x33)), 0x00);

  Bytes data(70);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  EXPECT_EQ(pcd.command({0x3D, 0x01, 0, 0, 0, 70, 0, 0}, data, true, true).status, 0x00);
  // The record file is free: its data go without MAC, as a real card takes them.
  EXPECT_EQ(pcd.ev2Plain({0x3B, 0x02, 0, 0, 0, 8, 0, 0}, Bytes(8, 0xAB)).status, 0x00);
  EXPECT_EQ(pcd.command({0xC7}).status, 0x00);
  auto read = pcd.command({0xBD, 0x01, 0, 0, 0, 70, 0, 0}, {}, true, true, 70);
  EXPECT_EQ(read.status, 0x00);
  EXPECT_EQ(read.data, data);
  auto records = pcd.ev2Plain({0xBB, 0x02, 0, 0, 0, 1, 0, 0});
  EXPECT_EQ(records.status, 0x00);
  EXPECT_EQ(records.data, Bytes(8, 0xAB));
  EXPECT_EQ(pcd.command({0x51}, {}, true, true, 7).data, card.identity().uid);
  EXPECT_EQ(pcd.counter(), 6);  // one step per command since the authentication, plain ones too
  // Without the MAC the card does not take the command.
  EXPECT_EQ(pcd.frame({0xC7}), (Bytes{0x7E}));
}

TEST(DesfireEv2, Ev1CardDoesNotKnowEv2Authentication) {
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev1};
  EXPECT_EQ(TestPcd::Pcd(card).frame({0x71, 0x00, 0x00}), (Bytes{0x1C}));
}

TEST(DesfireEv2, FirstAuthenticationEchoesThePcdCapabilities) {
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev2};
  TestPcd::Pcd pcd(card);
  ASSERT_EQ(pcd.raw({0xCA, 0x01, 0x00, 0x00, 0x0F, 0x81}).status, 0x00);
  ASSERT_EQ(pcd.select(1), 0x00);
  Bytes key(16, 0), rndA(16, 0x21), caps{0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(pcd.frame({0x71, 0x00, 0x07}), (Bytes{0x7E})) << "capability length beyond the bytes sent";
  Bytes first = pcd.frame(cat({0x71, 0x00, 0x01}, {0x02}));
  ASSERT_EQ(first.size(), 17u);
  Bytes rndB = TestPcd::cbc("AES-128-CBC", key, Bytes(16, 0), Bytes(first.begin() + 1, first.end()), false);
  Bytes token = TestPcd::cbc("AES-128-CBC", key, Bytes(16, 0), cat(rndA, TestPcd::rotl(rndB)), true);
  Bytes second = pcd.frame(cat({0xAF}, token));
  ASSERT_EQ(second.size(), 33u);
  Bytes plain =
      TestPcd::cbc("AES-128-CBC", key, Bytes(16, 0), Bytes(second.begin() + 1, second.end()), false);
  EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 20), TestPcd::rotl(rndA));
  EXPECT_EQ(Bytes(plain.begin() + 20, plain.begin() + 26), Bytes(6, 0)) << "PDcap2";
  EXPECT_EQ(Bytes(plain.begin() + 26, plain.end()), caps) << "PCDcap2 as sent, padded";
  // A DES key does not take the EV2 authentication.
  ASSERT_EQ(pcd.select(0), 0x00);
  EXPECT_EQ(pcd.frame({0x71, 0x00, 0x00}), (Bytes{0xAE}));
}

// NXP AN12343 (MIFARE DESFire Light features and hints), tables 23 and 24: the card's side of
// a WriteData in MAC mode at command counter 0 and a ReadData at counter 1, with the
// published MAC key and TI; the trace's card takes the ISO command codes 8D and AD.
TEST(DesfireEv2, ModelChannelAnswersThePublishedMacModeTrace) {
  const Bytes ti = fromHex("E2D3AF69");
  Sim::Desfire::Ev2Channel channel(ti, fromHex("9366FA195EB566F5BD2BAD4020B83002"),
                                   fromHex("C4C9F2A734F32967FAC80A0F37C764F0"));
  const Bytes written(25, 0x22);
  const Sim::Desfire::Opened write =
      channel.openCommand(fromHex("8D00000000190000"), cat(written, fromHex("68F2C28C575A1628")),
                          Sim::Desfire::CommMode::Mac, written.size(), 0);
  ASSERT_EQ(write.status, 0x00);
  EXPECT_EQ(write.data, written);
  EXPECT_EQ(channel.sealAnswer({}, Sim::Desfire::CommMode::Mac), fromHex("0820F68898C2A7F1"));

  const Sim::Desfire::Opened read = channel.openCommand(
      fromHex("AD00000000300000"), fromHex("0D9BE191D5960834"), Sim::Desfire::CommMode::Mac, 0, 0);
  ASSERT_EQ(read.status, 0x00);
  Bytes content = written;
  content.resize(48, 0x00);
  EXPECT_EQ(channel.sealAnswer(content, Sim::Desfire::CommMode::Mac),
            cat(content, fromHex("A49A44222D926666")));
}

// A real EV2 card takes new keys, key settings and file settings only enciphered under the
// session: the same data in MAC mode alone are refused and change nothing.
TEST(DesfireEv2, KeyAndSettingChangesAreTakenOnlyEnciphered) {
  Sim::DesfireCard card{Sim::DesfireCard::Generation::Ev2};
  TestPcd::Pcd pcd(card);
  const Bytes zero(16, 0);
  const Bytes newKey = fromHex("00112233445566778899AABBCCDDEEFF");
  ASSERT_EQ(pcd.raw({0xCA, 0x03, 0x00, 0x00, 0x0F, 0x83}).status, 0x00);
  ASSERT_EQ(pcd.select(3), 0x00);
  // A data file whose settings only key 0 may change.
  ASSERT_EQ(pcd.raw({0xCD, 0x01, 0x00, 0xE0, 0xEE, 0x20, 0x00, 0x00}).status, 0x00);
  // Key 2's current value is zero: the XOR with it is the new key itself.
  const Bytes keyData = cat(cat(newKey, {0x01}), TestPcd::crc32(newKey));
  const struct {
    const char* what;
    Bytes head, data;
  } changes[] = {
      {"ChangeKey", {0xC4, 0x02}, keyData},
      {"ChangeKeySettings", {0x54}, {0x0B}},
      {"ChangeFileSettings", {0x5F, 0x01}, {0x03, 0xE0, 0xEE}},
  };
  for (const auto& c : changes) {
    ASSERT_EQ(pcd.authenticateEv2First(0, zero, Bytes(16, 0x33)), 0x00) << c.what;
    EXPECT_NE(pcd.command(c.head, c.data, true, false).status, 0x00) << c.what;
  }
  EXPECT_NE(pcd.authenticateEv2First(2, newKey, Bytes(16, 0x33)), 0x00);
  ASSERT_EQ(pcd.select(3), 0x00);
  ASSERT_EQ(pcd.authenticateEv2First(0, zero, Bytes(16, 0x33)), 0x00);
  EXPECT_EQ(pcd.command({0x45}).data, (Bytes{0x0F, 0x83}));
  EXPECT_EQ(pcd.command({0xF5, 0x01}).data[1], 0x00);

  for (const auto& c : changes) EXPECT_EQ(pcd.command(c.head, c.data, true, true).status, 0x00) << c.what;
  EXPECT_EQ(pcd.command({0x45}).data, (Bytes{0x0B, 0x83}));
  EXPECT_EQ(pcd.command({0xF5, 0x01}).data[1], 0x03);
  EXPECT_EQ(pcd.authenticateEv2First(2, newKey, Bytes(16, 0x33)), 0x00);
}

}  // namespace desfire_ev2_test
}  // namespace
