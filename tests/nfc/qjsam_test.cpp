// The QJ SAM's commands against the QJ SAM model behind the in-process driver: what goes on the
// wire, what comes back into the records, and how every refused or short answer ends.
#include "NFC/Protocols/QJsam.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/driver/Driver.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/TestSupport.h"

using NFC::QJsam;
using TestSupport::fromHex;
using TestSupport::toHex;
using Bytes = std::vector<uint8_t>;
using ErrorCode = QJsam::ErrorCode;
namespace Crypto = Sim::Crypto;
using Crypto::Cipher;

namespace {

constexpr uint8_t IdCenter = 0x11;
constexpr uint8_t Vkset = 0x22;
constexpr uint8_t CardKeyNo = 0x02;
constexpr uint8_t TicketKeyNo = 0x05;
const Bytes cardMaster = fromHex("101112131415161718191A1B1C1D1E1F");
const Bytes ticketMaster = fromHex("202122232425262728292A2B2C2D2E2F");
const Bytes hostKey = fromHex("303132333435363738393A3B3C3D3E3F");
const Bytes signKey = fromHex("404142434445464748494A4B4C4D4E4F");
const Bytes divInput = fromHex("0011223344556677");
const Bytes uid = fromHex("04A1B2C3D4E5F6");
const Bytes counter = fromHex("00000007");
const Bytes plain12 = fromHex("A0A1A2A3A4A5A6A7A8A9AAAB");
const Bytes purseId = fromHex("5050505050505001");
const Bytes nativeCmd = fromHex("C00100000A");

Bytes cut(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes rotated(const Bytes& bytes) {
  return join({cut(bytes, 1, bytes.size() - 1), {bytes[0]}});
}

Bytes be32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The card's half of the ISO authentication, with the key the model derives for this card.
class CardSide {
 public:
  CardSide() : m_key(Sim::QjSam::cardKey(cardMaster, IdCenter, Vkset, divInput)) {}

  Bytes encRndB() const { return Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, Bytes(8, 0), m_rndB); }
  // The final cryptogram for the SAM's token (RndA and the rotated RndB).
  Bytes answer(const Bytes& token) {
    if (token.size() != 16) return {};  // the SAM's half failed; the test reports that
    const Bytes plain = Crypto::decryptCbc(Cipher::TwoKeyTdes, m_key, encRndB(), token);
    EXPECT_EQ(cut(plain, 8, 8), rotated(m_rndB));
    m_rndA = cut(plain, 0, 8);
    return Crypto::encryptCbc(Cipher::TwoKeyTdes, m_key, cut(token, 8, 8), rotated(m_rndA));
  }
  // The card's answer "status, data, CMAC" under the fresh session.
  Bytes macedAnswer(const Bytes& data) const {
    const Bytes session = join({cut(m_rndA, 0, 4), cut(m_rndB, 0, 4), cut(m_rndA, 4, 4), cut(m_rndB, 4, 4)});
    const Bytes mac = Crypto::cmacFromIv(Cipher::TwoKeyTdes, session, Bytes(8, 0), join({data, {0x00}}));
    return join({{0x00}, data, cut(mac, 0, 8)});
  }

 private:
  Bytes m_key;
  Bytes m_rndB = fromHex("0102030405060708");
  Bytes m_rndA;
};

// A QJ SAM model in slot 0 of the in-process driver and the product's QJ SAM object over it.
struct Bench {
  Bench() {
    model->keys().cardMaster[CardKeyNo] = cardMaster;
    model->keys().ticket[TicketKeyNo] = ticketMaster;
    model->keys().host = hostKey;
    model->keys().sign = signKey;
    model->balances() = {
        .samTransSN = 41, .valueBal = 5000, .countBal = 12, .daysBal = 30, .minutesBal = 600};
    driver->insertSam(0, model, model->atr());
    auto channel = std::make_shared<NFC::ISO7816>(driver, 0);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    sam = std::make_shared<QJsam>(channel, atr);
  }

  void select() {
    QJsam::SAMinfo info;
    ASSERT_EQ(sam->selectFile(info), 0u);
  }
  void authenticate() {
    select();
    Bytes token;
    ASSERT_EQ(sam->authenticatePICCPart1(CardKeyNo, card.encRndB(), divInput, IdCenter, Vkset, token), 0u);
    ASSERT_EQ(sam->authenticatePICCPart2(card.answer(token)), 0u);
  }
  void startCardReload() {
    select();
    ASSERT_EQ(sam->initSAMforCardReload(CardKeyNo, card.encRndB(), divInput, IdCenter, Vkset, 9, token), 0u);
  }
  // Opens a host exchange; its random number signs the host's half.
  void initialize(uint8_t kind) {
    select();
    QJsam::SAMinitData data;
    ASSERT_EQ(sam->initializeSAM(kind, data), 0u);
    samRandom = data.randomNum;
  }
  void startReload() {
    select();
    QJsam::SAMinitReloadData data;
    ASSERT_EQ(sam->initReloadSAM(true, 0x01, data), 0u);
    samRandom = data.random;
  }
  Bytes hostSign(const Bytes& signedData) const {
    return Sim::QjSam::hostSignature(hostKey, samRandom, signedData);
  }

  // A 28-byte key record as the host sends it: reference, version, key, MAC, two zero bytes.
  Bytes keyRecord(uint8_t reference, const Bytes& key) const {
    const Bytes keyPart = join({{reference, 0x02}, key});
    const Bytes mac = Crypto::cmac(Cipher::Aes128, hostKey, join({samRandom, keyPart}));
    return join({keyPart, cut(mac, 0, 8), {0x00, 0x00}});
  }
  QJsam::SAMreloadReq reloadRequest(uint32_t value) const {
    QJsam::SAMreloadReq request{
        .valueBal = value, .countBal = 3, .daysBal = 0, .minutesBal = 0, .hostTransSN = 77};
    request.date = fromHex("20261214093000");
    request.hostRandom = fromHex("1122334455667788");
    request.sign2 = hostSign(join({be32(value), be32(3), be32(0), be32(0), be32(77), request.date}));
    return request;
  }

  const std::vector<Sim::Exchange>& exchanges() const { return model->journal().entries(); }

  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<Sim::QjSam> model = std::make_shared<Sim::QjSam>();
  std::shared_ptr<QJsam> sam;
  CardSide card;
  Bytes token;
  Bytes samRandom;
};

Bytes ticketKey(uint8_t label, const Bytes& id) {
  return Sim::QjSam::ticketKey(ticketMaster, label, IdCenter, Vkset, id);
}

// One command of the table: what it sends first and what the SAM answers.
struct CommandCase {
  const char* name;
  std::function<void(Bench&)> prepare;
  std::function<ErrorCode(Bench&)> run;
  size_t leading;      // exchanges of the operation before this command (getAID before SELECT)
  const char* header;  // CLA INS P1 P2 P3
  size_t dataLength;
  int status;           // 61xx, or 9000 for a command answered directly
  size_t answerLength;  // data bytes of the answer (through GET RESPONSE after 61xx)
};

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
         QJsam::SAMinfo info;
         return b.sam->selectFile(info);
       },
       1, "00A404000A", 10, 0x6151, 81},
      {"getVersion", nullptr,
       [](Bench& b) {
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
         return b.sam->authenticatePICCPart1(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, b.token);
       },
       0, "800A020012", 18, 0x6110, 16},
      {"authenticatePICCPart2",
       [](Bench& b) {
         b.select();
         b.sam->authenticatePICCPart1(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, b.token);
       },
       [](Bench& b) { return b.sam->authenticatePICCPart2(b.card.answer(b.token)); }, 0, "800A000008", 8,
       0x9000, 0},
      {"initSAMforCardReload", &Bench::select,
       [](Bench& b) {
         return b.sam->initSAMforCardReload(CardKeyNo, b.card.encRndB(), divInput, IdCenter, Vkset, 9,
                                            b.token);
       },
       0, "805202011 2", 18, 0x6110, 16},
      {"debitSAMforCardReload", &Bench::startCardReload,
       [](Bench& b) {
         Bytes out;
         return b.sam->debitSAMforCardReload(IdCenter, Vkset, 9, divInput, 3, 100, b.card.answer(b.token),
                                             nativeCmd, out);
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
         QJsam::SindResponse response;
         return b.sam->getSind({IdCenter, Vkset, 9, purseId, 1, 2, 3}, response);
       },
       0, "8018000017", 23, 0x612C, 44},
      {"checkIssueCertUL48", &Bench::select,
       [](Bench& b) {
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
         const Bytes block =
             Crypto::encryptCbc(Cipher::Aes128, ticketKey(0xFC, uid), Bytes(16, 0), join({plain12, counter}));
         Bytes out;
         return b.sam->decryptTpassData(TicketKeyNo, IdCenter, Vkset, uid, counter, block, out);
       },
       0, "80FA05001D", 29, 0x610C, 12},
      {"encryptTvalueData", &Bench::select,
       [](Bench& b) {
         Bytes out;
         return b.sam->encryptTvalueData(TicketKeyNo, IdCenter, Vkset, 9, uid, 250, 1000, plain12, out);
       },
       0, "80F605011E", 30, 0x613C, 60},
      {"decryptTvalueData", &Bench::select,
       [](Bench& b) {
         Bytes out;
         return b.sam->decryptTvalueData(TicketKeyNo, IdCenter, Vkset, uid, counter, Bytes(16, 0x33), out);
       },
       0, "80F405001D", 29, 0x610C, 12},
      {"getSAMbalance", &Bench::select,
       [](Bench& b) {
         QJsam::SAMbalanceData d;
         return b.sam->getSAMbalance(d);
       },
       0, "805B000104", 0, 0x9000, 4},
      {"initializeSAM 3", &Bench::select,
       [](Bench& b) {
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
         Bytes out;
         return b.sam->addUpdateKeySet(true, true, 0x01, b.model->samId(), 0x01, 0x01, 0x02, 0x01, 1,
                                       b.keyRecord(0x06, Bytes(16, 0x66)), out);
       },
       0, "807401012A", 42, 0x9000, 0},
      {"updateParameter", [](Bench& b) { b.initialize(7); },
       [](Bench& b) {
         const Bytes head =
             join({b.model->samId(), {0x01, 0x09}, Bytes(65, 0x77), Bytes(8, 0x88), fromHex("00000002")});
         Bytes out;
         return b.sam->updateParameter(b.model->samId(), 0x01, 0x09, Bytes(65, 0x77), Bytes(8, 0x88),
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
         QJsam::SAMreloadResp response;
         return b.sam->reloadSAM(true, 0x01, b.reloadRequest(500), response);
       },
       0, "8036000127", 39, 0x6143, 67},
      {"updateIssuer", [](Bench& b) { b.initialize(2); },
       [](Bench& b) {
         Bytes out;
         return b.sam->updateIssuer(b.model->samId(), 0x05, b.hostSign(join({b.model->samId(), {0x05}})),
                                    out);
       },
       0, "807200000D", 13, 0x6104, 4},
      {"onlineAuth", [](Bench& b) { b.initialize(10); },
       [](Bench& b) {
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
  bench->model->journal().clear();
  return bench;
}

Bytes headerOf(const Bytes& command) {
  return cut(command, 0, 5);
}

int statusOf(const Sim::Exchange& exchange) {
  const Bytes& a = *exchange.answer;
  return a[a.size() - 2] << 8 | a.back();
}

TEST(QJsamCommands, EveryCommandSendsItsHeaderAndTakesItsAnswer) {
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(c.name);
    auto bench = prepared(c);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(c.run(*bench), 0u);
    const auto& exchanges = bench->exchanges();
    ASSERT_GT(exchanges.size(), c.leading);
    const Sim::Exchange& first = exchanges[c.leading];
    std::string header = c.header;
    std::erase(header, ' ');
    EXPECT_EQ(toHex(headerOf(first.command)), header);
    EXPECT_EQ(first.command.size(), 5 + c.dataLength);
    EXPECT_EQ(statusOf(first), c.status);
    if ((c.status >> 8) == 0x61) {
      ASSERT_GT(exchanges.size(), c.leading + 1);
      const Sim::Exchange& second = exchanges[c.leading + 1];
      EXPECT_EQ(second.command, (Bytes{0x00, 0xC0, 0x00, 0x00, uint8_t(c.status)}));
      EXPECT_EQ(second.answer->size(), c.answerLength + 2);
    } else {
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
    bench->model->faults().inject(Sim::Fault::forcedStatus({0x90, 0x00}), c.leading);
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
      auto bench = prepared(c);
      ASSERT_EQ(c.run(*bench), 0u) << c.name;
      for (const Sim::Exchange& e : bench->exchanges()) answerSizes.push_back(e.answer->size());
    }
    for (size_t exchange = 0; exchange < answerSizes.size(); ++exchange) {
      for (size_t keep : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, answerSizes[exchange] - 1}) {
        if (keep >= answerSizes[exchange]) continue;
        SCOPED_TRACE(std::string(c.name) + " exchange " + std::to_string(exchange) + " keeps " +
                     std::to_string(keep));
        auto bench = prepared(c);
        bench->model->faults().inject(Sim::Fault::shortAnswer(keep), exchange);
        const ErrorCode result = c.run(*bench);
        EXPECT_NE(result, 0u);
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
    bench->model->faults().inject(Sim::Fault::silence(), c.leading);
    EXPECT_EQ(c.run(*bench), QJsam::TransmitFailed);
  }
}

}  // namespace
