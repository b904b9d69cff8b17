// ctest-labels: crypto
#include <gtest/gtest.h>

#include "sim/models/common/Crypto.h"
#include "sim/models/sams/QjSam.h"
#include "tests/sim/SamAnswer.h"
#include "tests/support/TestSupport.h"

using Sim::Bytes;
using Sim::QjSam;
using TestSam::dataOf;
using TestSam::statusOf;
using TestSupport::fromHex;
namespace Crypto = Sim::Crypto;
using Crypto::Cipher;

namespace {
namespace qj_sam_test {

// Builds a command with data: four header bytes, then the data length in one byte, so data must
// stay at 255 bytes or less. Eleven data bytes give 0x0B as the fifth byte.
Bytes tpdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  return Sim::concat(Bytes{cla, ins, p1, p2, uint8_t(data.size())}, data);
}
// Builds a command without data, whose fifth byte is the answer length wanted. The SAM compares it
// with the exact length and answers 6Cxx when they differ.
Bytes caseTwo(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le) {
  return {cla, ins, p1, p2, le};
}

// Most significant byte first, the order the SAM uses for amounts and counters: 1500 becomes 00 00
// 05 DC.
Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

class QjFixture : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with these keys and a value balance of 5000. The
  // indexes matter: the commands below pick the card master key with P1 0x02 and the ticket key
  // with P1 0x05.
  void SetUp() override {
    sam.keys().cardMaster[2] = cardMaster;
    sam.keys().ticket[5] = ticketKey;
    sam.keys().host = hostKey;
    sam.balances().valueBal = 5000;
  }
  // Dereferences the optional frame unchecked, so use it only for commands that get an answer. The
  // check-byte test calls exchange itself because it expects none.
  Bytes send(const Bytes& command) { return *sam.exchange(command).frame; }
  uint16_t status(const Bytes& command) { return statusOf(send(command)); }
  // A case-4 command: 61xx, then GET RESPONSE of exactly xx bytes.
  Bytes fetch(const Bytes& command, size_t expected) {
    const Bytes first = send(command);
    // Only the low byte of the length fits in the status: 81 bytes are announced as 0x6151, and
    // 256 would be 0x6100.
    EXPECT_EQ(statusOf(first), 0x6100 | (expected & 0xFF)) << Sim::toHex(command);
    // EXPECT does not stop the function, so leave here before the last byte of some other status
    // is taken for a length.
    if (statusOf(first) >> 8 != 0x61) return {};
    const Bytes second = send(caseTwo(0x00, 0xC0, 0x00, 0x00, first.back()));
    EXPECT_EQ(statusOf(second), 0x9000);
    return dataOf(second);
  }
  // ASSERT needs a function returning void and leaves only this helper, so after a failure the
  // calling test still runs on.
  void select() { ASSERT_EQ(fetch(tpdu(0x00, 0xA4, 0x04, 0x00, QjSam::DefaultAid), 81).size(), 81u); }

  // The card side of the ISO authentication with the key the SAM derives for this card.
  Bytes authenticateCard(uint8_t ins, uint8_t p2, const Bytes& divInput, Bytes& finalCryptogram) {
    // The key is derived from the same 0x11, 0x22 and diversification bytes that open the command
    // below. If the two differed, the SAM would work with another key and the rotation check would
    // fail.
    const Bytes key = QjSam::cardKey(cardMaster, 0x11, 0x22, divInput);
    const Bytes zero8(8, 0);
    const Bytes rndB = fromHex("0102030405060708");
    const Bytes encRndB = Crypto::encryptCbc(Cipher::TwoKeyTdes, key, zero8, rndB);
    // The answer is two cipher blocks: the SAM's random number, then the card's own one rotated.
    const Bytes token =
        fetch(tpdu(0x80, ins, 0x02, p2, Sim::concat(Sim::concat(Bytes{0x11, 0x22}, divInput), encRndB)), 16);
    // CBC runs on across the messages, so the block sent last is the IV here, not zero.
    const Bytes plain = Crypto::decryptCbc(Cipher::TwoKeyTdes, key, encRndB, token);
    // Only a holder of the same key could have recovered rndB, so its rotated form authenticates
    // the SAM.
    EXPECT_EQ(Sim::slice(plain, 8, 8), Sim::rotateLeft(rndB));
    // rndB is fixed but rndA comes from the SAM. The session key interleaves their halves: rndA
    // bytes 0-3, 01020304, rndA bytes 4-7, 05060708.
    const Bytes rndA = Sim::slice(plain, 0, 8);
    // The IV is the token's second block, the last ciphertext exchanged. The caller must still
    // send this cryptogram to the SAM to finish the authentication.
    finalCryptogram =
        Crypto::encryptCbc(Cipher::TwoKeyTdes, key, Sim::slice(token, 8, 8), Sim::rotateLeft(rndA));
    // The EV1 session key of a two-key DES authentication.
    return Sim::concat(Sim::concat(Sim::slice(rndA, 0, 4), Sim::slice(rndB, 0, 4)),
                       Sim::concat(Sim::slice(rndA, 4, 4), Sim::slice(rndB, 4, 4)));
  }

  const Bytes cardMaster = fromHex("101112131415161718191A1B1C1D1E1F");
  const Bytes ticketKey = fromHex("202122232425262728292A2B2C2D2E2F");
  const Bytes hostKey = fromHex("303132333435363738393A3B3C3D3E3F");
  const Bytes divInput = fromHex("0011223344556677");
  QjSam sam;
};

TEST_F(QjFixture, AtrAndProtocolSelection) {
  EXPECT_EQ(sam.atr(), fromHex("3B72180000AADD"));
  // An accepted protocol request is echoed unchanged. The check byte is the XOR of the others: FF
  // ^ 10 ^ 18 = F7.
  EXPECT_EQ(*sam.exchange(fromHex("FF1018F7")).frame, fromHex("FF1018F7"));
  EXPECT_FALSE(sam.exchange(fromHex("FF1018F6")).frame.has_value());  // wrong check byte
}

TEST_F(QjFixture, GetResponseAndWrongLengthSequences) {
  // GET DATA with the wrong length is answered with the right one (6Cxx), and repeated.
  EXPECT_EQ(Sim::toHex(send(caseTwo(0x00, 0xCA, 0x02, 0x01, 0x0A))), "6C0C");
  // The right length is 0x0C: two bytes of tag and length, then the ten AID bytes.
  const Bytes aid = send(caseTwo(0x00, 0xCA, 0x02, 0x01, 0x0C));
  EXPECT_EQ(Sim::toHex(aid),
            "4F0AA0000006930103000103"
            "9000");
  EXPECT_EQ(Sim::toHex(send(caseTwo(0x00, 0xCA, 0x01, 0x02, 0x04))),
            "00000001"
            "9000");
  EXPECT_EQ(Sim::toHex(send(caseTwo(0x00, 0xCA, 0x02, 0x00, 0x02))),
            "0103"
            "9000");
  // The application's commands need it selected.
  EXPECT_EQ(status(caseTwo(0x80, 0x5B, 0x00, 0x01, 0x04)), 0x6985);
  EXPECT_EQ(status(tpdu(0x00, 0xA4, 0x04, 0x00, fromHex("A0000006930103000203"))), 0x6A82);
  // SELECT announces 81 bytes; GET RESPONSE of another length gets 6C51 and the data wait.
  EXPECT_EQ(status(tpdu(0x00, 0xA4, 0x04, 0x00, QjSam::DefaultAid)), 0x6151);
  EXPECT_EQ(status(caseTwo(0x00, 0xC0, 0x00, 0x00, 0x50)), 0x6C51);
  // The refused GET RESPONSE did not use up the data, so the full 0x51 bytes are still there, plus
  // two status bytes: 83.
  const Bytes info = send(caseTwo(0x00, 0xC0, 0x00, 0x00, 0x51));
  ASSERT_EQ(statusOf(info), 0x9000);
  ASSERT_EQ(info.size(), 83u);
  EXPECT_EQ(Sim::slice(info, 8, 8), sam.samId());
  EXPECT_EQ(Sim::slice(info, 16, 4), fromHex("20240315"));
  EXPECT_EQ(status(caseTwo(0x00, 0xC0, 0x00, 0x00, 0x51)), 0x6985);  // nothing left to fetch
  EXPECT_TRUE(sam.selected());
  EXPECT_EQ(Sim::toHex(fetch(tpdu(0x00, 0x78, 0x02, 0x00, {0x01}), 1)), "01");
  EXPECT_EQ(status(caseTwo(0x80, 0xEE, 0x00, 0x00, 0x00)), 0x6D00);
  // Instruction 0x5B exists under class 0x80, so this status is about the class, while the 6D00
  // above is about the instruction.
  EXPECT_EQ(status(caseTwo(0x90, 0x5B, 0x00, 0x01, 0x04)), 0x6E00);
}

TEST_F(QjFixture, CardAuthenticationOpensAnEv1Session) {
  select();
  Bytes final;
  const Bytes session = authenticateCard(0x0A, 0x00, divInput, final);
  // P1 0x00 carries the final cryptogram, where P1 0x02 in authenticateCard carried the encrypted
  // random number.
  EXPECT_EQ(status(tpdu(0x80, 0x0A, 0x00, 0x00, final)), 0x9000);
  const Bytes frame = fromHex("DC1A0000000001");
  const Bytes mac = fetch(tpdu(0x80, 0x7C, 0x00, 0x00, frame), 8);
  const Bytes fullMac = Crypto::cmac(Cipher::TwoKeyTdes, session, frame);
  EXPECT_EQ(mac, fullMac);
  // The card's answer carries its MAC over data and status, chained from the last MAC.
  const Bytes cardMac = Crypto::cmacFromIv(Cipher::TwoKeyTdes, session, fullMac, Bytes{0x00});
  EXPECT_EQ(status(tpdu(0x80, 0x5C, 0x00, 0x00, Sim::concat(Bytes{0x00}, cardMac))), 0x9000);
  // The data are the same as in the accepted answer, but the all-zero MAC does not verify.
  EXPECT_EQ(status(tpdu(0x80, 0x5C, 0x00, 0x00, Sim::concat(Bytes{0x00}, Bytes(8, 0)))), 0x6988);
  // A wrong final cryptogram leaves no session.
  authenticateCard(0x0A, 0x00, divInput, final);
  EXPECT_EQ(status(tpdu(0x80, 0x0A, 0x00, 0x00, Bytes(8, 0))), 0x6982);
  // The refused cryptogram also ended the session opened earlier in this test, so there is no key
  // left to compute a MAC with.
  EXPECT_EQ(status(tpdu(0x80, 0x7C, 0x00, 0x00, frame)), 0x9103);
}

TEST_F(QjFixture, CardReloadDebitsTheSam) {
  select();
  EXPECT_EQ(status(tpdu(0x80, 0x52, 0x02, 0xFF, Bytes(18, 0))), 0x9114);
  Bytes final;
  // P2 0x01 sets the transaction type that the debit command must repeat in its own P2.
  authenticateCard(0x52, 0x01, divInput, final);
  const Bytes native = fromHex("0C0100100000");
  // The debit data are 33 bytes: 3 leading bytes, 8 of diversification input, 4 of serial number,
  // 4 of amount, 8 of final cryptogram and 6 of native command.
  Bytes debit = Sim::concat(Bytes{0x11, 0x22, 0x09}, divInput);
  debit = Sim::concat(Sim::concat(debit, be32(7)), be32(1500));
  debit = Sim::concat(Sim::concat(debit, final), native);
  EXPECT_EQ(status(tpdu(0x80, 0x54, 0x00, 0x02, debit)),
            0x9103);  // another transaction type than initialised
  // The refusal above left the authentication open, so the same data and cryptogram now succeed
  // with the matching type.
  const Bytes out = fetch(tpdu(0x80, 0x54, 0x00, 0x01, debit), 52);
  ASSERT_EQ(out.size(), 52u);
  EXPECT_EQ(Sim::slice(out, 4, 8), sam.samId());
  // 5000 - 1500 = 3500, which is the 00000DAC read back below.
  EXPECT_EQ(Sim::slice(out, 16, 4), be32(3500));
  EXPECT_EQ(sam.balances().valueBal, 3500u);
  // One, not two: the refused attempt was not counted.
  EXPECT_EQ(sam.balances().samTransSN, 1u);
  // The balance commands: five values, most significant byte first.
  EXPECT_EQ(Sim::toHex(send(caseTwo(0x80, 0x5B, 0x00, 0x02, 0x04))),
            "00000DAC"
            "9000");
  EXPECT_EQ(Sim::toHex(send(caseTwo(0x80, 0x5B, 0x00, 0x01, 0x04))),
            "00000001"
            "9000");
  EXPECT_EQ(status(caseTwo(0x80, 0x5B, 0x00, 0x06, 0x04)), 0x6A86);
  // More than the SAM holds is refused.
  authenticateCard(0x52, 0x01, divInput, final);
  debit = Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x09}, divInput), be32(8)), be32(9999));
  EXPECT_EQ(status(tpdu(0x80, 0x54, 0x00, 0x01, Sim::concat(Sim::concat(debit, final), native))), 0x910C);
}

TEST_F(QjFixture, AnswerLengthsOfTheCardOperations) {
  select();
  const Bytes uid = fromHex("04A1A2A3A4A5A6");
  const Bytes counter = fromHex("00000007");
  // Bytes 8-10 carry the counter, as a value block must for the SAM to decipher it.
  const Bytes plain = fromHex("01020304050607080000070C");
  const Bytes pass =
      fetch(tpdu(0x80, 0xFC, 0x05, 0x01,
                 Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x09}, uid), counter), plain)),
            16);
  // The reverse operation takes no 0x09 byte: the UID follows 0x11, 0x22 directly.
  const Bytes back = fetch(tpdu(0x80, 0xFA, 0x05, 0x00,
                                Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22}, uid), counter), pass)),
                           12);
  EXPECT_EQ(back, plain);
  // The block was made with counter 7, so asking for it with counter 8 is refused.
  EXPECT_EQ(status(tpdu(0x80, 0xFA, 0x05, 0x00,
                        Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22}, uid), be32(8)), pass))),
            0x9101);
  EXPECT_EQ(status(tpdu(0x80, 0xFC, 0x05, 0xFF,
                        Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x07}, uid), counter), plain))),
            0x9114);
  // The fixture loads a ticket key only at index 5, so P1 0x06 finds none.
  EXPECT_EQ(status(tpdu(0x80, 0xFC, 0x06, 0x01,
                        Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x09}, uid), counter), plain))),
            0x6502);
  const Bytes value = fetch(tpdu(0x80, 0xF6, 0x05, 0x01,
                                 Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x09}, uid),
                                                         Sim::concat(be32(250), be32(1000))),
                                             plain)),
                            60);
  // The first 16 bytes of the 60-byte answer are the enciphered value block. Deciphering needs the
  // counter 7 that plain carries, although the command above did not send it separately.
  EXPECT_EQ(fetch(tpdu(0x80, 0xF4, 0x05, 0x00,
                       Sim::concat(Sim::concat(Sim::concat(Bytes{0x11, 0x22}, uid), counter),
                                   Sim::slice(value, 0, 16))),
                  12),
            plain);
  const Bytes sind =
      fetch(tpdu(0x80, 0x18, 0x00, 0x00,
                 Sim::concat(Sim::concat(Bytes{0x11, 0x22, 0x09}, Bytes(8, 0xEE)), Bytes(12, 0x01))),
            44);
  EXPECT_EQ(Sim::slice(sind, 23, 8), sam.samId());
  EXPECT_EQ(
      fetch(tpdu(0x80, 0x7E, 0x00, 0x00, Sim::concat(fromHex("010202030B"), Bytes(11, 0x55))), 2).size(), 2u);
  const Bytes data = Bytes(32, 0x77);
  // P2 chooses the direction: 0x00 enciphers and 0x01 deciphers, so the second call must give back
  // the first one's input.
  const Bytes enc = fetch(
      tpdu(0x80, 0xE4, 0x05, 0x00, Sim::concat(Sim::concat(Bytes{0x11, 0x22}, Bytes(8, 0xEE)), data)), 32);
  EXPECT_EQ(
      fetch(tpdu(0x80, 0xE4, 0x05, 0x01, Sim::concat(Sim::concat(Bytes{0x11, 0x22}, Bytes(8, 0xEE)), enc)),
            32),
      data);
  // Five bytes do not fill a cipher block, while the 32 above do.
  EXPECT_EQ(status(tpdu(0x80, 0xE4, 0x05, 0x00,
                        Sim::concat(Sim::concat(Bytes{0x11, 0x22}, Bytes(8, 0xEE)), Bytes(5, 0)))),
            0x9113);
}

TEST_F(QjFixture, InitialisationAnswersHaveTheLengthOfTheirKind) {
  select();
  struct Case {
    uint8_t kind;
    uint8_t length;
  } cases[] = {{2, 28}, {3, 29}, {4, 29}, {5, 29}, {6, 29}, {7, 28}, {10, 33}};
  for (const Case& c : cases) {
    const Bytes answer = send(caseTwo(0x80, 0x22, c.kind, 0x00, c.length));
    ASSERT_EQ(statusOf(answer), 0x9000) << int(c.kind);
    EXPECT_EQ(answer.size(), c.length + 2u);
    // One byte short must bring back the right length in the status: kind 10 asked for 32 bytes
    // answers 0x6C21, which is 33.
    EXPECT_EQ(status(caseTwo(0x80, 0x22, c.kind, 0x00, uint8_t(c.length - 1))), 0x6C00 | c.length);
  }
  EXPECT_EQ(status(caseTwo(0x80, 0x22, 0x08, 0x00, 29)), 0x6A86);
  EXPECT_EQ(send(caseTwo(0x80, 0x34, 0x01, 0x00, 115)).size(), 117u);
}

TEST_F(QjFixture, HostSignedExchangesLoadKeysAndValue) {
  select();
  // Key set: the host MACs each record over the SAM's random number.
  const Bytes init = dataOf(send(caseTwo(0x80, 0x22, 0x04, 0x00, 29)));
  // The random number is the last eight of the 29 bytes. The MAC below must cover it, which ties
  // the record to this exchange.
  const Bytes samRandom = Sim::slice(init, 21, 8);
  const Bytes newKey = fromHex("404142434445464748494A4B4C4D4E4F");
  Bytes record = Sim::concat(Bytes{0x09, 0x02}, newKey);
  // The MAC is the first 8 bytes of the CMAC over the random number and the 18 bytes of header and
  // key. The two zero bytes are added afterwards and are not covered.
  record = Sim::concat(
      record, Sim::slice(Crypto::cmac(Cipher::Aes128, hostKey, Sim::concat(samRandom, record)), 0, 8));
  record = Sim::concat(record, Bytes{0x00, 0x00});
  const Bytes command =
      Sim::concat(Sim::concat(sam.samId(), Bytes{0x01, 0x01, 0x01, 0x02, 0x01, 0x01}), record);
  // 8 bytes of SAM ID, 6 of header and a 28-byte record (2 + 16 + 8 + 2).
  ASSERT_EQ(command.size(), 42u);
  EXPECT_EQ(status(tpdu(0x80, 0x76, 0x01, 0x01, command)), 0x9103);  // an update was not initialised
  // The wrong instruction above did not close the exchange, so the same command is accepted here.
  ASSERT_EQ(status(tpdu(0x80, 0x74, 0x01, 0x01, command)), 0x9000);
  EXPECT_EQ(sam.keys().ticket.at(9), newKey);
  // Index 5 is the fourth key byte, 0x43, which becomes 0x42 while the MAC stays the same.
  record[5] ^= 0x01;
  EXPECT_EQ(status(tpdu(0x80, 0x74, 0x01, 0x01, Sim::concat(Sim::slice(command, 0, 14), record))), 0x6988);

  // Value load: the host signs the request over the SAM's random number.
  const Bytes reloadInit = dataOf(send(caseTwo(0x80, 0x34, 0x01, 0x00, 115)));
  Bytes request = Sim::concat(Sim::concat(be32(2000), be32(5)), Sim::concat(be32(0), be32(0)));
  request = Sim::concat(Sim::concat(request, be32(77)), fromHex("20261214083000"));
  const Bytes wrongSign = Bytes(4, 0);
  EXPECT_EQ(
      status(tpdu(0x80, 0x36, 0x00, 0x01, Sim::concat(Sim::concat(request, wrongSign), Bytes(8, 0x99)))),
      0x6982);
  // The test initialises again after the wrong signature. Each answer has a new random number in
  // its last eight bytes, 107 to 114, so sign2 must use this one.
  const Bytes reloadRandom = Sim::slice(dataOf(send(caseTwo(0x80, 0x34, 0x01, 0x00, 115))), 107, 8);
  EXPECT_NE(Sim::slice(reloadInit, 107, 8), reloadRandom);
  const Bytes sign2 = QjSam::hostSignature(hostKey, reloadRandom, request);
  // The eight 0x99 bytes are the host's random number. They lie outside the request's signature,
  // and the SAM signs its answer over them.
  const Bytes response =
      fetch(tpdu(0x80, 0x36, 0x00, 0x01, Sim::concat(Sim::concat(request, sign2), Bytes(8, 0x99))), 67);
  ASSERT_EQ(response.size(), 67u);
  // 3500 does not apply here, since each test has its own SAM: 5000 + 2000 = 7000.
  EXPECT_EQ(sam.balances().valueBal, 7000u);
  EXPECT_EQ(sam.balances().countBal, 5u);
  EXPECT_EQ(Sim::slice(response, 2, 8), sam.samId());
  EXPECT_EQ(Sim::slice(response, 14, 4), be32(77));    // host SN
  EXPECT_EQ(Sim::slice(response, 18, 4), be32(7000));  // value balance after the load
  // The last 4 of the 67 bytes sign the 63 before them, with the host's random number in place of
  // the SAM's.
  EXPECT_EQ(Sim::slice(response, 63, 4),
            QjSam::hostSignature(hostKey, Bytes(8, 0x99), Sim::slice(response, 0, 63)));
  // The exchange is used up.
  EXPECT_EQ(status(tpdu(0x80, 0x36, 0x00, 0x01, Sim::concat(Sim::concat(request, sign2), Bytes(8, 0x99)))),
            0x9103);
}

TEST_F(QjFixture, StateSurvivesJsonAndAPowerCycleEndsTheSelection) {
  select();
  sam.balances().countBal = 12;
  TestSupport::TempDir dir;
  Sim::saveJsonFile(dir.path() / "qj.json", sam.saveState());
  QjSam loaded;
  loaded.loadState(Sim::loadJsonFile(dir.path() / "qj.json"));
  EXPECT_EQ(loaded.saveState(), sam.saveState());
  // The selection is not part of the saved state, so a loaded SAM must be selected again.
  EXPECT_FALSE(loaded.selected());
  sam.place();
  EXPECT_FALSE(sam.selected());
  Sim::Json broken = sam.saveState();
  // Ticket keys are stored by number, so a name like "x" must be rejected on loading.
  broken["keys"]["ticket"]["x"] = "00";
  EXPECT_THROW(loaded.loadState(broken), Sim::StateError);
  // Starts from an intact state again, so that only lastLoad can cause the second error.
  broken = sam.saveState();
  broken["lastLoad"] = "00";
  EXPECT_THROW(loaded.loadState(broken), Sim::StateError);
}

TEST_F(QjFixture, HostAnswersNeedTheirOwnInitialisationAndSignature) {
  select();
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t ins;
    Bytes signedPart;  // the signed part of the command data; sign2 follows
  } cases[] = {
      // SAM ID, SAM type, parameter, value (65), host random, host SN.
      {"update parameter", 7, 0x26,
       Sim::concat(Sim::concat(Sim::concat(sam.samId(), Bytes{0x01, 0x09}),
                               Sim::concat(Bytes(65, 0x77), Bytes(8, 0x88))),
                   fromHex("00000002"))},
      {"update issuer", 2, 0x72, Sim::concat(sam.samId(), Bytes{0x05})},
      {"online authentication", 10, 0x2C, Sim::concat(sam.samId(), Bytes(8, 0x66))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opens an exchange of another kind: 7 for the issuer update, 2 for the others. Both answer
    // with 28 bytes, so the length can stay fixed.
    const Bytes wrongKind = dataOf(send(caseTwo(0x80, 0x22, c.kind == 2 ? 7 : 2, 0x00, 28)));
    // This signature is correct for the open exchange's random number (bytes 20-27), so the
    // refusal must come from the kind.
    const Bytes early =
        Sim::concat(c.signedPart, QjSam::hostSignature(hostKey, Sim::slice(wrongKind, 20, 8), c.signedPart));
    EXPECT_EQ(status(tpdu(0x80, c.ins, 0x00, 0x00, early)), 0x6982);  // another exchange is open
    const uint8_t length = c.kind == 10 ? 33 : 28;
    const Bytes init = dataOf(send(caseTwo(0x80, 0x22, c.kind, 0x00, length)));
    // The random number ends the answer whatever its length: it starts at 20 of 28 bytes or at 25
    // of 33.
    const Bytes samRandom = Sim::slice(init, length - 8, 8);
    // A wrong signature does not close the exchange here: the signed command below succeeds with
    // the same random number.
    EXPECT_EQ(status(tpdu(0x80, c.ins, 0x00, 0x00, Sim::concat(c.signedPart, Bytes(4, 0)))), 0x6982);
    const Bytes signedCommand =
        Sim::concat(c.signedPart, QjSam::hostSignature(hostKey, samRandom, c.signedPart));
    EXPECT_EQ(fetch(tpdu(0x80, c.ins, 0x00, 0x00, signedCommand), 4).size(), 4u);
    EXPECT_EQ(status(tpdu(0x80, c.ins, 0x00, 0x00, signedCommand)), 0x6982);  // used up
  }
}

}  // namespace qj_sam_test
}  // namespace
