// ctest-labels: crypto
// The SAM models and the DESFire card model must agree at byte level: the reader only relays
// the card's challenge to the SAM and the SAM's token to the card, as the product does.
#include <gtest/gtest.h>

#include <ostream>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjCardApplication.h"
#include "sim/models/sams/QjSam.h"
#include "tests/sim/SamAnswer.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using Sim::DesfireCard;
using Sim::MifareSam;
using Sim::QjSam;
using Sim::SamKeyEntry;
using Sim::SamKeyType;
using TestSam::dataOf;
using TestSam::statusOf;
using TestSupport::fromHex;
using Cipher = Sim::Crypto::Cipher;

namespace {
namespace sam_card_test {

// Builds a case 4 APDU with class 80 and P2 fixed at 0: a one-byte length, the data, then a
// closing Le of 00. For example, apdu(0x7C, 0x00, {0x64, 0x00}) gives 80 7C 00 00 02 64 00 00.
// Data must stay within 255 bytes, because the length is cut to one byte.
Bytes apdu(uint8_t ins, uint8_t p1, const Bytes& data) {
  Bytes command{0x80, ins, p1, 0x00, uint8_t(data.size())};
  command.insert(command.end(), data.begin(), data.end());
  command.push_back(0x00);
  return command;
}

// Gives the card's PICC master key the value and type; the card keeps key settings 0x0F.
void setPiccMasterKey(DesfireCard& card, uint8_t typeBits, const Bytes& key) {
  // Editing the saved state replaces the key without an authenticated key change, and whatever is
  // not touched here goes back as it was saved.
  Sim::Json state = card.saveState();
  // The type bits sit above the key count, here 1: AES gives 0x80 | 0x01 = 0x81. Type and value
  // must change together, since a three-key TDES key is 24 bytes long and the others are 16.
  state["picc"]["keySettings2"] = uint8_t(typeBits | 0x01);
  state["picc"]["keys"][0]["value"] = Sim::toHex(key);
  card.loadState(state);
}

// One key described from both sides: cardKeyType, samKeyType, cipher and the length of samKey must
// agree within a row. The cipher is used only to derive the diversified card key.
struct Case {
  const char* name;
  uint8_t cardCommand;  // 0A native, 1A ISO, AA AES, 71 EV2 first
  uint8_t cardKeyType;  // the card's key type bits
  SamKeyType samKeyType;
  Cipher cipher;
  Bytes samKey;
  bool diversify;
};

// Names the case in the test's name: printed as raw bytes, the name held the case's addresses and
// changed from one build to the next.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SamAndCard : public ::testing::TestWithParam<Case> {};

TEST_P(SamAndCard, PiccAuthenticationThroughTheSam) {
  const Case& c = GetParam();
  DesfireCard card(c.cardCommand == 0x71 ? DesfireCard::Generation::Ev2 : DesfireCard::Generation::Ev1);
  // The same bytes serve twice: they derive the card's key below and, when diversifying, follow
  // the challenge in part1 so that the SAM can derive that key too.
  const Bytes divInput = Sim::concat(Bytes{0x88}, card.identity().uid);
  // When diversifying, the card holds only the derived key while the SAM keeps samKey, so the
  // handshake succeeds only if both derivations agree.
  const Bytes cardKey =
      c.diversify ? Sim::KeyDiversification::an10922(c.cipher, c.samKey, divInput) : c.samKey;
  setPiccMasterKey(card, c.cardKeyType, cardKey);

  MifareSam sam(MifareSam::Generation::AV3);
  // The entry number 20 is the one part1 names in its first byte.
  sam.personalise({{20, SamKeyEntry::withKeys(c.samKeyType, Sim::SamKeyClass::Picc, c.samKey)}}, "", false);

  // The EV2 start has one byte more than the others, the length of the reader capabilities, here
  // none. Key number 0 is the master key replaced above.
  const Bytes start = c.cardCommand == 0x71 ? Bytes{0x71, 0x00, 0x00} : Bytes{c.cardCommand, 0x00};
  const Bytes challenge = *card.exchange(start).frame;
  ASSERT_EQ(challenge[0], 0xAF);
  // The EV2 and diversification flags combine: ev2_diversified gives 0x89, plain aes gives 0x00.
  const uint8_t mode = uint8_t((c.cardCommand == 0x71 ? 0x80 : 0x00) | (c.diversify ? 0x09 : 0x00));
  // Only the status byte is dropped, because the challenge length depends on the key type: a
  // 17-byte answer leaves 16 bytes of cryptogram.
  Bytes part1 = Sim::concat(Bytes{20, 0x00}, Sim::slice(challenge, 1, challenge.size() - 1));
  if (c.diversify) part1 = Sim::concat(part1, divInput);
  const Bytes token = *sam.exchange(apdu(0x0A, mode, part1)).frame;
  // 90AF means the SAM is halfway and waits for the card's cryptogram, which the second 0x0A
  // command below brings.
  ASSERT_EQ(statusOf(token), 0x90AF);
  const Bytes final = *card.exchange(Sim::concat(Bytes{0xAF}, dataOf(token))).frame;
  ASSERT_EQ(final[0], 0x00) << "the card refused the SAM's token";
  ASSERT_EQ(statusOf(*sam.exchange(apdu(0x0A, 0x00, Sim::slice(final, 1, final.size() - 1))).frame), 0x9000)
      << "the SAM refused the card's cryptogram";

  if (c.cardCommand == 0x1A || c.cardCommand == 0xAA) {
    // Both hold the same session and IV: the SAM follows a command the card MACs, then checks
    // the card's MAC on the answer.
    const Bytes getKeyVersion{0x64, 0x00};
    // The SAM has to see the command before the answer, since computing its MAC moves the IV on,
    // as it does in the card. That MAC is not sent; only the status matters here.
    ASSERT_EQ(statusOf(*sam.exchange(apdu(0x7C, 0x00, getKeyVersion)).frame), 0x9000);
    const Bytes answer = *card.exchange(getKeyVersion).frame;
    ASSERT_EQ(answer[0], 0x00);
    // The answer goes in whole, with its status byte in front and the card's MAC at the end.
    EXPECT_EQ(statusOf(*sam.exchange(apdu(0x5C, 0x00, answer)).frame), 0x9000);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. In legacy_des both key halves are equal, which reduces two-key TDES to single
// DES.
INSTANTIATE_TEST_SUITE_P(
    KeyKinds, SamAndCard,
    ::testing::Values(Case{"legacy_des", 0x0A, 0x00, SamKeyType::DesfireNative, Cipher::TwoKeyTdes,
                           Bytes(16, 0x42), false},
                      Case{"legacy", 0x0A, 0x00, SamKeyType::DesfireNative, Cipher::TwoKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF"), false},
                      Case{"legacy_diversified", 0x0A, 0x00, SamKeyType::DesfireNative, Cipher::TwoKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF"), true},
                      Case{"iso", 0x1A, 0x00, SamKeyType::TdesIsoCrc32, Cipher::TwoKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF"), false},
                      Case{"iso_diversified", 0x1A, 0x00, SamKeyType::TdesIsoCrc32, Cipher::TwoKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF"), true},
                      Case{"iso_3k", 0x1A, 0x40, SamKeyType::Tdes3Iso, Cipher::ThreeKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF0102030405060708"), false},
                      Case{"iso_3k_diversified", 0x1A, 0x40, SamKeyType::Tdes3Iso, Cipher::ThreeKeyTdes,
                           fromHex("00112233445566778899AABBCCDDEEFF0102030405060708"), true},
                      Case{"aes", 0xAA, 0x80, SamKeyType::Aes128, Cipher::Aes128,
                           fromHex("00112233445566778899AABBCCDDEEFF"), false},
                      Case{"aes_diversified", 0xAA, 0x80, SamKeyType::Aes128, Cipher::Aes128,
                           fromHex("00112233445566778899AABBCCDDEEFF"), true},
                      Case{"ev2", 0x71, 0x80, SamKeyType::Aes128, Cipher::Aes128,
                           fromHex("00112233445566778899AABBCCDDEEFF"), false},
                      Case{"ev2_diversified", 0x71, 0x80, SamKeyType::Aes128, Cipher::Aes128,
                           fromHex("00112233445566778899AABBCCDDEEFF"), true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The QJ SAM's T=0 commands: case 4 answers 61xx and its data come with GET RESPONSE.
class QjSamAndCard : public ::testing::Test {
 protected:
  // The same cardMaster goes into the SAM's slot and into the card's application, otherwise no
  // authentication could succeed. The profile must be filled before the installation. The starting
  // amounts of 10000, 300 and 5 are what the tests calculate from.
  void SetUp() override {
    sam.keys().cardMaster[samKeyNo] = cardMaster;
    sam.balances().valueBal = 10000;
    profile.purse = 300;
    profile.counter = 5;
    Sim::installQjApplication(card, cardMaster, profile);
    ASSERT_EQ(
        statusOf(*sam.exchange(Sim::concat(Bytes{0x00, 0xA4, 0x04, 0x00, 0x0A}, QjSam::DefaultAid)).frame),
        0x6151);
    ASSERT_EQ(*card.exchange({0x5A, 0x01, 0x4A, 0x51}).frame,
              Bytes{0x00});  // AID least significant byte first
  }
  // Unlike apdu(), this takes P2 and sends no Le, so answer data have to be collected with
  // fetch().
  Bytes samCommand(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    Bytes command{0x80, ins, p1, p2, uint8_t(data.size())};
    return *sam.exchange(Sim::concat(command, data)).frame;
  }
  // Turns a 61xx answer into its data by asking for exactly xx bytes: 61 08 leads to 00 C0 00 00
  // 08. It must directly follow the command whose data it collects.
  Bytes fetch(const Bytes& first) {
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], 0x61);
    const Bytes second = *sam.exchange({0x00, 0xC0, 0x00, 0x00, first[1]}).frame;
    EXPECT_EQ(statusOf(second), 0x9000);
    return dataOf(second);
  }
  // The status byte stays in the result, so callers count data from index 1.
  Bytes cardAnswer(const Bytes& command) {
    const Bytes answer = *card.exchange(command).frame;
    EXPECT_EQ(answer[0], 0x00) << Sim::toHex(command);
    return answer;
  }
  // A command the card checks or answers with a MAC, relayed with the SAM's MAC and checked
  // by the SAM on the way back.
  Bytes macedExchange(const Bytes& command, bool macOnCommand) {
    // The MAC is computed even when it is not sent, because the SAM's IV must advance with the
    // card's for the check of the answer to hold.
    const Bytes mac = fetch(samCommand(0x7C, 0x00, 0x00, command));
    const Bytes answer = cardAnswer(macOnCommand ? Sim::concat(command, mac) : command);
    EXPECT_EQ(statusOf(samCommand(0x5C, 0x00, 0x00, answer)), 0x9000) << Sim::toHex(command);
    return answer;
  }
  int32_t value(uint8_t file) {
    const Bytes answer = macedExchange({0x6C, file}, false);
    // The value follows the status byte, least significant byte first: 300 arrives as 00 2C 01 00
    // 00, followed by the MAC.
    return int32_t(Sim::readLE(answer, 1, 4));
  }

  // Used both as the index into the SAM's master keys and as P1 of the commands that open a
  // session.
  const uint8_t samKeyNo = 4;
  const Bytes cardMaster = fromHex("101112131415161718191A1B1C1D1E1F");
  Sim::QjCardProfile profile;
  QjSam sam;
  DesfireCard card;
};

TEST_F(QjSamAndCard, AuthenticationAndCounterUnderTheSamsMacs) {
  // The identity file gives the SAM what it needs to derive the card key.
  const Bytes identity = cardAnswer({0xBD, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00});
  // Offsets include the status byte: index 10 is byte 9 of the file. The file is read before
  // authentication, so this exchange takes no part in the session's MAC chain.
  const Bytes divInput = Sim::slice(identity, 10, 8);
  const Bytes challenge = *card.exchange({0x1A, profile.keyNo}).frame;
  ASSERT_EQ(challenge[0], 0xAF);
  Bytes part1{identity[8], identity[7]};  // IDcenter, VKSETissuer
  part1 = Sim::concat(Sim::concat(part1, divInput), Sim::slice(challenge, 1, 8));
  const Bytes token = fetch(samCommand(0x0A, samKeyNo, 0x00, part1));
  const Bytes final = cardAnswer(Sim::concat(Bytes{0xAF}, token));
  ASSERT_EQ(statusOf(samCommand(0x0A, 0x00, 0x00, Sim::slice(final, 1, 8))), 0x9000);

  EXPECT_EQ(value(Sim::QjCounterFile), 5);
  // Takes 1 off the counter, but the change counts only once the commit (C7) below has gone
  // through; hence 5 becomes 4.
  macedExchange({0xDC, Sim::QjCounterFile, 0x01, 0x00, 0x00, 0x00}, true);
  macedExchange({0xC7}, false);
  EXPECT_EQ(value(Sim::QjCounterFile), 4);
}

TEST_F(QjSamAndCard, ReloadMovesValueFromTheSamToTheCard) {
  const Bytes challenge = *card.exchange({0x1A, profile.keyNo}).frame;
  ASSERT_EQ(challenge[0], 0xAF);
  const uint8_t trt = 0x09;
  Bytes init{0x01, profile.vkset};
  init = Sim::concat(Sim::concat(init, profile.divInput), Sim::slice(challenge, 1, 8));
  const Bytes token = fetch(samCommand(0x52, samKeyNo, 0x01, init));
  // The card's cryptogram is not confirmed with a separate SAM command here; it travels inside the
  // 0x54 command below.
  const Bytes final = cardAnswer(Sim::concat(Bytes{0xAF}, token));

  const Bytes credit{0x0C, Sim::QjPurseFile, 0xFA, 0x00, 0x00, 0x00};  // 250
  Bytes debit{0x01, profile.vkset, trt};
  // The last four bytes are the amount, 250 with the most significant byte first. It must match
  // the credit command, which holds the same 250 least significant byte first.
  debit = Sim::concat(Sim::concat(debit, profile.divInput), fromHex("00000007"
                                                                    "000000FA"));
  debit = Sim::concat(Sim::concat(debit, Sim::slice(final, 1, 8)), credit);
  const Bytes out = fetch(samCommand(0x54, 0x00, 0x01, debit));
  ASSERT_EQ(out.size(), 52u);
  // The SAM's balance has already dropped, 10000 - 250 = 9750, before the card receives the
  // credit.
  EXPECT_EQ(sam.balances().valueBal, 9750u);

  // The card's MAC for the credit is the eight bytes before the last one: of 52 bytes, indexes 43
  // to 50.
  const Bytes answer = cardAnswer(Sim::concat(credit, Sim::slice(out, out.size() - 9, 8)));
  EXPECT_EQ(statusOf(samCommand(0x5C, 0x00, 0x00, answer)), 0x9000);
  // Without the commit the purse would still read 300 instead of 300 + 250 = 550.
  macedExchange({0xC7}, false);
  EXPECT_EQ(value(Sim::QjPurseFile), 550);
}

}  // namespace sam_card_test
}  // namespace
