// Ultralight, Ultralight C and EV1 commands: exact frames and the checks of every answer.
#include "NFC/Protocols/Ultralight.h"

#include <gtest/gtest.h>

#include "NFC/Common/Crypto.h"
#include "tests/nfc/CardFixture.h"
#include "tests/support/LogCapture.h"

using namespace NfcTest;
using UL = NFC::Ultralight;

namespace {
namespace ultralight_test {

// Checks the Ultralight commands byte by byte: a test queues the raw answers of a scripted card,
// runs a command and compares the result code, the outputs and the frames the card received. An
// answer serves one exchange, so a command of two exchanges needs two of them. withCrc() and
// answerWithCrc() complete a frame with its CRC, while answer() sends the bytes as given, which is
// how ACKs, NAKs and damaged frames are made. The tests without the fixture cover the static
// helpers for the CRC and the result codes.
class UltralightFrames : public ScriptedCardTest {
 protected:
  UltralightFrames() : ScriptedCardTest({fromHex("04A1B2C3D4E5F6"), 0x0044, 0x00, {}}) {}

  UL& tag() { return m_tag; }

  UL m_tag{m_channel, fromHex("04A1B2C3D4E5F6"), {}};
};

TEST(UltralightCrc, MatchesTheStandardsCheckValues) {
  EXPECT_EQ(UL::CRC(fromHex("3004")), 0xEE26);
  // The CRC travels low byte first, so 0xEE26 is appended as 26 EE. Running the CRC over a frame
  // together with its own CRC gives 0.
  EXPECT_EQ(UL::CRC(fromHex("300426EE")), 0);
  const auto& checks = TestSupport::vectors()["checksums"];
  // The vector file holds the check value as hexadecimal text, hence the base of 16.
  const uint16_t expected =
      static_cast<uint16_t>(std::stoul(checks["crc16_iso14443a"]["check"].get<std::string>(), nullptr, 16));
  EXPECT_EQ(UL::CRC(fromHex(checks["input"].get<std::string>())), expected);
}

TEST(UltralightCodes, NamesAndAckTable) {
  // Codes without a name, here 6, 42 and -1, share one fallback text.
  const std::pair<int, std::string> names[] = {
      {0, "None"},
      {1, "InvalidArgument"},
      {2, "InvalidCrc"},
      {3, "CounterOverflow"},
      {4, "EEPROMWriteError"},
      {5, "OtherError"},
      {253, "Timeout"},
      {254, "InvalidResponseSize"},
      {255, "Unknown"},
      {6, "Unkown"},
      {42, "Unkown"},
      {-1, "Unkown"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(UL::errorToStr(code), name) << code;

  // All 256 byte values are tried against these nine. 0x0A is the one that means success, and a
  // byte missing from the table has to give 255, so that an unexpected answer is not taken for an
  // ACK.
  const std::map<int, int> acks{{0x0A, 0}, {0x00, 1}, {0x01, 2}, {0x02, 4}, {0x04, 3},
                                {0x05, 4}, {0x06, 5}, {0x07, 4}, {0x09, 5}};
  for (int b = 0; b < 256; ++b) {
    const auto known = acks.find(b);
    EXPECT_EQ(UL::checkACK(static_cast<uint8_t>(b)), known != acks.end() ? known->second : 255) << b;
  }
}

TEST(UltralightCodes, CheckResponseGivesOnlyAVerdict) {
  // The second argument is the length of the data due, without the CRC: 4 means an answer of six
  // bytes. A single byte is judged as an ACK or a NAK instead.
  EXPECT_EQ(UL::checkResponse({}, 4), 254);
  EXPECT_EQ(UL::checkResponse(fromHex("0A"), 4), 0);
  EXPECT_EQ(UL::checkResponse(fromHex("06"), 4), 5);
  EXPECT_EQ(UL::checkResponse(withCrc("01020304"), 4), 0);
  Bytes broken = withCrc("01020304");
  // One flipped bit in the CRC leaves the length right, so the verdict is 2 and not 254.
  broken.back() ^= 0x01;
  EXPECT_EQ(UL::checkResponse(broken, 4), 2);
  EXPECT_EQ(UL::checkResponse(fromHex("0102"), 4), 254);
}

// Pairs a scripted answer with the result code it has to lead to. An empty optional is a card that
// stays silent and gives 253; an empty byte string is an answer of no bytes and gives 254.
struct DataAnswerCase {
  std::optional<Bytes> answer;
  int result;
};

TEST_F(UltralightFrames, ReadChecksEveryAnswer) {
  Bytes pages = fromHex("00112233445566778899AABBCCDDEEFF");
  Bytes badCrc = withCrc("00112233445566778899AABBCCDDEEFF");
  badCrc[5] ^= 0x40;
  // A read is due 16 bytes of data and 2 of CRC, 18 in all. The case of 17 bytes is one short and
  // fails on its length (254), not on its CRC (2).
  const DataAnswerCase cases[] = {
      {withCrc("00112233445566778899AABBCCDDEEFF"), 0},
      {fromHex("00"), 1},
      {fromHex("0A"), 254},  // an ACK carries no data
      {fromHex("04"), 3},
      {fromHex("EE"), 255},
      {badCrc, 2},
      {fromHex("00112233445566778899AABBCCDDEEFF26"), 254},
      {fromHex(""), 254},
      {std::nullopt, 253},
  };
  for (const DataAnswerCase& c : cases) {
    m_card->answer(c.answer);
    Bytes out = fromHex("55");
    EXPECT_EQ(tag().read(4, out), c.result);
    EXPECT_EQ(out, c.result == 0 ? pages : fromHex("55")) << "outputs are written only on success";
    EXPECT_EQ(m_card->journal().last().command, withCrc("3004"));
  }
}

TEST_F(UltralightFrames, FastReadAsksForTheLastPage) {
  m_card->answerWithCrc(fromHex("0102030405060708090A0B0C"));
  Bytes out;
  // The caller gives a first page and a number of pages, but the frame carries the first and the
  // last page: 4 + 3 - 1 = 6, hence 3A 04 06.
  EXPECT_EQ(tag().fastRead(4, 3, out), 0);
  EXPECT_EQ(out, fromHex("0102030405060708090A0B0C"));
  EXPECT_EQ(sent().back(), withCrc("3A0406"));

  m_card->answerWithCrc(fromHex("01020304"));  // 6 bytes where 14 were due
  EXPECT_EQ(tag().fastRead(4, 3, out), 254);
}

TEST_F(UltralightFrames, ArgumentsOutsideTheirByteSendNothing) {
  Bytes out;
  int value = 0;
  EXPECT_EQ(tag().read(256, out), 1);
  EXPECT_EQ(tag().read(-1, out), 1);
  // Page 250 fits in a byte, but the last page would be 250 + 10 - 1 = 259, which does not.
  EXPECT_EQ(tag().fastRead(250, 10, out), 1);
  EXPECT_EQ(tag().fastRead(4, 0, out), 1);
  EXPECT_EQ(tag().write(300, fromHex("00000000")), 1);
  // A plain write takes exactly four bytes, so three, five and none are refused; compWrite() pads
  // or cuts its data instead.
  EXPECT_EQ(tag().write(5, fromHex("DEADBE")), 1);
  EXPECT_EQ(tag().write(5, fromHex("DEADBEEF00")), 1);
  EXPECT_EQ(tag().write(5, {}), 1);
  EXPECT_EQ(tag().compWrite(300, fromHex("00000000")), 1);
  EXPECT_EQ(tag().readCounter(256, value), 1);
  EXPECT_EQ(tag().incrCounter(-1, 1), 1);
  // Result 1 is also what a NAK of 00 gives, so the empty list of frames is what shows that the
  // refusal came before anything was sent.
  EXPECT_TRUE(sent().empty());
}

TEST_F(UltralightFrames, WriteExpectsAnAck) {
  // This begins like an ACK but is two bytes long, so it is judged as a CRC over no data and
  // fails. withCrc("") is the matching pair, and it passes.
  Bytes twoBytesBadCrc = fromHex("0A00");
  const DataAnswerCase cases[] = {
      {fromHex("0A"), 0},  {fromHex("05"), 4},       {fromHex("01"), 2}, {withCrc(""), 0},
      {twoBytesBadCrc, 2}, {fromHex("0A0A0A"), 254}, {fromHex(""), 254}, {std::nullopt, 253},
  };
  for (const DataAnswerCase& c : cases) {
    m_card->answer(c.answer);
    EXPECT_EQ(tag().write(5, fromHex("DEADBEEF")), c.result);
    EXPECT_EQ(m_card->journal().last().command, withCrc("A205DEADBEEF"));
  }
}

TEST_F(UltralightFrames, CompatibilityWriteSendsSixteenBytesAfterTheFirstAck) {
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().compWrite(6, fromHex("01020304")), 0);
  // The second frame has no command byte: it is the four bytes given, filled up with zeros to 16,
  // and the CRC.
  EXPECT_EQ(sent(), (std::vector<Bytes>{withCrc("A006"), withCrc("01020304000000000000000000000000")}));

  m_card->journal().clear();
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("0A"));
  // Of these 21 bytes the first 16 are sent and the last five, 10 to 14, are dropped.
  EXPECT_EQ(tag().compWrite(6, fromHex("000102030405060708090A0B0C0D0E0F1011121314")), 0);
  EXPECT_EQ(sent().back(), withCrc("000102030405060708090A0B0C0D0E0F"));

  // The journal is emptied so that the count of frames below belongs to this command alone.
  m_card->journal().clear();
  m_card->answer(fromHex("00"));
  EXPECT_EQ(tag().compWrite(6, fromHex("01020304")), 1);
  EXPECT_EQ(sent().size(), 1u) << "no data frame after a refused command";
}

TEST_F(UltralightFrames, GetVersionAndTheReadersDummyVersion) {
  m_card->answerWithCrc(fromHex("0004030101000B03"));
  Bytes version;
  EXPECT_EQ(tag().getVersion(version), 0);
  EXPECT_EQ(version, fromHex("0004030101000B03"));
  EXPECT_EQ(sent().back(), withCrc("60"));

  // An Ultralight C stays silent; some readers then hand back eight 0x99 bytes.
  m_driver->setFailedExchangeAnswer(Bytes(8, 0x99));
  Bytes untouched = fromHex("77");
  EXPECT_EQ(tag().getVersion(untouched), 6);
  EXPECT_EQ(UL::errorToStr(6), "Unkown");
  EXPECT_EQ(untouched, fromHex("77"));
  // Seven such bytes are not the dummy version: the length has to be eight, and otherwise the
  // failed exchange stays a time-out.
  m_driver->setFailedExchangeAnswer(Bytes(7, 0x99));
  EXPECT_EQ(tag().getVersion(untouched), 253);
}

TEST_F(UltralightFrames, CountersAreLittleEndian) {
  m_card->answerWithCrc(fromHex("563412"));
  int value = 0;
  EXPECT_EQ(tag().readCounter(2, value), 0);
  EXPECT_EQ(value, 0x123456);
  EXPECT_EQ(sent().back(), withCrc("3902"));

  m_card->answer(fromHex("0A"));
  // The increment goes out as four bytes, low byte first: 0x000102 becomes 02 01 00 00. The fourth
  // byte is 0 for a 24-bit value, as it is for 0xFFFFFF below.
  EXPECT_EQ(tag().incrCounter(2, 0x000102), 0);
  EXPECT_EQ(sent().back(), withCrc("A50202010000"));
  m_card->answer(fromHex("04"));
  EXPECT_EQ(tag().incrCounter(0, 0xFFFFFF), 3);
  EXPECT_EQ(sent().back(), withCrc("A500FFFFFF00"));
}

TEST_F(UltralightFrames, TearingFlagAndVcslTakeAnAckAsTheirAnswer) {
  uint8_t flag = 0;
  m_card->answerWithCrc(fromHex("BD"));
  EXPECT_EQ(tag().checkTearingEvent(1, flag), 0);
  EXPECT_EQ(flag, 0xBD);
  EXPECT_EQ(sent().back(), withCrc("3E01"));
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().checkTearingEvent(1, flag), 0);
  EXPECT_EQ(flag, 0x0A);

  uint8_t vctid = 0;
  m_card->answerWithCrc(fromHex("05"));
  // The first argument is fitted to 16 bytes: these 20 lose their last four, and the three bytes
  // further down are filled up with zeros. The second argument goes low byte first, so 0x01020304
  // ends the frame as 04 03 02 01.
  EXPECT_EQ(tag().vcsl(fromHex("000102030405060708090A0B0C0D0E0F10111213"), 0x01020304, vctid), 0);
  EXPECT_EQ(vctid, 0x05);
  EXPECT_EQ(sent().back(), withCrc("4B000102030405060708090A0B0C0D0E0F04030201"));
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().vcsl(fromHex("AABBCC"), 0, vctid), 0);
  EXPECT_EQ(vctid, 0x0A);
  EXPECT_EQ(sent().back(), withCrc("4BAABBCC0000000000000000000000000000000000"));
}

TEST_F(UltralightFrames, ReadSignature) {
  // Sixty-four hex digits make the 32 bytes of a signature.
  const std::string signature(64, 'C');
  m_card->answerWithCrc(fromHex(signature));
  Bytes out;
  EXPECT_EQ(tag().readSignature(out), 0);
  EXPECT_EQ(out, fromHex(signature));
  EXPECT_EQ(sent().back(), withCrc("3C00"));
}

TEST_F(UltralightFrames, PasswordGoesMostSignificantByteFirstAndNeverToTheTrace) {
  TestSupport::LogCapture log;
  m_card->answerWithCrc(fromHex("ABCD"));
  uint16_t pack = 0;
  EXPECT_EQ(tag().authenticatePass(0x11223344u, pack), 0);
  EXPECT_EQ(pack, 0xABCD);
  EXPECT_EQ(sent().back(), withCrc("1B11223344"));

  m_card->answerWithCrc(fromHex("5AA5"));
  Bytes packBytes;
  // This overload takes the password as bytes and hands the PACK back as bytes, in the order
  // received.
  EXPECT_EQ(tag().authenticatePass(fromHex("F1E2D3C4"), packBytes), 0);
  EXPECT_EQ(packBytes, fromHex("5AA5"));

  m_card->answer(fromHex("00"));
  EXPECT_EQ(tag().authenticatePass(0x99887766u, pack), 1) << "a refused password is the card's NAK";
  // The refusal leaves the PACK of the earlier success in place.
  EXPECT_EQ(pack, 0xABCD);

  const std::string trace = log.text();
  for (const char* secret : {"11223344", "ABCD", "F1E2D3C4", "5AA5", "99887766"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
  // Masking keeps the length and the command code. The seven bytes are 1B, four of password and
  // two of CRC, and the twelve stars cover the last six. The PACK answer has no code to keep, so
  // its four bytes are all masked, while the NAK of one byte stays readable.
  EXPECT_NE(trace.find("> (  7) 1B************"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< (  4) ********"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< (  1) 00"), std::string::npos) << trace;
}

TEST_F(UltralightFrames, KeyAndPasswordPagesAreMaskedWhenWritten) {
  TestSupport::LogCapture log;
  // Pages 0x2C to 0x2F hold the Ultralight C key; the other four are password and PACK pages of
  // EV1 cards. Masking goes by the page number.
  for (int page : {0x2C, 0x2D, 0x2E, 0x2F, 0x12, 0x13, 0x27, 0x28}) {
    m_card->answer(fromHex("0A"));
    EXPECT_EQ(tag().write(page, fromHex("C0FFEE42")), 0);
  }
  m_card->answer(fromHex("0A"));
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().compWrite(0x2C, fromHex("C0FFEE42C0FFEE42")), 0);
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().write(0x10, fromHex("0BADF00D")), 0);

  const std::string trace = log.text();
  EXPECT_EQ(trace.find("C0FFEE42"), std::string::npos) << trace;
  EXPECT_NE(trace.find("> (  8) A22C************"), std::string::npos) << trace;
  EXPECT_NE(trace.find("> (  4) A02C"), std::string::npos) << trace;
  // The data frame of a compatibility write names no page, so its masking depends on the page in
  // the A0 frame before it. All 16 bytes of data and 2 of CRC are covered, which makes 36 stars.
  EXPECT_NE(trace.find("> ( 18) " + std::string(36, '*')), std::string::npos) << trace;
  EXPECT_NE(trace.find("A2100BADF00D"), std::string::npos) << "ordinary pages stay readable\n" << trace;
}

TEST_F(UltralightFrames, AuthenticationStepsCarryTheCryptograms) {
  m_card->answerWithCrc(fromHex("AF0102030405060708"));
  Bytes rndB;
  EXPECT_EQ(tag().authenticatePart1(rndB), 0);
  EXPECT_EQ(rndB, fromHex("0102030405060708"));
  EXPECT_EQ(sent().back(), withCrc("1A00"));

  // This leading 00 is a status followed by eight bytes of cryptogram, and it is stripped from the
  // output. The lone 00 further down is a NAK and gives 1, so the length of the answer tells the
  // two apart.
  m_card->answerWithCrc(fromHex("00A1A2A3A4A5A6A7A8"));
  Bytes rndA;
  const Bytes token = fromHex("00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(tag().authenticatePart2(token, rndA), 0);
  EXPECT_EQ(rndA, fromHex("A1A2A3A4A5A6A7A8"));
  EXPECT_EQ(sent().back(), withCrc("AF00112233445566778899AABBCCDDEEFF"));

  // An ACK brings no cryptogram, so it counts as an answer of the wrong size.
  m_card->answer(fromHex("0A"));
  EXPECT_EQ(tag().authenticatePart1(rndB), 254);
  m_card->answer(fromHex("00"));
  EXPECT_EQ(tag().authenticatePart2(token, rndA), 1);
}

// A whole Ultralight C mutual authentication with the factory key. The card's cryptograms were
// worked out with the openssl command (des-ede-cbc, two-key 3DES): ek(RndB) with a zero IV,
// the host token ek(RndA || RndB <<< 8) chained on it, the card's ek(RndA <<< 8) chained on the
// token's last block. The trace shows the command codes and statuses, none of the rest.
TEST_F(UltralightFrames, UltralightCThreeDesAuthentication) {
  TestSupport::LogCapture log;
  const Bytes key = fromHex("49454D4B41455242214E4143554F5946");
  const Bytes rndA = fromHex("B1B2B3B4B5B6B7B8");
  m_card->answerWithCrc(fromHex("AF79B48EC16B116E6D"));
  m_card->answerWithCrc(fromHex("007752C8D3165505D4"));

  NFC::Crypto host(NFC::Crypto::Mode::TDES_CBC, key);
  Bytes rndBEnc;
  ASSERT_EQ(tag().authenticatePart1(rndBEnc), 0);
  const Bytes rndB = host.decrypt(rndBEnc);
  EXPECT_EQ(rndB, fromHex("A1A2A3A4A5A6A7A8"));

  // RndB rotated by one byte is A2A3A4A5A6A7A8A1. The same host object encrypts the token and
  // decrypts the card's answer, since its chaining state has to move along with the card's.
  const Bytes token = host.encrypt(NFC::Crypto::concat(rndA, NFC::Crypto::rotateLeft(rndB, 1)));
  Bytes rndAEnc;
  ASSERT_EQ(tag().authenticatePart2(token, rndAEnc), 0);
  EXPECT_EQ(sent().back(), withCrc("AFCDD2C7A3E3375978C2957014AB4E3556"));
  EXPECT_EQ(host.decrypt(rndAEnc), NFC::Crypto::rotateLeft(rndA, 1));

  const std::string trace = log.text();
  // Each value is searched for in pieces of four bytes, so that a partly masked one is found too.
  // The cryptograms are on the list as well as the key and the random numbers.
  for (const char* secret :
       {"49454D4B", "41455242", "214E4143", "554F5946", "B1B2B3B4", "B5B6B7B8", "A1A2A3A4", "A5A6A7A8",
        "79B48EC1", "6B116E6D", "CDD2C7A3", "E3375978", "C2957014", "AB4E3556", "7752C8D3", "165505D4"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
  EXPECT_NE(trace.find("> (  4) 1A00"), std::string::npos) << trace;
  // The lengths add up as code, cryptogram and CRC: 1 + 8 + 2 = 11 for the card's answers and 1 +
  // 16 + 2 = 19 for the token. Two stars stand for each byte after the code.
  EXPECT_NE(trace.find("< ( 11) AF" + std::string(20, '*')), std::string::npos) << trace;
  EXPECT_NE(trace.find("> ( 19) AF" + std::string(36, '*')), std::string::npos) << trace;
  EXPECT_NE(trace.find("< ( 11) 00" + std::string(20, '*')), std::string::npos) << trace;
}

TEST_F(UltralightFrames, IsAnUltralightTag) {
  // This type is not the ATQA, which the fixture sets to 0x0044.
  EXPECT_EQ(m_type, 0x0040);
  EXPECT_EQ(tag().type(), NFC::Tag::MifareUltralight);
  EXPECT_EQ(tag().uid(), fromHex("04A1B2C3D4E5F6"));
}

}  // namespace ultralight_test
}  // namespace
