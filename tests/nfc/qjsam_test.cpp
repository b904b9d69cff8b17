// The QJ SAM's commands against the QJ SAM model behind the in-process driver: what goes on the
// wire, what comes back into the records, and how every refused or short answer ends.
#include "NFC/Protocols/QJsam.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/driver/Driver.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using NFC::QJsam;
using TestSupport::fromHex;
using TestSupport::toHex;
using Bytes = std::vector<uint8_t>;
using ErrorCode = QJsam::ErrorCode;
namespace Crypto = Sim::Crypto;
using Crypto::Cipher;

namespace {
namespace qjsam_test {

// Both values travel in the command data and also enter the key derivation in CardSide and
// ticketKey(), so the bench and the model have to use the same pair.
constexpr uint8_t IdCenter = 0x11;
constexpr uint8_t Vkset = 0x22;
// Doubles as the model's key slot, filled in Bench(), and as P1 of the card commands, as in
// 800A02.... A new value also means new header strings in the command table.
constexpr uint8_t CardKeyNo = 0x02;
// Goes out as P1 of the ticket commands, so the 05 in headers such as 80FC05011A is this constant.
constexpr uint8_t TicketKeyNo = 0x05;
const Bytes cardMaster = fromHex("101112131415161718191A1B1C1D1E1F");
const Bytes ticketMaster = fromHex("202122232425262728292A2B2C2D2E2F");
const Bytes hostKey = fromHex("303132333435363738393A3B3C3D3E3F");
const Bytes signKey = fromHex("407269C2C00616003BC165B759A6D2B7");
// The lengths of these samples are part of the expected P3 values. encryptTpassData, for example,
// sends 3 leading bytes, the 7-byte uid, the 4-byte counter and the 12 bytes of plain12: 26, or
// 1A.
const Bytes divInput = fromHex("0011223344556677");
const Bytes uid = fromHex("04A1B2C3D4E5F6");
const Bytes counter = fromHex("00000007");
const Bytes plain12 = fromHex("A0A1A2A3A4A5A6A7A8A9AAAB");
const Bytes purseId = fromHex("5050505050505001");
const Bytes nativeCmd = fromHex("C00100000A");

// Copies a range without checking it: offset + length must not exceed the size, or the iterators
// run past the end.
Bytes cut(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Rotates left by one byte, so 01 02 ... 08 becomes 02 ... 08 01. The input must not be empty,
// because size() - 1 would wrap around.
Bytes rotated(const Bytes& bytes) {
  return join({cut(bytes, 1, bytes.size() - 1), {bytes[0]}});
}

// Most significant byte first, the order the SAM's number fields have on the wire: 500 becomes 00
// 00 01 F4.
Bytes be32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The card's half of the ISO authentication, with the key the model derives for this card.
class CardSide {
 public:
  // Derives the key from the same master key, centre, key set and diversification input that the
  // SAM is given. If one of them differed, the token would decipher to the wrong RndB.
  CardSide() : m_key(Sim::QjSam::cardKey(cardMaster, IdCenter, Vkset, divInput)) {}

  // One block under a zero IV with a fixed RndB, so repeated calls give the same bytes. answer()
  // relies on that when it calls this again for its IV.
  Bytes encRndB() const { return Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, Bytes(8, 0), m_rndB); }
  // The final cryptogram for the SAM's token (RndA and the rotated RndB).
  Bytes answer(const Bytes& token) {
    if (token.size() != 16) return {};  // the SAM's half failed; the test reports that
    // The CBC chain runs on across the messages: the card's own cryptogram is the IV for the SAM's
    // token.
    const Bytes plain = Crypto::decryptCbc(Cipher::TwoKeyTdes, m_key, encRndB(), token);
    EXPECT_EQ(cut(plain, 8, 8), rotated(m_rndB));
    // Kept for macedAnswer(), which builds the session key from it.
    m_rndA = cut(plain, 0, 8);
    // The chain continues from the token's last cipher block, bytes 8 to 15, so that block is the
    // IV here.
    return Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, cut(token, 8, 8), rotated(m_rndA));
  }
  // The card's answer "status, data, CMAC" under the fresh session.
  Bytes macedAnswer(const Bytes& data) const {
    // The 16-byte session key interleaves the halves: RndA 0-3, RndB 0-3, RndA 4-7, RndB 4-7.
    // answer() must have run with a 16-byte token first, since m_rndA is empty until then and
    // cut() would read outside it.
    const Bytes session = join({cut(m_rndA, 0, 4), cut(m_rndB, 0, 4), cut(m_rndA, 4, 4), cut(m_rndB, 4, 4)});
    // The status byte comes last in the MAC input although it comes first in the frame. Swapping
    // the two orders would make the SAM refuse the answer.
    const Bytes mac = Crypto::cmacFromIv(Cipher::TwoKeyTdes, session, Bytes(8, 0), join({data, {0x00}}));
    // Five data bytes give 1 + 5 + 8 = 14 bytes, the 0E in the verifyMAC row of the table.
    return join({{0x00}, data, cut(mac, 0, 8)});
  }

 private:
  Bytes m_key;
  Bytes m_rndB = fromHex("0102030405060708");
  Bytes m_rndA;
};

// A QJ SAM model in slot 0 of the in-process driver and the product's QJ SAM object over it.
struct Bench {
  // Loads keys and balances into the model before it goes into the slot, then powers it on and
  // passes the ATR it returned to the QJsam. Nothing is selected yet, so each test chooses its own
  // starting state.
  Bench() {
    model->keys().cardMaster[CardKeyNo] = cardMaster;
    model->keys().ticket[TicketKeyNo] = ticketMaster;
    model->keys().host = hostKey;
    model->keys().sign = signKey;
    // Later tests calculate from these numbers: a reload of 500 takes valueBal from 5000 to 5500
    // and samTransSN from 41 to 42.
    model->balances() = {
        .samTransSN = 41, .valueBal = 5000, .countBal = 12, .daysBal = 30, .minutesBal = 600};
    driver->insertSam(0, model, model->atr());
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(channel->powerOn(&atr));
    sam = std::make_shared<QJsam>(channel, atr);
  }

  // A failed ASSERT leaves this helper only, and the caller carries on. Tests that must stop then
  // have to ask HasFatalFailure(), as the table test does after prepared().
  void select() {
    QJsam::SAMinfo info;
    ASSERT_EQ(sam->selectFile(info), 0u);
  }
  // Runs both halves of the card authentication. Afterwards the SAM has a session and card holds
  // the matching RndA, which is what the MAC and cipher commands need.
  void authenticate() {
    select();
    Bytes token;
    ASSERT_EQ(sam->authenticatePICCPart1(CardKeyNo, card.encRndB(), divInput, IdCenter, Vkset, token), 0u);
    ASSERT_EQ(sam->authenticatePICCPart2(card.answer(token)), 0u);
  }
  // Stops half way on purpose: the SAM's token stays in the bench, and debitSAMforCardReload later
  // sends the card's answer to it.
  void startCardReload() {
    select();
    ASSERT_EQ(sam->initSAMforCardReload(CardKeyNo, card.encRndB(), divInput, IdCenter, Vkset, 9, token), 0u);
  }
  // Opens a host exchange; its random number signs the host's half.
  void initialize(uint8_t kind) {
    // The kind has to suit the host command that follows. The table uses 4 for addUpdateKeySet, 7
    // for updateParameter, 2 for updateIssuer and 10 for onlineAuth.
    select();
    QJsam::SAMinitData data;
    ASSERT_EQ(sam->initializeSAM(kind, data), 0u);
    samRandom = data.randomNum;
  }
  // The reload counterpart of initialize(): the random number comes from initReloadSAM instead. A
  // test that calls initReloadSAM again has to store the new random number in samRandom itself.
  void startReload() {
    select();
    QJsam::SAMinitReloadData data;
    ASSERT_EQ(sam->initReloadSAM(true, 0x01, data), 0u);
    samRandom = data.random;
  }
  // Mixes in samRandom, so it gives a usable signature only after initialize() or startReload()
  // has filled it, and for that exchange.
  Bytes hostSign(const Bytes& signedData) const {
    return Sim::QjSam::hostSignature(hostKey, samRandom, signedData);
  }

  // A 28-byte key record as the host sends it: reference, version, key, MAC, two zero bytes.
  Bytes keyRecord(uint8_t reference, const Bytes& key) const {
    // The MAC covers the SAM's random number and the first 18 bytes of the record: reference,
    // version and 16 key bytes. With 8 MAC bytes and 2 zero bytes the record comes to 28.
    const Bytes keyPart = join({{reference, 0x02}, key});
    const Bytes mac = Crypto::cmac(Cipher::Aes128, hostKey, join({samRandom, keyPart}));
    return join({keyPart, cut(mac, 0, 8), {0x00, 0x00}});
  }
  // Builds a request signed for the current exchange, so startReload() must come first.
  QJsam::SAMreloadReq reloadRequest(uint32_t value) const {
    QJsam::SAMreloadReq request{
        .valueBal = value, .countBal = 3, .daysBal = 0, .minutesBal = 0, .hostTransSN = 77};
    request.date = fromHex("20261214093000");
    request.hostRandom = fromHex("1122334455667788");
    // Signs the five numbers and the date in wire order. The literals 3, 0, 0 and 77 repeat the
    // initialiser above, and changing one side alone breaks the signature. hostRandom is not
    // covered; the SAM uses it for its own signature in the answer.
    request.sign2 = hostSign(join({be32(value), be32(3), be32(0), be32(0), be32(77), request.date}));
    return request;
  }

  // A reference into the model's journal, not a copy, so clearing the journal empties it for the
  // holder as well.
  const std::vector<Sim::Exchange>& exchanges() const { return model->journal().entries(); }

  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::QjSam> model = std::make_shared<Sim::QjSam>();
  std::shared_ptr<QJsam> sam;
  CardSide card;
  // Carries the SAM's cryptogram from a case's preparation to its run, since the lambdas of the
  // table capture nothing.
  Bytes token;
  // The random number of the latest exchange opened through initialize() or startReload(); empty
  // before that.
  Bytes samRandom;
};

// The labels in use here are the INS bytes of the issuing side: 10 for the certificate, FC for
// T-pass data, F6 for T-value data. The decrypt commands, INS FA and F4, work with the FC and F6
// labels too.
Bytes ticketKey(uint8_t label, const Bytes& id) {
  return Sim::QjSam::ticketKey(ticketMaster, label, IdCenter, Vkset, id);
}

// One command of the table: what it sends first and what the SAM answers.
struct CommandCase {
  const char* name;
  // May be null when the command works on a freshly powered SAM; prepared() then skips it.
  std::function<void(Bench&)> prepare;
  // Takes what it needs from the bench it is given, so the same case can run again on fresh
  // benches.
  std::function<ErrorCode(Bench&)> run;
  // Also serves as the position for fault injection, so that a fault hits the command under test
  // and not the one before it.
  size_t leading;      // exchanges of the operation before this command (getAID before SELECT)
  // Hex text; spaces are dropped before the comparison.
  const char* header;  // CLA INS P1 P2 P3
  size_t dataLength;
  // For 61xx the low byte is the announced length and must agree with answerLength: 6151 goes with
  // 81 data bytes.
  int status;           // 61xx, or 9000 for a command answered directly
  // Counted without the two status bytes, which the tests add.
  size_t answerLength;  // data bytes of the answer (through GET RESPONSE after 61xx)
};

// Built once and shared by the table tests. A new command added here is also covered by the
// short-answer and lost-answer tests, and by the forced 9000 test if its status is 61xx.
const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> cases = {
      {"getHostSN", nullptr,
       [](Bench& b) {
         Bytes out;
         return b.sam->getHostSN(out);
       },
       0, "00CA010204", 0, 0x9000, 4},
      {"getAID", nullptr,
       [](Bench& b) {
         // Twelve bytes: tag 4F, a length byte and room for ten AID bytes.
         Bytes out;
         return b.sam->getAID(out);
       },
       0, "00CA02010C", 0, 0x9000, 12},
      {"getData", nullptr,
       [](Bench& b) {
         Bytes out;
         return b.sam->getData(0x02, 0x00, 2, out);
       },
       0, "00CA020002", 0, 0x9000, 2},
      {"selectFile", nullptr,
       [](Bench& b) {
         // selectFile reads the AID first, so SELECT is exchange 1. Its 10 data bytes are the AID
         // just read.
         QJsam::SAMinfo info;
         return b.sam->selectFile(info);
       },
       1, "00A404000A", 10, 0x6151, 81},
      {"getVersion", nullptr,
       [](Bench& b) {
         // Only the first exchange, the GET DATA, is compared here. getVersion then goes on to
         // select the application.
         QJsam::Version v;
         return b.sam->getVersion(v);
       },
       0, "00CA020002", 0, 0x9000, 2},
      {"getIssuerKeyVersion", nullptr,
       [](Bench& b) {
         Bytes out;
         return b.sam->getIssuerKeyVersion(out);
       },
       0, "0078020001", 1, 0x6101, 1},
      {"authenticatePICCPart1", &Bench::select,
       [](Bench& b) {
         // P3 is 18: centre and key set, 8 bytes of diversification input and the 8-byte
         // cryptogram. The answer is twice the challenge, 16 bytes.
         return b.sam->authenticatePICCPart1(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, b.token);
       },
       0, "800A020012", 18, 0x6110, 16},
      {"authenticatePICCPart2",
       [](Bench& b) {
         // The second half is valid only after the first, so the preparation goes that far and
         // leaves the token for the run.
         b.select();
         b.sam->authenticatePICCPart1(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, b.token);
       },
       [](Bench& b) { return b.sam->authenticatePICCPart2(b.card.answer(b.token)); }, 0, "800A000008", 8,
       0x9000, 0},
      {"initSAMforCardReload", &Bench::select,
       [](Bench& b) {
         // Transaction type 9 becomes P2 = 01, as the getP2transType test shows.
         return b.sam->initSAMforCardReload(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, 9,
                                            b.token);
       },
       0, "805202011 2", 18, 0x6110, 16},
      {"debitSAMforCardReload", &Bench::startCardReload,
       [](Bench& b) {
         // The data are 2 + 1 + 8 + 4 + 4 + 8 + 5 = 32 bytes: centre and key set, type,
         // diversification input, counter, amount, the card's cryptogram and the native command.
         Bytes out;
         return b.sam->debitSAMforCardReload(IdCenter, Vkset, 9, divInput, fromHex("00000003"),
                                             fromHex("00000064"), b.card.answer(b.token), nativeCmd, out);
       },
       0, "8054000120", 32, 0x6134, 52},
      {"verifyMAC", &Bench::authenticate,
       [](Bench& b) { return b.sam->verifyMAC(b.card.macedAnswer(fromHex("0102030405"))); }, 0, "805C00000E",
       14, 0x9000, 0},
      {"generateMACforReload", &Bench::authenticate,
       [](Bench& b) {
         Bytes mac;
         return b.sam->generateMACforReload(nativeCmd, mac);
       },
       0, "80E2000005", 5, 0x6108, 8},
      {"generateMAC", &Bench::authenticate,
       [](Bench& b) {
         Bytes mac;
         return b.sam->generateMAC(nativeCmd, mac);
       },
       0, "807C000005", 5, 0x6108, 8},
      {"getSind", &Bench::select,
       [](Bench& b) {
         // The 23 bytes sent are 3 single bytes, the 8-byte purse id and three 4-byte numbers. The
         // answer repeats them and adds SAM id, two SAM numbers, the signature and an algorithm
         // byte: 23 + 8 + 4 + 4 + 4 + 1 = 44.
         QJsam::SindResponse response;
         return b.sam->getSind({IdCenter, Vkset, 9, purseId, 1, 2, 3}, response);
       },
       0, "8018000017", 23, 0x612C, 44},
      {"checkIssueCertUL48", &Bench::select,
       [](Bench& b) {
         // The certificate is computed as the SAM would: the first two bytes of a CMAC over the
         // date, under the ticket key derived for this uid.
         const Bytes date = fromHex("2A51");
         const Bytes cert = cut(Crypto::cmac(Cipher::Aes128, ticketKey(0x10, uid), date), 0, 2);
         return b.sam->checkIssueCertUL48(TicketKeyNo, IdCenter, Vkset, uid, date, cert);
       },
       0, "801005000D", 13, 0x9000, 0},
      {"encryptDecryptData", &Bench::select,
       [](Bench& b) {
         Bytes out;
         return b.sam->encryptDecryptData(TicketKeyNo, IdCenter, Vkset, purseId, true, Bytes(32, 0x5A), out);
       },
       0, "80E405002A", 42, 0x6120, 32},
      {"generateIssuerCert", &Bench::select,
       [](Bench& b) {
         // Five bytes go in front of the 11 data bytes: the three arguments, a fixed 02 and the
         // data length, which makes 16.
         Bytes cert;
         return b.sam->generateIssuerCert(1, 2, 3, Bytes(11, 0x44), cert);
       },
       0, "807E000010", 16, 0x6102, 2},
      {"encryptTpassData", &Bench::select,
       [](Bench& b) {
         Bytes out;
         return b.sam->encryptTpassData(TicketKeyNo, IdCenter, Vkset, 9, uid, counter, plain12, out);
       },
       0, "80FC05011A", 26, 0x6110, 16},
      {"decryptTpassData", &Bench::select,
       [](Bench& b) {
         // Builds the cryptogram by hand: 12 plain bytes followed by the 4-byte counter fill
         // exactly one AES block. The SAM compares that counter with the one sent beside the
         // block.
         const Bytes block =
             Crypto::encryptCbc(Cipher::Aes128, ticketKey(0xFC, uid), Bytes(16, 0), join({plain12, counter}));
         Bytes out;
         return b.sam->decryptTpassData(TicketKeyNo, IdCenter, Vkset, uid, counter, block, out);
       },
       0, "80FA05001D", 29, 0x610C, 12},
      {"encryptTvalueData", &Bench::select,
       [](Bench& b) {
         // Without a card or host signature to prepare, a selected SAM is enough. The data are 3 +
         // 7 + 4 + 4 + 12 = 30 bytes, or 1E.
         Bytes out;
         return b.sam->encryptTvalueData(TicketKeyNo, IdCenter, Vkset, 9, uid, fromHex("000000FA"),
                                         fromHex("000003E8"), plain12, out);
       },
       0, "80F605011E", 30, 0x613C, 60},
      {"decryptTvalueData", &Bench::select,
       [](Bench& b) {
         // The SAM deciphers a value block only for the counter its plain bytes 8-10 carry.
         const Bytes plain = join({cut(plain12, 0, 8), cut(counter, 1, 3), cut(plain12, 11, 1), Bytes(4, 0x33)});
         // The F6 label is the one of encryptTvalueData, although the command that deciphers has
         // INS F4.
         const Bytes block = Crypto::encryptCbc(Cipher::Aes128, ticketKey(0xF6, uid), Bytes(16, 0), plain);
         Bytes out;
         return b.sam->decryptTvalueData(TicketKeyNo, IdCenter, Vkset, uid, counter, block, out);
       },
       0, "80F405001D", 29, 0x610C, 12},
      {"getSAMbalance", &Bench::select,
       [](Bench& b) {
         // Reads one counter per command, with P2 counting up from 01; the row checks the first of
         // them.
         QJsam::SAMbalanceData d;
         return b.sam->getSAMbalance(d);
       },
       0, "805B000104", 0, 0x9000, 4},
      {"initializeSAM 3", &Bench::select,
       [](Bench& b) {
         // The kind goes out as P1 and fixes the length asked for: 29 bytes for kind 3, 28 for
         // kind 7 and 33 for kind 10.
         QJsam::SAMinitData d;
         return b.sam->initializeSAM(3, d);
       },
       0, "802203001D", 0, 0x9000, 29},
      {"initializeSAM 7", &Bench::select,
       [](Bench& b) {
         QJsam::SAMinitData d;
         return b.sam->initializeSAM(7, d);
       },
       0, "802207001C", 0, 0x9000, 28},
      {"initializeSAM 10", &Bench::select,
       [](Bench& b) {
         QJsam::SAMinitData d;
         return b.sam->initializeSAM(10, d);
       },
       0, "80220A0021", 0, 0x9000, 33},
      {"addUpdateKeySet", [](Bench& b) { b.initialize(4); },
       [](Bench& b) {
         // One key gives 8 bytes of SAM id, 6 parameter bytes and the 28-byte record: 42, or 2A.
         Bytes out;
         return b.sam->addUpdateKeySet(true, true, 0x01, b.model->samId(), 0x01, 0x01, 0x02, 0x01, 1,
                                       b.keyRecord(0x06, Bytes(16, 0x66)), out);
       },
       0, "807401012A", 42, 0x9000, 0},
      {"updateParameter", [](Bench& b) { b.initialize(7); },
       [](Bench& b) {
         // The signed part has 8 + 2 + 65 + 8 + 4 = 87 bytes in the order they are sent; the
         // 4-byte signature brings the frame to 91, or 5B. It needs the random number of
         // initialize(7).
         const Bytes head =
             join({b.model->samId(), {0x01, 0x09}, Bytes(65, 0x77), Bytes(8, 0x88), fromHex("00000002")});
         Bytes out;
         return b.sam->updateParameter(b.model->samId(), 0x01, {0x09}, Bytes(65, 0x77), Bytes(8, 0x88),
                                       fromHex("00000002"), b.hostSign(head), out);
       },
       0, "802600005B", 91, 0x6104, 4},
      {"initReloadSAM", &Bench::select,
       [](Bench& b) {
         QJsam::SAMinitReloadData d;
         return b.sam->initReloadSAM(true, 0x01, d);
       },
       0, "8034010073", 0, 0x9000, 115},
      {"reloadSAM", &Bench::startReload,
       [](Bench& b) {
         // reloadRequest() runs here and not in the preparation's place, because it signs with the
         // random number that startReload() has just stored.
         QJsam::SAMreloadResp response;
         return b.sam->reloadSAM(true, 0x01, b.reloadRequest(500), response);
       },
       0, "8036000127", 39, 0x6143, 67},
      {"updateIssuer", [](Bench& b) { b.initialize(2); },
       [](Bench& b) {
         // The signature covers the SAM id and the issuer byte, the same 9 bytes that precede it
         // in the 13-byte frame.
         Bytes out;
         return b.sam->updateIssuer(b.model->samId(), 0x05, b.hostSign(join({b.model->samId(), {0x05}})),
                                    out);
       },
       0, "807200000D", 13, 0x6104, 4},
      {"onlineAuth", [](Bench& b) { b.initialize(10); },
       [](Bench& b) {
         // Sent as SAM id, host random number and signature, 8 + 8 + 4 = 20 bytes.
         const Bytes hostRandom(8, 0x99);
         Bytes out;
         return b.sam->onlineAuth(b.model->samId(), hostRandom,
                                  b.hostSign(join({b.model->samId(), hostRandom})), out);
       },
       0, "802C000014", 20, 0x6104, 4},
  };
  return cases;
}

// A bench with the case's preparation done and the journal cleared.
std::unique_ptr<Bench> prepared(const CommandCase& c) {
  auto bench = std::make_unique<Bench>();
  if (c.prepare) c.prepare(*bench);
  // Removes the exchanges of the power-on and preparation phase, so that index 0 is the first
  // exchange of the command under test. The leading counts depend on it.
  bench->model->journal().clear();
  return bench;
}

Bytes headerOf(const Bytes& command) {
  return cut(command, 0, 5);
}

// Joins the last two bytes, so 61 10 gives 0x6110. The exchange must have an answer of at least
// two bytes: neither the optional nor the size is checked.
int statusOf(const Sim::Exchange& exchange) {
  const Bytes& a = *exchange.answer;
  return a[a.size() - 2] << 8 | a.back();
}

TEST(QJsamCommands, EveryCommandSendsItsHeaderAndTakesItsAnswer) {
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(c.name);
    auto bench = prepared(c);
    // The preparation's ASSERTs end only the helper they stand in, so a fatal failure there has to
    // be picked up here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(c.run(*bench), 0u);
    const auto& exchanges = bench->exchanges();
    ASSERT_GT(exchanges.size(), c.leading);
    const Sim::Exchange& first = exchanges[c.leading];
    std::string header = c.header;
    std::erase(header, ' ');
    EXPECT_EQ(toHex(headerOf(first.command)), header);
    // Five header bytes and the data: the T=0 frame carries no trailing Le byte.
    EXPECT_EQ(first.command.size(), 5 + c.dataLength);
    EXPECT_EQ(statusOf(first), c.status);
    // The SAM announced data, so the next exchange must be a GET RESPONSE whose P3 is the low byte
    // of the status: 6151 asks for 0x51.
    if ((c.status >> 8) == 0x61) {
      ASSERT_GT(exchanges.size(), c.leading + 1);
      const Sim::Exchange& second = exchanges[c.leading + 1];
      EXPECT_EQ(second.command, (Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(c.status)}));
      EXPECT_EQ(second.answer->size(), c.answerLength + 2);
    } else {
      // Answered directly: the data and the status word arrive in this one exchange.
      EXPECT_EQ(first.answer->size(), c.answerLength + 2);
    }
  }
}

// A case-4 command the SAM answers 9000 did not offer its answer: the status word is the result.
TEST(QJsamCommands, NineThousandWhereTheAnswerWasAnnouncedIsReturned) {
  for (const CommandCase& c : commandCases()) {
    if ((c.status >> 8) != 0x61) continue;
    SCOPED_TRACE(c.name);
    auto bench = prepared(c);
    // Injected at c.leading, so for selectFile the AID is still read normally and the forced
    // status hits SELECT.
    bench->model->faults().inject(Sim::Fault::forcedStatus({0x90, 0x00}), c.leading);
    // Success is 0 for QJsam, and 0x9000 returned as a code therefore counts as a failure.
    EXPECT_EQ(c.run(*bench), 0x9000u);
    EXPECT_EQ(bench->exchanges().size(), c.leading + 1) << "no GET RESPONSE after 9000";
  }
}

// Every exchange of every command cut short, at its status word and inside its data: the
// command fails with a code and nothing reads past the answer (run under AddressSanitizer).
TEST(QJsamCommands, ShortAnswerAtEveryExchangeFailsCleanly) {
  for (const CommandCase& c : commandCases()) {
    std::vector<size_t> answerSizes;
    {
      // A first undisturbed run finds out how many exchanges the command has and how long each
      // answer is.
      auto bench = prepared(c);
      ASSERT_EQ(c.run(*bench), 0u) << c.name;
      for (const Sim::Exchange& e : bench->exchanges()) answerSizes.push_back(e.answer->size());
    }
    for (size_t exchange = 0; exchange < answerSizes.size(); ++exchange) {
      // For a 14-byte answer this keeps 0, 1, 2, 3 and 13 bytes.
      for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, answerSizes[exchange] - 1}) {
        // Skips lengths that would leave the answer whole. A bare 9000 is therefore tried with 0
        // and 1 bytes only.
        if (keep >= answerSizes[exchange]) continue;
        SCOPED_TRACE(std::string(c.name) + " exchange " + std::to_string(exchange) + " keeps " +
                     std::to_string(keep));
        // A new bench for each cut, because the earlier runs have changed sequence numbers,
        // balances and sessions in their own model.
        auto bench = prepared(c);
        bench->model->faults().inject(Sim::Fault::shortAnswer(keep), exchange);
        const ErrorCode result = c.run(*bench);
        EXPECT_NE(result, 0u);
        // Fewer than two bytes cannot hold a status word, so the code is certain. With more left
        // it depends on the bytes that remain, and the test asks only for a failure.
        if (keep < 2) {
          EXPECT_EQ(result, QJsam::TransmitFailed);
        }
      }
    }
  }
}

TEST(QJsamCommands, LostAnswerIsATransmitFailure) {
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(c.name);
    auto bench = prepared(c);
    // No answer at all, not even a status word, at the command's own exchange.
    bench->model->faults().inject(Sim::Fault::silence(), c.leading);
    EXPECT_EQ(c.run(*bench), QJsam::TransmitFailed);
  }
}

// A SAM whose answers the test writes in advance, for answers the model never gives.
class ScriptedSam : public Sim::Model {
 public:
  // Queues one complete frame, status word included. Frames go out in the order they were queued,
  // one for each command received.
  void answer(const std::string& hex) { m_script.push_back(fromHex(hex)); }
  Sim::Json saveState() const override { return Sim::Json::object(); }
  void loadState(const Sim::Json&) override {}

 protected:
  // Ignores the command's content; tests check that through the journal. With the script used up
  // there is no answer, so an unexpected extra command fails instead of getting a made-up reply.
  std::optional<Bytes> respond(const Bytes&) override {
    if (m_script.empty()) return std::nullopt;
    Bytes frame = m_script.front();
    m_script.erase(m_script.begin());
    return frame;
  }
  // Leaves the script alone, so answers queued before a power cycle would still be there after it.
  void powerOff() override {}

 private:
  std::vector<Bytes> m_script;
};

class QJsamFrames : public ::testing::Test {
 protected:
  // Powers the scripted SAM on without selecting anything, so sent() starts with the first command
  // of the test itself. GoogleTest builds a new fixture for each test, and scripts do not carry
  // over.
  void SetUp() override {
    driver->insertSam(0, script, Sim::QjSam::Atr);
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    ASSERT_TRUE(channel->powerOn(nullptr));
    sam = std::make_shared<QJsam>(channel, Sim::QjSam::Atr);
  }
  // Every command the SAM received, as hex.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Bytes& command : script->journal().commands()) out.push_back(toHex(command));
    return out;
  }

  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<ScriptedSam> script = std::make_shared<ScriptedSam>();
  std::shared_ptr<QJsam> sam;
};

using Sent = std::vector<std::string>;

TEST_F(QJsamFrames, WrongLengthIsRetriedOnceWhereAllowed) {
  Bytes aid;
  // 6C0C names the right length. The command is repeated with it even though 0C was asked for in
  // the first place.
  script->answer("6C0C");
  script->answer("4F03A0B0C0000000000000009000");
  EXPECT_EQ(sam->getAID(aid), 0u);
  EXPECT_EQ(aid, fromHex("A0B0C0"));
  EXPECT_EQ(sent(), (Sent{"00CA02010C", "00CA02010C"}));

  script->journal().clear();
  // The repetition asks for 0A as told and gets 10 bytes, but the AID record must have 12, so it
  // is refused although the 3-byte AID itself would fit.
  script->answer("6C0A");
  script->answer("4F03A0B0C000000000009000");
  EXPECT_EQ(sam->getAID(aid), QJsam::WrongAnswerSize);
  EXPECT_EQ(sent(), (Sent{"00CA02010C", "00CA02010A"}));

  script->journal().clear();
  Bytes out;
  script->answer("6C04");
  // A second 6Cxx is handed back as the result; otherwise a SAM that keeps changing its mind could
  // hold the command in a loop.
  script->answer("6C05");
  EXPECT_EQ(sam->getData(0x01, 0x02, 0x08, out), 0x6C05u) << "one repetition only";
  EXPECT_EQ(sent(), (Sent{"00CA010208", "00CA010204"}));

  script->journal().clear();
  script->answer("6C04");
  EXPECT_EQ(sam->getHostSN(out), 0x6C04u) << "no repetition for the host serial number";
  EXPECT_EQ(sent(), (Sent{"00CA010204"}));
}

TEST_F(QJsamFrames, AidLengthBeyondTenIsAWrongSize) {
  Bytes aid;
  script->answer("4F0AA0A1A2A3A4A5A6A7A8A99000");
  EXPECT_EQ(sam->getAID(aid), 0u);
  EXPECT_EQ(aid, fromHex("A0A1A2A3A4A5A6A7A8A9"));
  // After tag and length the 12-byte record has room for ten AID bytes. A length of 0B would point
  // one byte into the status word.
  script->answer("4F0BA0A1A2A3A4A5A6A7A8A99000");
  EXPECT_EQ(sam->getAID(aid), QJsam::WrongAnswerSize);
}

TEST_F(QJsamFrames, SelectionSetsUnlockedOnlyOnSuccess) {
  QJsam::SAMinfo info;
  script->answer(
      "4F02A0B10000000000000000"
      "9000");
  // 9000 announces no data, and without the 81-byte record the selection does not count.
  script->answer("9000");
  EXPECT_EQ(sam->selectFile(info), 0x9000u);
  EXPECT_FALSE(sam->unlocked());
  EXPECT_EQ(sent(), (Sent{"00CA02010C", "00A4040002A0B1"}));

  script->answer(
      "4F02A0B10000000000000000"
      "9000");
  script->answer("6151");
  // 160 hex digits are 80 bytes, one short of the record.
  script->answer(std::string(160, '0') + "9000");
  EXPECT_EQ(sam->selectFile(info), QJsam::WrongAnswerSize) << "80 bytes instead of 81";
  EXPECT_FALSE(sam->unlocked());

  // Every field at its position: byte i of the answer holds i.
  std::string record;
  for (int i = 0; i < 81; ++i) record += toHex({uint8_t(i)});
  script->answer(
      "4F02A0B10000000000000000"
      "9000");
  script->answer("6151");
  script->answer(record + "6A82");  // GET RESPONSE's own status word is not examined
  ASSERT_EQ(sam->selectFile(info), 0u);
  EXPECT_TRUE(sam->unlocked());
  // The AID comes from the GET DATA answer before the selection, not from the 81-byte record.
  EXPECT_EQ(info.aid, fromHex("A0B1"));
  EXPECT_EQ(info.infoByte4, 4);
  EXPECT_EQ(info.infoByte6, 6);
  EXPECT_EQ(info.batchNo, 7);
  // Each byte equals its index, so 08 to 0F means that the field takes bytes 8 to 15.
  EXPECT_EQ(toHex(info.samId), "08090A0B0C0D0E0F");
  EXPECT_EQ(toHex(info.prodDate), "10111213");
  EXPECT_EQ(toHex(info.block20), "14151617");
  EXPECT_EQ(info.mode, 24);
  EXPECT_EQ(toHex(info.block25), "191A1B1C");
  // 0x39 is 57: the field starts at the index in its name, as block20, block25, block72 and
  // block76 do.
  EXPECT_EQ(toHex(info.block57), "393A3B3C");
  EXPECT_EQ(info.infoByte71, 71);
  EXPECT_EQ(toHex(info.block72), "48494A4B");
  EXPECT_EQ(toHex(info.block76), "4C4D4E4F");
  EXPECT_EQ(info.infoByte80, 80);
}

TEST_F(QJsamFrames, CheckNeedsAFourByteHostSerialNumber) {
  // Three data bytes before 9000: a good status alone is not enough for check().
  script->answer("0000019000");
  EXPECT_FALSE(sam->check());
  script->answer("000000019000");
  EXPECT_TRUE(sam->check());
}

TEST_F(QJsamFrames, CardAuthenticationExpectsTwiceTheChallenge) {
  Bytes out;
  // A 16-byte challenge calls for 32 bytes, or 6120. The SAM offers only 16, so the status word
  // itself becomes the result.
  script->answer("6110");
  EXPECT_EQ(sam->authenticatePICCPart1(0x03, Bytes(16, 0xB0), divInput, IdCenter, Vkset, out), 0x6110u);
  EXPECT_EQ(sent(), (Sent{"800A03001A" + toHex(join({{IdCenter, Vkset}, divInput, Bytes(16, 0xB0)}))}))
      << "P3 26, and no GET RESPONSE for the wrong length";
}

TEST_F(QJsamFrames, ShortGetResponseIsAWrongSize) {
  Bytes mac;
  script->answer("6108");
  // Seven bytes arrive where eight were announced.
  script->answer("010203040506079000");
  EXPECT_EQ(sam->generateMAC(fromHex("AABB"), mac), QJsam::WrongAnswerSize);
  EXPECT_EQ(sent(), (Sent{"807C000002AABB", "00C0000008"}));
  script->answer("6108");
  script->answer("01020304050607080000");
  EXPECT_EQ(sam->generateMAC(fromHex("AABB"), mac), 0u) << "GET RESPONSE's status word is not examined";
  EXPECT_EQ(mac, fromHex("0102030405060708"));

  Bytes version;
  script->journal().clear();
  script->answer("6102");
  // Two bytes were announced and requested but one arrives. The check is against the announced
  // length, since the same single byte is accepted after 6101.
  script->answer("019000");
  EXPECT_EQ(sam->getIssuerKeyVersion(version), QJsam::WrongAnswerSize);
  EXPECT_EQ(sent(), (Sent{"007802000101", "00C0000002"}));
  script->answer("6101");
  script->answer("029000");
  EXPECT_EQ(sam->getIssuerKeyVersion(version), 0u);
  EXPECT_EQ(version, fromHex("02"));
  script->answer("9000");
  EXPECT_EQ(sam->getIssuerKeyVersion(version), 0x9000u);
}

TEST_F(QJsamFrames, TransactionTypesChooseP2) {
  //                         trt:  0     1     2     3     4     5     6     7     8     9     10    11    12
  const uint8_t reload[] = {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0x03, 0xFF};
  const uint8_t ticket[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0x03, 0xFF};
  for (uint8_t trt = 0; trt <= 12; ++trt) {
    // The cast to int makes the message show a number, since a uint8_t would print as a character.
    EXPECT_EQ(QJsam::getP2transType(trt), reload[trt]) << int(trt);
    EXPECT_EQ(QJsam::getP2transTypeUL(trt), ticket[trt]) << int(trt);
  }
  EXPECT_EQ(QJsam::getP2transType(0xFF), 0xFF);

  Bytes out;
  // Type 5 maps to FF, and initSAMforCardReload stops there. encryptTpassData and
  // debitSAMforCardReload below send the FF as P2 instead.
  EXPECT_EQ(sam->initSAMforCardReload(0x02, Bytes(8, 1), divInput, IdCenter, Vkset, 5, out), QJsam::BadP1P2);
  EXPECT_TRUE(sent().empty()) << "refused before sending";
  // The 6A80 answers only end each command early; the test is about the frames.
  script->answer("6A80");
  EXPECT_EQ(sam->initSAMforCardReload(0x02, Bytes(8, 1), divInput, IdCenter, Vkset, 9, out), 0x6A80u);
  script->answer("6A80");
  EXPECT_EQ(sam->encryptTpassData(0x05, IdCenter, Vkset, 7, uid, counter, plain12, out), 0x6A80u);
  script->answer("6A80");
  // Without a native command the data shrink from 32 to 27 bytes, hence P3 = 1B.
  EXPECT_EQ(sam->debitSAMforCardReload(IdCenter, Vkset, 5, divInput, fromHex("00000001"), fromHex("00000002"),
                                       Bytes(8, 3), {}, out),
            0x6A80u);
  const Sent frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].substr(0, 10), "8052020112");
  EXPECT_EQ(frames[1].substr(0, 10), "80FC05FF1A");
  EXPECT_EQ(frames[2],
            "80540"
            "0FF1B" +
                toHex(join({{IdCenter, Vkset, 5}, divInput, fromHex("0000000100000002"), Bytes(8, 3)})))
      << "FF goes out for the SAM to judge";
}

TEST_F(QJsamFrames, CipherAndCertificateCommandsLayTheirDataOut) {
  Bytes out;
  // 6130 announces 48 bytes for 32 bytes sent.
  script->answer("6130");
  script->answer(std::string(96, 'E') + "9000");
  EXPECT_EQ(sam->encryptDecryptData(0x05, IdCenter, Vkset, purseId, false, Bytes(32, 0xCD), out), 0u);
  EXPECT_EQ(out, Bytes(48, 0xEE)) << "any announced length is fetched";
  script->answer("6102");
  script->answer("C1C29000");
  EXPECT_EQ(sam->generateIssuerCert(0x0A, 0x0B, 0x0C, Bytes(11, 0x44), out), 0u);
  EXPECT_EQ(out, fromHex("C1C2"));
  // Ends the command after its first frame, which is the part compared below.
  script->answer("9000");
  EXPECT_EQ(sam->encryptTvalueData(0x05, IdCenter, Vkset, 9, uid, fromHex("00000102"), fromHex("A0B0C0D0"),
                                   plain12, out),
            0x9000u);
  // The false passed to encryptDecryptData shows as P2 = 01; the table row with true has 00. In
  // the certificate frame the fifth byte, 0B, is the length of the 11 data bytes.
  EXPECT_EQ(
      sent(),
      (Sent{"80E405012A" + toHex(join({{IdCenter, Vkset}, purseId, Bytes(32, 0xCD)})), "00C0000030",
            "807E000010" + toHex(join({{0x0A, 0x0B, 0x02, 0x0C, 0x0B}, Bytes(11, 0x44)})), "00C0000002",
            "80F605011E" + toHex(join({{IdCenter, Vkset, 9}, uid, fromHex("00000102A0B0C0D0"), plain12}))}));
}

TEST_F(QJsamFrames, BalanceStopsAtTheFirstFailure) {
  QJsam::SAMbalanceData balance;
  script->answer("000000059000");
  script->answer("000186A09000");
  // The third counter is refused. The two read before it stay in the record, countBal keeps its
  // zero, and the last two counters are not asked for.
  script->answer("6A82");
  EXPECT_EQ(sam->getSAMbalance(balance), 0x6A82u);
  EXPECT_EQ(balance.samTransSN, 5u);
  EXPECT_EQ(balance.valueBal, 100000u);
  EXPECT_EQ(balance.countBal, 0u);
  EXPECT_EQ(sent(), (Sent{"805B000104", "805B000204", "805B000304"}));
}

TEST_F(QJsamFrames, InitialisationKindsFixTheAnswerLength) {
  QJsam::SAMinitData data;
  // Kinds without a known answer length are refused before sending, because P3 could not be filled
  // in.
  for (uint8_t kind : {0, 1, 8, 9, 11, 0xFF})
    EXPECT_EQ(sam->initializeSAM(kind, data), QJsam::BadP1P2) << int(kind);
  EXPECT_TRUE(sent().empty());
  // 64 hex digits are 32 bytes, where kind 10 needs 33.
  script->answer(std::string(64, '1') + "9000");
  EXPECT_EQ(sam->initializeSAM(10, data), QJsam::WrongAnswerSize) << "32 bytes for kind 10";
  EXPECT_EQ(sent(), (Sent{"80220A0021"}));
}

TEST_F(QJsamFrames, KeySetGoesOneKeyACommandAndStopsAtTheFirstRefusal) {
  const Bytes samId = fromHex("514A000000000001");
  const Bytes keys = join({Bytes(28, 0xA1), Bytes(28, 0xB2)});
  // A marker value, to show that the call leaves the output alone.
  Bytes out{0x77};
  script->answer("9000");
  script->answer("9000");
  EXPECT_EQ(sam->addUpdateKeySet(true, true, 0x09, samId, 0x01, 0x02, 0x03, 0x04, 2, keys, out), 0u);
  // SAM id, then 09 and the four arguments 01 to 04, then 01. That last byte stays 01 although two
  // keys are passed, as each command carries one record.
  const std::string head = toHex(samId) + "090102030401";
  EXPECT_EQ(sent(), (Sent{"807401042A" + head + toHex(Bytes(28, 0xA1)),
                          "807401042A" + head + toHex(Bytes(28, 0xB2))}));
  EXPECT_EQ(out, Bytes{0x77}) << "not written";

  script->journal().clear();
  // The 9000 after it must stay unused: the first refusal ends the loop, and the second key is not
  // sent.
  script->answer("6982");
  script->answer("9000");
  EXPECT_EQ(sam->addUpdateKeySet(false, false, 0x09, samId, 0x01, 0x02, 0x03, 0x04, 2, keys, out), 0x6982u);
  // With both flags false, INS is 76 and the 09 byte is left out, so P3 drops from 2A to 29.
  EXPECT_EQ(sent(), (Sent{"8076010429" + toHex(samId) + "0102030401" + toHex(Bytes(28, 0xA1))}));

  script->journal().clear();
  // With no keys to send there is nothing to fail, so the result is success and the slot stays
  // quiet.
  EXPECT_EQ(sam->addUpdateKeySet(true, false, 0, samId, 1, 2, 3, 4, 0, keys, out), 0u);
  // Two records need 56 bytes; 55 are refused before the first one goes out, so the SAM is not
  // left with half a key set.
  EXPECT_EQ(sam->addUpdateKeySet(true, false, 0, samId, 1, 2, 3, 4, 2, Bytes(55, 0), out), QJsam::WrongLength)
      << "a key record missing";
  EXPECT_EQ(sam->addUpdateKeySet(true, false, 0, fromHex("514A0000000001"), 1, 2, 3, 4, 1, Bytes(28, 0), out),
            QJsam::WrongLength)
      << "P3 would not match a 7-byte SAM id";
  EXPECT_TRUE(sent().empty());
}

TEST_F(QJsamFrames, ReloadFramesAndTheirRefusals) {
  QJsam::SAMinitReloadData init;
  script->answer("6A82");
  // With false the reload commands use INS B4 and B6, where true gives 34 and 36.
  EXPECT_EQ(sam->initReloadSAM(false, 0x03, init), 0x6A82u);
  // Each field has bytes of its own, so two swapped fields would show up in the frame below.
  QJsam::SAMreloadReq request{
      .valueBal = 0x01020304, .countBal = 5, .daysBal = 6, .minutesBal = 7, .hostTransSN = 8};
  request.date = fromHex("20261214093000");
  request.sign2 = fromHex("51525354");
  request.hostRandom = fromHex("6162636465666768");
  QJsam::SAMreloadResp response;
  script->answer("9000");
  EXPECT_EQ(sam->reloadSAM(false, 0x03, request, response), 0x9000u)
      << "the answer must be announced by 6143";
  EXPECT_EQ(
      sent(),
      (Sent{"80B4030073",
            "80B6000327010203040000000500000006000000070000000820261214093000515253546162636465666768"}));

  script->journal().clear();
  // Six date bytes instead of seven would make 38 bytes of data against a P3 of 39.
  request.date.pop_back();
  EXPECT_EQ(sam->reloadSAM(true, 0x03, request, response), QJsam::WrongLength);
  EXPECT_TRUE(sent().empty());
}

TEST_F(QJsamFrames, NumberFieldsMustHaveTheirOwnLength) {
  // Each row keeps the command's total length, so only the field's own check can refuse it.
  Bytes out;
  const std::vector<std::pair<std::string, std::function<QJsam::ErrorCode()>>> cases{
      {"debit, 3-byte counter and 5-byte amount",
       [&] {
         // 3 + 5 bytes equal the regular 4 + 4, so P3 would still be right and the SAM would read
         // the boundary in the wrong place.
         return sam->debitSAMforCardReload(IdCenter, Vkset, 9, divInput, fromHex("000003"),
                                           fromHex("0000000064"), Bytes(8, 3), {}, out);
       }},
      {"debit, empty counter",
       [&] {
         return sam->debitSAMforCardReload(IdCenter, Vkset, 9, divInput, {}, Bytes(8, 0), Bytes(8, 3), {},
                                           out);
       }},
      {"T-value, 5-byte price and 3-byte value",
       [&] {
         return sam->encryptTvalueData(0x05, IdCenter, Vkset, 9, uid, fromHex("00000000FA"),
                                       fromHex("0003E8"), plain12, out);
       }},
      {"parameter, 2-byte id",
       [&] {
         // A 2-byte id and a 3-byte number add up to the usual 1 + 4.
         return sam->updateParameter(Bytes(8, 1), 0x01, {0x00, 0x09}, Bytes(65, 0x77), Bytes(8, 0x88),
                                     fromHex("000002"), Bytes(4, 0x44), out);
       }},
      {"parameter, no id",
       [&] {
         return sam->updateParameter(Bytes(8, 1), 0x01, {}, Bytes(65, 0x77), Bytes(8, 0x88),
                                     fromHex("0000000002"), Bytes(4, 0x44), out);
       }},
  };
  // The shared script stays empty, so a command that slipped through would get no answer and fail
  // with another code than WrongLength.
  for (const auto& [name, run] : cases) EXPECT_EQ(run(), QJsam::WrongLength) << name;
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(QJsam::errorToStr(QJsam::WrongLength).find("Wrong length"), std::string::npos);
}

TEST(QJsamWithoutSlot, SlotOperationsRefuseAtOnceWhateverTheirArguments) {
  // A proxy's base: no slot channel. Arguments the SAM would refuse do not change the answer.
  QJsam sam(nullptr, QJsam::ExpectedATR);
  Bytes out;
  QJsam::SAMinfo info;
  QJsam::SAMinitData init;
  QJsam::SAMinitReloadData reload;
  QJsam::SAMreloadReq request;  // date, signature and random number all missing
  QJsam::SAMreloadResp response;
  // With a channel some of these rows would end differently: kind 8 gives BadP1P2, and enciphering
  // nothing gives 0. The same answer for all of them shows that the channel is checked before the
  // arguments.
  const std::vector<std::pair<std::string, std::function<QJsam::ErrorCode()>>> cases{
      {"selectFile", [&] { return sam.selectFile(info); }},
      {"getHostSN", [&] { return sam.getHostSN(out); }},
      {"generateIssuerCert, 300 bytes", [&] { return sam.generateIssuerCert(1, 2, 3, Bytes(300, 0), out); }},
      {"decipherData, nothing", [&] { return sam.decipherData({}, out, 0); }},
      {"encipherData, nothing", [&] { return sam.encipherData({}, out, 0); }},
      {"initializeSAM, unknown kind", [&] { return sam.initializeSAM(8, init); }},
      {"addUpdateKeySet, short key data",
       [&] { return sam.addUpdateKeySet(true, false, 1, Bytes(8, 1), 1, 1, 1, 1, 2, Bytes(28, 0), out); }},
      {"updateParameter, 2-byte id",
       [&] {
         return sam.updateParameter(Bytes(8, 1), 1, {0, 9}, {}, {}, {}, {}, out);
       }},
      {"initReloadSAM", [&] { return sam.initReloadSAM(true, 3, reload); }},
      {"reloadSAM, short fields", [&] { return sam.reloadSAM(true, 3, request, response); }},
      {"updateIssuer, short", [&] { return sam.updateIssuer({}, 1, {}, out); }},
      {"onlineAuth, short", [&] { return sam.onlineAuth({}, {}, {}, out); }},
      {"debitSAMforCardReload, short fields",
       [&] { return sam.debitSAMforCardReload(1, 1, 9, {}, {}, {}, {}, {}, out); }},
      {"encryptTvalueData, short fields",
       [&] { return sam.encryptTvalueData(1, 1, 1, 9, {}, {}, {}, {}, out); }},
  };
  for (const auto& [name, run] : cases) EXPECT_EQ(run(), QJsam::TransmitFailed) << name;
  // These two have no error code to return, so a missing channel shows as false.
  EXPECT_FALSE(sam.setDefaultPPS());
  EXPECT_FALSE(sam.unlocked());
}

TEST_F(QJsamFrames, DataThatDoNotFitTheirP3AreNotSent) {
  Bytes out;
  QJsam::SindResponse sind;
  // The purse id has 7 bytes instead of 8, which would leave 22 bytes behind a P3 of 23.
  EXPECT_EQ(sam->getSind({IdCenter, Vkset, 9, fromHex("01020304050607"), 1, 2, 3}, sind), QJsam::WrongLength);
  EXPECT_EQ(sam->checkIssueCertUL48(0x05, IdCenter, Vkset, fromHex("040102030405"), fromHex("0001"),
                                    fromHex("0002")),
            QJsam::WrongLength);
  // 17 bytes instead of one 16-byte block.
  EXPECT_EQ(sam->decryptTpassData(0x05, IdCenter, Vkset, uid, counter, Bytes(17, 0), out),
            QJsam::WrongLength);
  EXPECT_EQ(sam->generateMAC(Bytes(256, 0), out), QJsam::WrongLength) << "T=0 carries at most 255 bytes";
  EXPECT_TRUE(sent().empty());
}

TEST_F(QJsamFrames, MangledStatusWordIsATransmitFailure) {
  // Status 0000 is the critical one: passed on as a code, it would equal 0 and look like a
  // successful MAC check.
  script->answer("0000");
  EXPECT_EQ(sam->verifyMAC(fromHex("01")), QJsam::TransmitFailed);
  script->answer("1234");
  EXPECT_EQ(sam->authenticatePICCPart2(fromHex("01")), QJsam::TransmitFailed);
  // 6F00 has the form of a real status word and is passed on unchanged.
  script->answer("6F00");
  EXPECT_EQ(sam->authenticatePICCPart2(fromHex("01")), 0x6F00u);
}

TEST_F(QJsamFrames, CipherCommandsChainTheirFrames) {
  // Channel 2 shows up in the class byte of the frames below, 82 instead of 80.
  sam->setLogicalChannel(2);
  Bytes cipher;
  EXPECT_EQ(sam->encipherData({}, cipher, 0x13), 0u);
  EXPECT_TRUE(sent().empty());

  // The first frame takes 246 bytes with P1 = AF for more to come, and the SAM answers 90AF. The
  // 247th byte follows with P1 = 00. The data of both answers are joined into AABB.
  script->answer("AA90AF");
  script->answer("BB9000");
  EXPECT_EQ(sam->encipherData(Bytes(247, 0x01), cipher, 0x13), 0u);
  EXPECT_EQ(cipher, fromHex("AABB"));
  EXPECT_EQ(sent(), (Sent{"82EDAF03F6" + toHex(Bytes(246, 0x01)) + "00",
                          "82ED00030101"
                          "00"}));

  script->journal().clear();
  Bytes plain;
  // The first decipher frame carries a 3-byte length, lowest byte first, so 240 becomes F0 00 00.
  // With 248 cipher bytes that fills P3 = FB, 251, and one frame is enough.
  script->answer("C19000");
  EXPECT_EQ(sam->decipherData(Bytes(248, 0x02), plain, 240), 0u);
  EXPECT_EQ(sent(), (Sent{"82DD0000FBF00000" + toHex(Bytes(248, 0x02)) + "00"}));

  script->journal().clear();
  // 249 bytes need a second frame, which carries the single remaining byte and no length field.
  script->answer("C29000");
  script->answer("6988");
  EXPECT_EQ(sam->decipherData(Bytes(249, 0x03), plain, 0x010203), 0x6988u);
  // plain still holds C1 from the previous call, and C2 was added behind it: the output is
  // extended, not replaced.
  EXPECT_EQ(plain, fromHex("C1C2")) << "answers before the failure stay";
  EXPECT_EQ(sent(), (Sent{"82DDAF00FB030201" + toHex(Bytes(248, 0x03)) + "00",
                          "82DD00000103"
                          "00"}));
}

TEST_F(QJsamFrames, DefaultPpsSwitchesTheSlotToT0) {
  // A PPS exchange for T=0: FF opens it, 10 says that PPS1 follows, 18 is PPS1, and F7 is the
  // check byte that brings the XOR of all four to zero.
  script->answer("FF1018F7");
  EXPECT_TRUE(sam->setDefaultPPS());
  EXPECT_EQ(sent(), (Sent{"FF1018F7"}));
  const auto settings = driver->commSettings(0);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->protocol, 0);
  EXPECT_EQ(settings->parameter, 5);
  EXPECT_EQ(settings->word1, 0);
  EXPECT_EQ(settings->word2, 0);
  EXPECT_EQ(Bytes(settings->protocolData.begin(), settings->protocolData.end()), fromHex("1800000A000000"));

  script->answer("FF");
  EXPECT_TRUE(sam->setDefaultPPS()) << "the echo is not compared";
  // The exchange itself fails, so there is nothing to switch to.
  driver->failNext(Sim::Driver::Op::Transceive);
  EXPECT_FALSE(sam->setDefaultPPS());
  script->answer("FF1018F7");
  // The SAM accepts the PPS, but the reader does not take the new settings. That counts as a
  // failure too, since the two sides would then run at different parameters.
  driver->failNext(Sim::Driver::Op::SetCommSettings);
  EXPECT_FALSE(sam->setDefaultPPS());
}

TEST_F(QJsamFrames, KeyRecordsNeverReachTheTrace) {
  TestSupport::LogCapture log;
  script->answer("9000");
  Bytes out;
  // The key record is filled with 5C so that it can be recognised in the log.
  EXPECT_EQ(
      sam->addUpdateKeySet(true, false, 0, fromHex("514A000000000001"), 1, 2, 3, 4, 1, Bytes(28, 0x5C), out),
      0u);
  const std::string text = log.text();
  // The SAM id has to be there: it proves that the command was logged, without which the missing
  // key bytes would prove nothing.
  EXPECT_NE(text.find("514A000000000001"), std::string::npos) << text;
  EXPECT_EQ(text.find("5C5C"), std::string::npos) << text;
}

// Ticket passwords and PACKs come from encryptDecryptData: neither its data nor the answer
// that GET RESPONSE fetches reaches the trace; the header, issuer key and purse do.
TEST_F(QJsamFrames, TicketPasswordsNeverReachTheTrace) {
  TestSupport::LogCapture log;
  script->answer("6110");
  // 16 bytes of EE, a pattern to look for in the log like the 5C of the request.
  script->answer(std::string(32, 'E') + "9000");
  Bytes out;
  ASSERT_EQ(sam->encryptDecryptData(TicketKeyNo, IdCenter, Vkset, purseId, true, Bytes(16, 0x5C), out), 0u);
  ASSERT_EQ(out, Bytes(16, 0xEE));
  const std::string text = log.text();
  EXPECT_NE(text.find("80E405001A"), std::string::npos) << text;
  EXPECT_NE(text.find(toHex(join({{IdCenter, Vkset}, purseId}))), std::string::npos) << text;
  EXPECT_NE(text.find("00C0000010"), std::string::npos) << text;
  EXPECT_EQ(text.find("5C5C"), std::string::npos) << text;
  EXPECT_EQ(text.find("EEEE"), std::string::npos) << text;
}

TEST(QJsamErrors, TextsCarryTheCodeInHex) {
  const std::pair<QJsam::ErrorCode, const char*> cases[] = {
      {0x9153, "(9153) Pass in use"},
      {0x6A86, "(6a86) Incorrect value for parameter P1 and/or P2."},
      {0x6A82, "(6a82) File not found."},
      {0x9120, "(9120) Transaction status error"},
      {0xFF02, "(ff02) Received APDU data has wrong size."},
      {0xFF08, "(ff08) SAM authentication failed, received RndA does not match calculated RndA."},
      {0x0000, "(0000) Unknown error code."},
      {0x1234, "(1234) Unknown error code."},
      {0x12345, "(12345) Unknown error code."},
  };
  // The code is printed in lower-case hex with at least four digits: 0 becomes 0000, and 12345
  // keeps its five.
  for (const auto& [code, text] : cases) EXPECT_EQ(QJsam::errorToStr(code), text);
}

// The records against what the model holds and signs, worked out here from its keys.
TEST(QJsamRecords, VersionComesFromGetDataAndSelection) {
  Bench bench;
  QJsam::Version version;
  ASSERT_EQ(bench.sam->getVersion(version), 0u);
  EXPECT_EQ(version.uid, bench.model->samId());
  EXPECT_EQ(version.majorVersion, 1);
  EXPECT_EQ(version.minorVersion, 3);
  EXPECT_EQ(version.prodYear, 24);  // BCD 2024
  EXPECT_EQ(version.prodMonth, 3);
  EXPECT_EQ(version.prodDay, 15);
  EXPECT_EQ(version.batchNo, Bytes{1});
  EXPECT_EQ(version.environment, Bytes{1});  // not zero: a production SAM
  EXPECT_EQ(version.mode, Bytes{1});
  EXPECT_EQ(version.aid, toHex(Sim::QjSam::DefaultAid));
  // Nothing in this test selects explicitly; getVersion has done it.
  EXPECT_TRUE(bench.sam->unlocked());
  EXPECT_TRUE(bench.sam->check());
  EXPECT_EQ(bench.sam->type(), NFC::SAM::QJLocal);
  EXPECT_EQ(QJsam::ExpectedATR, fromHex("3B72180000AADD"));
  EXPECT_EQ(bench.sam->atr(), QJsam::ExpectedATR);
}

TEST(QJsamRecords, BalanceReadsTheFiveCounters) {
  Bench bench;
  bench.select();
  // Changed after the selection, so the value must come from the counter command itself. Four
  // different bytes with the top bit set show up a wrong byte order or a sign extension.
  bench.model->balances().minutesBal = 0xA1B2C3D4;
  QJsam::SAMbalanceData balance;
  ASSERT_EQ(bench.sam->getSAMbalance(balance), 0u);
  EXPECT_EQ(balance.samTransSN, 41u);
  EXPECT_EQ(balance.valueBal, 5000u);
  EXPECT_EQ(balance.countBal, 12u);
  EXPECT_EQ(balance.daysBal, 30u);
  EXPECT_EQ(balance.minutesBal, 0xA1B2C3D4u);
}

TEST(QJsamRecords, PurseSignatureEchoesTheRequest) {
  Bench bench;
  bench.select();
  // The numbers are chosen to tell the fields apart, and 0xFFFFFFF0 checks that a balance stays
  // unsigned.
  const QJsam::SindRequest request{IdCenter, Vkset, 9, purseId, 0x01020304, 250, 0xFFFFFFF0};
  QJsam::SindResponse response;
  ASSERT_EQ(bench.sam->getSind(request, response), 0u);
  EXPECT_EQ(response.idCenter, IdCenter);
  EXPECT_EQ(response.vkset, Vkset);
  EXPECT_EQ(response.trt, 9);
  EXPECT_EQ(response.idEp, purseId);
  EXPECT_EQ(response.ntEp, 0x01020304u);
  EXPECT_EQ(response.mDa, 250u);
  EXPECT_EQ(response.balEp, 0xFFFFFFF0u);
  EXPECT_EQ(response.idSam, bench.model->samId());
  EXPECT_EQ(response.ntSam, 1u);
  EXPECT_EQ(response.balSam, 5000u);
  // The signature covers the first 39 bytes of the 44-byte answer: the 23 echoed ones, the SAM id,
  // the SAM's transaction number and its balance.
  const Bytes signedPart = join({{IdCenter, Vkset, 9},
                                 purseId,
                                 fromHex("01020304000000FAFFFFFFF0"),
                                 bench.model->samId(),
                                 be32(1),
                                 be32(5000)});
  EXPECT_EQ(be32(response.sind), cut(Crypto::cmac(Cipher::Aes128, signKey, signedPart), 0, 4));
  EXPECT_EQ(response.alg, 1);
}

TEST(QJsamRecords, CertificatesCheckAndIssue) {
  Bench bench;
  bench.select();
  const Bytes date = fromHex("2A51");
  const Bytes cert = cut(Crypto::cmac(Cipher::Aes128, ticketKey(0x10, uid), date), 0, 2);
  EXPECT_EQ(bench.sam->checkIssueCertUL48(TicketKeyNo, IdCenter, Vkset, uid, date, cert), 0u);
  // One flipped bit is enough for the SAM to refuse the certificate.
  const Bytes forged{uint8_t(cert[0] ^ 1), cert[1]};
  EXPECT_EQ(bench.sam->checkIssueCertUL48(TicketKeyNo, IdCenter, Vkset, uid, date, forged), 0x9131u);
  EXPECT_EQ(QJsam::errorToStr(0x9131), "(9131) CERTISSUE error");

  Bytes issued;
  ASSERT_EQ(bench.sam->generateIssuerCert(0x01, 0x02, 0x03, fromHex("0A0B0C"), issued), 0u);
  // The signed text is the frame's data: 01 02, the fixed 02, 03, the length 03 and the three data
  // bytes.
  EXPECT_EQ(issued, cut(Crypto::cmac(Cipher::Aes128, signKey, fromHex("01020203030A0B0C")), 0, 2));
}

// The SAM gathers a long cryptogram over its frames before deciphering any of it.
TEST(QJsamRecords, DecipherFramesAreChainedInTheSam) {
  Bench bench;
  bench.authenticate();
  bench.model->journal().clear();
  Bytes plain;
  // 256 bytes exceed the 248 of one frame, so two are sent. The failure comes with the second, and
  // the 90AF of the first shows that the SAM was still gathering.
  EXPECT_NE(bench.sam->decipherData(Bytes(256, 0x3C), plain, 16), 0u) << "not a cryptogram of this session";
  const auto& exchanges = bench.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(statusOf(exchanges[0]), 0x90AF);
}

TEST(QJsamRecords, TicketDataRoundTrip) {
  Bench bench;
  bench.select();
  Bytes enc, plain;
  ASSERT_EQ(bench.sam->encryptTpassData(TicketKeyNo, IdCenter, Vkset, 9, uid, counter, plain12, enc), 0u);
  ASSERT_EQ(bench.sam->decryptTpassData(TicketKeyNo, IdCenter, Vkset, uid, counter, enc, plain), 0u);
  EXPECT_EQ(plain, plain12);
  EXPECT_EQ(bench.sam->decryptTpassData(TicketKeyNo, IdCenter, Vkset, uid, fromHex("00000008"), enc, plain),
            0x9101u)
      << "another counter";
}

TEST(QJsamRecords, InitialisationRecordsByKind) {
  Bench bench;
  bench.select();
  QJsam::SAMinitData keys;
  ASSERT_EQ(bench.sam->initializeSAM(3, keys), 0u);
  EXPECT_EQ(keys.samId, bench.model->samId());
  // The SAM numbers its initialisations: this is the first after power-on, and the kind 10 below
  // gets 2.
  EXPECT_EQ(keys.transSeq, 1u);
  EXPECT_EQ(keys.randomNum.size(), 8u);
  // The signature covers five single bytes, the SAM id and the random number, 21 bytes in all, and
  // keeps the first 4 bytes of the CMAC.
  EXPECT_EQ(keys.sign1,
            cut(Crypto::cmac(Cipher::Aes128, signKey,
                             join({{keys.issuerId, keys.keyVer, keys.algoId, keys.keyType, keys.samType},
                                   keys.samId,
                                   keys.randomNum})),
                0, 4));

  QJsam::SAMinitData online;
  // A marker that the next call must leave in place.
  online.keyType = 0x5A;
  ASSERT_EQ(bench.sam->initializeSAM(10, online), 0u);
  EXPECT_EQ(online.keyType, 0x5A) << "kind 10 delivers no key type";
  EXPECT_EQ(online.samId, bench.model->samId());
  EXPECT_EQ(online.authRequired, 1);
  EXPECT_EQ(online.authMaxCnt, 3u);
  EXPECT_EQ(online.transSeq, 2u);
}

TEST(QJsamRecords, ReloadOfTheSamRoundTrips) {
  Bench bench;
  bench.startReload();
  QJsam::SAMinitReloadData init;
  // Initialises a second time to have the record at hand. That brings a new random number, which
  // has to replace the one from startReload() or the SAM would reject the signed request.
  ASSERT_EQ(bench.sam->initReloadSAM(true, 0x01, init), 0u);
  bench.samRandom = init.random;
  EXPECT_EQ(init.samId, bench.model->samId());
  EXPECT_EQ(init.samTransSN, 41u);
  EXPECT_EQ(init.valueBal, 5000u);
  EXPECT_EQ(init.valueMaxBal, 1000000u);
  EXPECT_EQ(init.countBal, 12u);
  EXPECT_EQ(init.minutesMaxBal, 525600u);
  EXPECT_EQ(init.transSubType, 0x01);
  EXPECT_EQ(init.random.size(), 8u);

  QJsam::SAMreloadResp response;
  ASSERT_EQ(bench.sam->reloadSAM(true, 0x01, bench.reloadRequest(500), response), 0u);
  EXPECT_EQ(response.transType, 0x01);
  EXPECT_EQ(response.loadType, 0x01);
  EXPECT_EQ(response.samId, bench.model->samId());
  // The load uses up one SAM transaction number, 41 to 42, and adds to the balances: 5000 + 500
  // and 12 + 3.
  EXPECT_EQ(response.samTransSN, 42u);
  EXPECT_EQ(response.hostTransSN, 77u);
  EXPECT_EQ(response.valueBal, 5500u);
  EXPECT_EQ(response.countBal, 15u);
  EXPECT_EQ(response.transValueBal, 500u);
  EXPECT_EQ(response.transCountBal, 3u);
  EXPECT_EQ(response.date, fromHex("20261214093000"));
  // The SAM signs its answer with the host's random number from reloadRequest(). The signature
  // covers the first 63 of the 67 answer bytes; the remaining 4 are the signature itself.
  EXPECT_EQ(response.sign3, Sim::QjSam::hostSignature(hostKey, fromHex("1122334455667788"),
                                                      cut(join({{response.transType, response.loadType},
                                                                response.samId,
                                                                be32(42),
                                                                be32(77),
                                                                be32(5500),
                                                                be32(15),
                                                                be32(30),
                                                                be32(600),
                                                                be32(500),
                                                                be32(3),
                                                                be32(0),
                                                                be32(0),
                                                                response.date,
                                                                {response.keyVer, response.algoId},
                                                                response.signInd}),
                                                          0, 63)));

  // The next initialisation shows this load as the last one.
  ASSERT_EQ(bench.sam->initReloadSAM(false, 0x01, init), 0u);
  const QJsam::LoadRecord& last = init.lastLoadRec;
  EXPECT_EQ(last.transType, response.transType);
  EXPECT_EQ(last.transSubType, response.loadType);
  EXPECT_EQ(last.samTransSN, 42u);
  EXPECT_EQ(last.hostTransSN, 77u);
  EXPECT_EQ(last.valueBal, 5500u);
  EXPECT_EQ(last.transValueBal, 500u);
  EXPECT_EQ(last.date, response.date);
  EXPECT_EQ(last.keyVer, response.keyVer);
  EXPECT_EQ(init.valueBal, 5500u);
  // Checks the model as well, so the new balance is not merely something the answer claimed.
  EXPECT_EQ(bench.model->balances().valueBal, 5500u);
}

}  // namespace qjsam_test
}  // namespace
