#include "sim/models/sams/QjSam.h"

#include "sim/models/sams/SamCipherCommands.h"

namespace Sim {
namespace {

using Crypto::Cipher;

constexpr uint16_t SwOk = 0x9000;
constexpr uint16_t SwKeyReference = 0x6502;
constexpr uint16_t SwWrongLength = 0x6700;
constexpr uint16_t SwSecurity = 0x6982;
constexpr uint16_t SwConditions = 0x6985;
constexpr uint16_t SwMacError = 0x6988;
constexpr uint16_t SwBadData = 0x6A80;
constexpr uint16_t SwFileNotFound = 0x6A82;
constexpr uint16_t SwBadP1P2 = 0x6A86;
constexpr uint16_t SwBadIns = 0x6D00;
constexpr uint16_t SwBadCla = 0x6E00;
constexpr uint16_t SwIncorrectData = 0x9101;
constexpr uint16_t SwCommandOrder = 0x9103;
constexpr uint16_t SwAmountExceeded = 0x910B;
constexpr uint16_t SwBalanceInsufficient = 0x910C;
constexpr uint16_t SwCipherLength = 0x9113;
constexpr uint16_t SwTrt = 0x9114;
constexpr uint16_t SwCertIssue = 0x9131;

constexpr uint8_t TrtNone = 0xFF;
constexpr uint8_t LabelTpass = 0xFC;
constexpr uint8_t LabelTvalue = 0xF6;
constexpr uint8_t LabelCryptData = 0xE4;
constexpr uint8_t LabelIssueCert = 0x10;
constexpr size_t DerivationInputLength = 8;

void appendBE(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t readBE(const Bytes& data, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | data.at(offset + i);
  return value;
}

Bytes aesEcb(const Bytes& key, const Bytes& data, bool encrypt) {
  const Bytes zeroIv(16, 0x00);
  return encrypt ? Crypto::encryptCbc(Cipher::Aes128, key, zeroIv, data)
                 : Crypto::decryptCbc(Cipher::Aes128, key, zeroIv, data);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Json keyMapToJson(const std::map<uint8_t, Bytes>& keys) {
  Json out = Json::object();
  for (const auto& [number, key] : keys) out[std::to_string(number)] = bytesToJson(key);
  return out;
}

std::map<uint8_t, Bytes> keyMapFromJson(const Json& json) {
  std::map<uint8_t, Bytes> keys;
  for (const auto& [name, value] : json.items()) {
    size_t used = 0;
    unsigned long number = 0;
    try {
      number = std::stoul(name, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != name.size() || number > 0xFF) throw StateError("key number '" + name + "' is not 0 to 255");
    keys[uint8_t(number)] = bytesAt(Json{{"key", value}}, "key", 16);
  }
  return keys;
}

}  // namespace

const Bytes QjSam::Atr{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};
const Bytes QjSam::DefaultAid{0xA0, 0x00, 0x00, 0x06, 0x93, 0x01, 0x03, 0x00, 0x01, 0x03};

QjSam::QjSam()
    : m_samId{0x51, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
      m_aid(DefaultAid),
      m_hostSn{0x00, 0x00, 0x00, 0x01},
      m_prodDate{0x20, 0x24, 0x03, 0x15},
      m_lastLoad(51, 0x00) {}

Bytes QjSam::cardKey(const Bytes& master, uint8_t idCenter, uint8_t vkset, const Bytes& divInput) {
  return Crypto::cmac(Cipher::Aes128, master, joined({{0x01, idCenter, vkset}, divInput}));
}

Bytes QjSam::ticketKey(const Bytes& key, uint8_t label, uint8_t idCenter, uint8_t vkset, const Bytes& id) {
  return Crypto::cmac(Cipher::Aes128, key, joined({{label, idCenter, vkset}, id}));
}

Bytes QjSam::hostSignature(const Bytes& hostKey, const Bytes& samRandom, const Bytes& data) {
  return slice(Crypto::cmac(Cipher::Aes128, hostKey, concat(samRandom, data)), 0, 4);
}

Bytes QjSam::sign(const Bytes& data, size_t length) const {
  return slice(Crypto::cmac(Cipher::Aes128, m_keys.sign, data), 0, length);
}

void QjSam::powerOff() {
  m_selected = false;
  m_pendingResponse.clear();
  m_cardAuth.reset();
  m_session.reset();
  m_reloadPending = false;
  m_exchangeKind = 0;
  m_exchangeRandom.clear();
}

std::optional<Bytes> QjSam::respond(const Bytes& command) {
  if (const auto pps = ppsExchange(command)) return *pps;
  if (command.size() >= 2 && command[0] == 0x80 && (command[1] == 0xED || command[1] == 0xDD)) {
    const std::optional<Apdu> apdu = Apdu::parse(command);
    return apdu ? respondApdu(*apdu) : answer(SwWrongLength);
  }
  if (command.size() < 5) return answer(SwWrongLength);
  Tpdu tpdu{command[0], command[1], command[2],
            command[3], command[4], slice(command, 5, command.size() - 5)};
  if (!tpdu.data.empty() && tpdu.data.size() != tpdu.p3) return answer(SwWrongLength);
  const size_t expected = tpdu.p3 ? tpdu.p3 : 256;
  if (tpdu.cla == 0x00 && tpdu.ins == 0xC0) {
    // GET RESPONSE: exactly the announced length, else 6Cxx and the data stay available.
    if (m_pendingResponse.empty()) return answer(SwConditions);
    if (expected != m_pendingResponse.size())
      return answer(uint16_t(0x6C00 | (m_pendingResponse.size() & 0xFF)));
    Bytes out = answer(SwOk, m_pendingResponse);
    m_pendingResponse.clear();
    return out;
  }
  m_pendingResponse.clear();
  Outcome outcome = dispatch(tpdu);
  if (outcome.status != SwOk) return answer(outcome.status);
  if (outcome.viaGetResponse) {
    m_pendingResponse = outcome.data;
    return answer(uint16_t(0x6100 | (outcome.data.size() & 0xFF)));
  }
  if (outcome.data.empty()) return answer(SwOk);
  // Case 2: P3 is the expected length; a wrong one is answered with the right one.
  if (!tpdu.data.empty() || expected != outcome.data.size())
    return answer(uint16_t(0x6C00 | (outcome.data.size() & 0xFF)));
  return answer(SwOk, outcome.data);
}

std::optional<Bytes> QjSam::respondApdu(const Apdu& apdu) {
  if (!m_selected) return answer(SwConditions);
  return cipherCommand(m_cipherChain, m_session, apdu, SwCommandOrder, SwMacError);
}

QjSam::Outcome QjSam::dispatch(const Tpdu& tpdu) {
  static const std::map<std::pair<uint8_t, uint8_t>, Handler> handlers = {
      {{0x00, 0xCA}, &QjSam::getData},
      {{0x00, 0xA4}, &QjSam::select},
      {{0x00, 0x78}, &QjSam::issuerKeyVersion},
      {{0x80, 0x0A}, &QjSam::authenticatePicc},
      {{0x80, 0x52}, &QjSam::initForCardReload},
      {{0x80, 0x54}, &QjSam::debitForCardReload},
      {{0x80, 0x5C}, &QjSam::verifyMac},
      {{0x80, 0xE2}, &QjSam::generateMac},
      {{0x80, 0x7C}, &QjSam::generateMac},
      {{0x80, 0x18}, &QjSam::getSind},
      {{0x80, 0x10}, &QjSam::checkIssueCert},
      {{0x80, 0xE4}, &QjSam::encryptDecrypt},
      {{0x80, 0x7E}, &QjSam::issuerCert},
      {{0x80, 0xFC}, &QjSam::encryptTpass},
      {{0x80, 0xFA}, &QjSam::decryptTicket},
      {{0x80, 0xF6}, &QjSam::encryptTvalue},
      {{0x80, 0xF4}, &QjSam::decryptTicket},
      {{0x80, 0x5B}, &QjSam::samBalance},
      {{0x80, 0x22}, &QjSam::initializeSam},
      {{0x80, 0x74}, &QjSam::addUpdateKeySet},
      {{0x80, 0x76}, &QjSam::addUpdateKeySet},
      {{0x80, 0x26}, &QjSam::updateParameter},
      {{0x80, 0x34}, &QjSam::initReload},
      {{0x80, 0xB4}, &QjSam::initReload},
      {{0x80, 0x36}, &QjSam::reload},
      {{0x80, 0xB6}, &QjSam::reload},
      {{0x80, 0x72}, &QjSam::updateIssuer},
      {{0x80, 0x2C}, &QjSam::onlineAuth},
  };
  if (tpdu.cla != 0x00 && tpdu.cla != 0x80) return fail(SwBadCla);
  const auto handler = handlers.find({tpdu.cla, tpdu.ins});
  if (handler == handlers.end()) return fail(SwBadIns);
  // The integrator's commands work inside the selected application only.
  if (tpdu.cla == 0x80 && !m_selected) return fail(SwConditions);
  return (this->*handler->second)(tpdu);
}

QjSam::Outcome QjSam::getData(const Tpdu& tpdu) {
  if (tpdu.p1 == 0x01 && tpdu.p2 == 0x02) return direct(m_hostSn);
  if (tpdu.p1 == 0x02 && tpdu.p2 == 0x00) return direct({m_majorVersion, m_minorVersion});
  if (tpdu.p1 == 0x02 && tpdu.p2 == 0x01) {
    Bytes record{0x4F, uint8_t(m_aid.size())};
    record.insert(record.end(), m_aid.begin(), m_aid.end());
    record.resize(12, 0x00);
    return direct(record);
  }
  return fail(SwBadP1P2);
}

Bytes QjSam::infoRecord() const {
  Bytes info(81, 0x00);
  info[0] = 0x6F;
  info[1] = 0x4F;
  info[7] = m_batchNo;
  std::copy(m_samId.begin(), m_samId.end(), info.begin() + 8);
  std::copy(m_prodDate.begin(), m_prodDate.end(), info.begin() + 16);
  info[24] = m_mode;
  std::copy(m_aid.begin(), m_aid.end(), info.begin() + 61);
  return info;
}

QjSam::Outcome QjSam::select(const Tpdu& tpdu) {
  if (tpdu.p1 != 0x04 || tpdu.p2 != 0x00) return fail(SwBadP1P2);
  if (tpdu.data != m_aid) return fail(SwFileNotFound);
  m_selected = true;
  return later(infoRecord());
}

QjSam::Outcome QjSam::issuerKeyVersion(const Tpdu& tpdu) {
  if (tpdu.p1 != 0x02 || tpdu.p2 != 0x00 || tpdu.data != Bytes{0x01}) return fail(SwBadData);
  return later({m_keyVer});
}

QjSam::Outcome QjSam::startCardAuthentication(const Tpdu& tpdu) {
  // IDcenter, VKSETissuer, divinput, then the card's 8-byte enciphered RndB.
  if (tpdu.data.size() < 10) return fail(SwWrongLength);
  const auto master = m_keys.cardMaster.find(tpdu.p1);
  if (master == m_keys.cardMaster.end()) return fail(SwKeyReference);
  const bool aes = m_keys.aesCards.count(tpdu.p1) != 0;
  const size_t challenge = aes ? 16 : 8;
  if (tpdu.data.size() < 2 + challenge) return fail(SwWrongLength);
  const Bytes divInput = slice(tpdu.data, 2, tpdu.data.size() - 2 - challenge);
  m_session.reset();
  m_cardAuth.emplace(aes ? SamCryptoKind::Aes : SamCryptoKind::Iso, aes ? Cipher::Aes128 : Cipher::TwoKeyTdes,
                     cardKey(master->second, tpdu.data[0], tpdu.data[1], divInput));
  return later(m_cardAuth->answerChallenge(slice(tpdu.data, tpdu.data.size() - challenge, challenge), random()));
}

QjSam::Outcome QjSam::authenticatePicc(const Tpdu& tpdu) {
  if (m_cardAuth && !m_reloadPending && tpdu.p1 == 0x00 && tpdu.data.size() == m_cardAuth->challengeLength()) {
    Bytes unused;
    std::optional<SamCryptoContext> session = m_cardAuth->finish(tpdu.data, unused);
    m_cardAuth.reset();
    if (!session) return fail(SwSecurity);
    m_session = std::move(session);
    return direct({});
  }
  m_reloadPending = false;
  return startCardAuthentication(tpdu);
}

QjSam::Outcome QjSam::initForCardReload(const Tpdu& tpdu) {
  if (tpdu.p2 == TrtNone) return fail(SwTrt);
  Outcome outcome = startCardAuthentication(tpdu);
  m_reloadPending = outcome.status == SwOk;
  m_reloadTrt = tpdu.p2;
  return outcome;
}

QjSam::Outcome QjSam::debitForCardReload(const Tpdu& tpdu) {
  // IDcenter, VKSET, trt, divinput (8), transCnt (4), amount (4), the card's cryptogram (8),
  // the native command to protect.
  if (tpdu.p2 == TrtNone) return fail(SwTrt);
  if (tpdu.data.size() < 27) return fail(SwWrongLength);
  if (!m_reloadPending || !m_cardAuth || tpdu.p2 != m_reloadTrt) return fail(SwCommandOrder);
  Bytes unused;
  std::optional<SamCryptoContext> session = m_cardAuth->finish(slice(tpdu.data, 19, 8), unused);
  m_cardAuth.reset();
  m_reloadPending = false;
  if (!session) return fail(SwSecurity);
  const uint32_t amount = readBE(tpdu.data, 15);
  if (amount > m_balances.valueBal) return fail(SwBalanceInsufficient);
  nvWrite();
  m_balances.valueBal -= amount;
  ++m_balances.samTransSN;
  m_session = std::move(session);
  Bytes out = slice(tpdu.data, 0, 3);
  out.push_back(m_algoId);
  out = concat(out, m_samId);
  appendBE(out, m_balances.samTransSN);
  appendBE(out, m_balances.valueBal);
  out = concat(out, slice(tpdu.data, 11, 8));  // transCnt, amount
  const Bytes signature = sign(out, 4);
  out.resize(out.size() + 11, 0x00);
  out = concat(out, signature);
  out = concat(out, m_session->generateMac(slice(tpdu.data, 27, tpdu.data.size() - 27), 8));
  out.push_back(m_algoId);
  return later(out);
}

QjSam::Outcome QjSam::verifyMac(const Tpdu& tpdu) {
  if (!m_session) return fail(SwCommandOrder);
  return m_session->verifyMac(tpdu.data, 8) ? direct({}) : fail(SwMacError);
}

QjSam::Outcome QjSam::generateMac(const Tpdu& tpdu) {
  if (!m_session) return fail(SwCommandOrder);
  return later(m_session->generateMac(tpdu.data, 8));
}

QjSam::Outcome QjSam::getSind(const Tpdu& tpdu) {
  if (tpdu.data.size() != 23) return fail(SwWrongLength);
  nvWrite();
  ++m_samPurseSN;
  Bytes out = concat(tpdu.data, m_samId);
  appendBE(out, m_samPurseSN);
  appendBE(out, m_balances.valueBal);
  out = concat(out, sign(out, 4));
  out.push_back(m_algoId);
  return later(out);
}

std::optional<Bytes> QjSam::ticketKeyFor(uint8_t idKey, uint8_t label, uint8_t idCenter, uint8_t vkset,
                                         const Bytes& id) const {
  const auto key = m_keys.ticket.find(idKey);
  if (key == m_keys.ticket.end()) return std::nullopt;
  return ticketKey(key->second, label, idCenter, vkset, id);
}

QjSam::Outcome QjSam::checkIssueCert(const Tpdu& tpdu) {
  // IDcenter, VKSET, UID (7), issue date (2), certificate (2).
  if (tpdu.data.size() != 13) return fail(SwWrongLength);
  const auto key = ticketKeyFor(tpdu.p1, LabelIssueCert, tpdu.data[0], tpdu.data[1], slice(tpdu.data, 2, 7));
  if (!key) return fail(SwKeyReference);
  const Bytes expected = slice(Crypto::cmac(Cipher::Aes128, *key, slice(tpdu.data, 9, 2)), 0, 2);
  return expected == slice(tpdu.data, 11, 2) ? direct({}) : fail(SwCertIssue);
}

QjSam::Outcome QjSam::encryptDecrypt(const Tpdu& tpdu) {
  // IDcenter, VKSET, IDep (8), then whole AES blocks.
  if (tpdu.p2 > 0x01) return fail(SwBadP1P2);
  if (tpdu.data.size() < 10) return fail(SwWrongLength);
  const Bytes payload = slice(tpdu.data, 10, tpdu.data.size() - 10);
  const bool derivation = tpdu.p2 == 0x00 && payload.size() == DerivationInputLength;
  if (!derivation && (payload.empty() || payload.size() % 16 != 0)) return fail(SwCipherLength);
  const auto key = ticketKeyFor(tpdu.p1, LabelCryptData, tpdu.data[0], tpdu.data[1], slice(tpdu.data, 2, 8));
  if (!key) return fail(SwKeyReference);
  if (derivation) {
    // A card password derivation: the input block zero-filled, the answer cut to the length
    // the SAM application's version gives.
    Bytes block = payload;
    block.resize(16, 0x00);
    return later(slice(aesEcb(*key, block, true), 0, m_derivationAnswerLength));
  }
  return later(aesEcb(*key, payload, tpdu.p2 == 0x00));
}

QjSam::Outcome QjSam::issuerCert(const Tpdu& tpdu) {
  // first, second, 02, third, length, data.
  if (tpdu.data.size() < 5 || tpdu.data[2] != 0x02 || tpdu.data[4] != tpdu.data.size() - 5)
    return fail(SwBadData);
  // The Ultralight ticket form (IDcenter, VKSET, 02, key reference, 0B, 01, VKSET, UID (7),
  // issue date (2)) gets the certificate that checkIssueCert accepts for that card and date.
  if (tpdu.data.size() == 16 && tpdu.data[4] == 11) {
    const auto key = ticketKeyFor(tpdu.data[3], LabelIssueCert, tpdu.data[0], tpdu.data[1], slice(tpdu.data, 7, 7));
    if (key) return later(slice(Crypto::cmac(Cipher::Aes128, *key, slice(tpdu.data, 14, 2)), 0, 2));
  }
  return later(sign(tpdu.data, 2));
}

QjSam::Outcome QjSam::encryptTpass(const Tpdu& tpdu) {
  // IDcenter, VKSET, trt, UID (7), counter (4), plain (12): one block of plain and counter.
  if (tpdu.p2 == TrtNone) return fail(SwTrt);
  if (tpdu.data.size() != 26) return fail(SwWrongLength);
  const auto key = ticketKeyFor(tpdu.p1, LabelTpass, tpdu.data[0], tpdu.data[1], slice(tpdu.data, 3, 7));
  if (!key) return fail(SwKeyReference);
  return later(aesEcb(*key, concat(slice(tpdu.data, 14, 12), slice(tpdu.data, 10, 4)), true));
}

QjSam::Outcome QjSam::encryptTvalue(const Tpdu& tpdu) {
  // IDcenter, VKSET, trt, UID (7), pass price (4), remaining value (4), plain (12). The answer:
  // E(plain, remaining value), E(plain, price), E(price, remaining value, trt, zeros), and the
  // first 12 bytes of a CMAC over those 48 bytes.
  if (tpdu.p2 == TrtNone) return fail(SwTrt);
  if (tpdu.data.size() != 30) return fail(SwWrongLength);
  const auto key = ticketKeyFor(tpdu.p1, LabelTvalue, tpdu.data[0], tpdu.data[1], slice(tpdu.data, 3, 7));
  if (!key) return fail(SwKeyReference);
  const Bytes price = slice(tpdu.data, 10, 4);
  const Bytes remaining = slice(tpdu.data, 14, 4);
  const Bytes plain = slice(tpdu.data, 18, 12);
  Bytes summary = concat(price, remaining);
  summary.push_back(tpdu.data[2]);
  summary.resize(16, 0x00);
  const Bytes blocks = joined({aesEcb(*key, concat(plain, remaining), true),
                               aesEcb(*key, concat(plain, price), true), aesEcb(*key, summary, true)});
  return later(concat(blocks, slice(Crypto::cmac(Cipher::Aes128, *key, blocks), 0, 12)));
}

QjSam::Outcome QjSam::decryptTicket(const Tpdu& tpdu) {
  // IDcenter, VKSET, UID (7), counter (4), one enciphered block; the answer is its first 12
  // bytes. A pass block must carry the counter in its last four.
  if (tpdu.data.size() != 29) return fail(SwWrongLength);
  const bool pass = tpdu.ins == 0xFA;
  const auto key = ticketKeyFor(tpdu.p1, pass ? LabelTpass : LabelTvalue, tpdu.data[0], tpdu.data[1],
                                slice(tpdu.data, 2, 7));
  if (!key) return fail(SwKeyReference);
  const Bytes plain = aesEcb(*key, slice(tpdu.data, 13, 16), false);
  if (pass && slice(plain, 12, 4) != slice(tpdu.data, 9, 4)) return fail(SwIncorrectData);
  // A value block carries its counter in plain bytes 8-10: the low 24 bits of the one given.
  if (!pass && slice(plain, 8, 3) != slice(tpdu.data, 10, 3)) return fail(SwIncorrectData);
  return later(slice(plain, 0, 12));
}

QjSam::Outcome QjSam::samBalance(const Tpdu& tpdu) {
  const uint32_t values[] = {m_balances.samTransSN, m_balances.valueBal, m_balances.countBal,
                             m_balances.daysBal, m_balances.minutesBal};
  if (tpdu.p1 != 0x00 || tpdu.p2 < 1 || tpdu.p2 > 5) return fail(SwBadP1P2);
  Bytes out;
  appendBE(out, values[tpdu.p2 - 1]);
  return direct(out);
}

Bytes QjSam::openExchange(uint8_t kind) {
  m_exchangeKind = kind;
  m_exchangeRandom = random().bytes(8);
  ++m_transSeq;
  return m_exchangeRandom;
}

bool QjSam::hostSigned(uint8_t kind, const Bytes& signedData, const Bytes& sign2) const {
  return m_exchangeKind == kind && hostSignature(m_keys.host, m_exchangeRandom, signedData) == sign2;
}

QjSam::Outcome QjSam::initializeSam(const Tpdu& tpdu) {
  const uint8_t kind = tpdu.p1;
  const bool keyKind = kind >= 3 && kind <= 6;
  if (!keyKind && kind != 2 && kind != 7 && kind != 10) return fail(SwBadP1P2);
  Bytes out{m_issuerId, m_keyVer, m_algoId};
  if (keyKind) out.push_back(m_keyType);
  out.push_back(m_samType);
  out = concat(out, m_samId);
  if (kind == 10) {
    out.push_back(0x01);  // authentication required
    appendBE(out, 3);     // at most three attempts
  }
  const Bytes random = openExchange(kind);
  out = concat(out, sign(concat(out, random), 4));
  appendBE(out, m_transSeq);
  return direct(concat(out, random));
}

QjSam::Outcome QjSam::addUpdateKeySet(const Tpdu& tpdu) {
  // SAM ID, [issuer ID,] algorithm, SAM type, key version, key type, 01, then the 28-byte record:
  // key reference, key version, key (16), MAC (8: host signature over them), two zero bytes.
  const bool issuerKey = tpdu.data.size() == 42;
  if (tpdu.p1 != 0x01 || (tpdu.data.size() != 41 && !issuerKey)) return fail(SwWrongLength);
  const uint8_t kind = uint8_t((tpdu.ins == 0x74 ? 3 : 5) + (issuerKey ? 1 : 0));
  if (m_exchangeKind != kind) return fail(SwCommandOrder);
  if (slice(tpdu.data, 0, 8) != m_samId) return fail(SwIncorrectData);
  const Bytes record = slice(tpdu.data, tpdu.data.size() - 28, 28);
  const Bytes keyPart = slice(record, 0, 18);
  const Bytes mac = slice(Crypto::cmac(Cipher::Aes128, m_keys.host, concat(m_exchangeRandom, keyPart)), 0, 8);
  if (mac != slice(record, 18, 8)) return fail(SwMacError);
  nvWrite();
  (issuerKey ? m_keys.ticket : m_keys.cardMaster)[record[0]] = slice(record, 2, 16);
  m_keyVer = record[1];
  return direct({});
}

QjSam::Outcome QjSam::updateParameter(const Tpdu& tpdu) {
  // SAM ID, SAM type, parameter ID, value (65), host random (8), host SN (4), sign2 (4).
  if (tpdu.data.size() != 91) return fail(SwWrongLength);
  if (slice(tpdu.data, 0, 8) != m_samId) return fail(SwIncorrectData);
  if (!hostSigned(7, slice(tpdu.data, 0, 87), slice(tpdu.data, 87, 4))) return fail(SwSecurity);
  nvWrite();
  m_hostSn = slice(tpdu.data, 83, 4);
  m_exchangeKind = 0;
  return later(sign(concat(slice(tpdu.data, 75, 8), slice(tpdu.data, 0, 87)), 4));
}

Bytes QjSam::lastLoadRecord() const {
  return m_lastLoad;
}

QjSam::Outcome QjSam::initReload(const Tpdu& tpdu) {
  Bytes out{m_issuerId, m_keyVer, m_algoId};
  out = concat(out, m_samId);
  for (uint32_t value : {m_balances.samTransSN, m_balances.valueBal, m_balances.valueMaxBal,
                         m_balances.countBal, m_balances.countMaxBal, m_balances.daysBal,
                         m_balances.daysMaxBal, m_balances.minutesBal, m_balances.minutesMaxBal})
    appendBE(out, value);
  out.push_back(tpdu.p1);  // the load type asked for
  const Bytes random = openExchange(tpdu.ins);
  out = concat(out, sign(concat(out, random), 4));
  out = concat(out, lastLoadRecord());
  out = concat(out, sign(lastLoadRecord(), 4));  // the load log's seal
  return direct(concat(out, random));
}

QjSam::Outcome QjSam::reload(const Tpdu& tpdu) {
  // Amounts of value, count, days and minutes, host SN, date (7), sign2 (4), host random (8).
  if (tpdu.data.size() != 39) return fail(SwWrongLength);
  const bool load = tpdu.ins == 0x36;
  if (m_exchangeKind != (load ? 0x34 : 0xB4)) return fail(SwCommandOrder);
  if (!hostSigned(m_exchangeKind, slice(tpdu.data, 0, 27), slice(tpdu.data, 27, 4))) return fail(SwSecurity);
  uint32_t* balances[] = {&m_balances.valueBal, &m_balances.countBal, &m_balances.daysBal,
                          &m_balances.minutesBal};
  const uint32_t maxima[] = {m_balances.valueMaxBal, m_balances.countMaxBal, m_balances.daysMaxBal,
                             m_balances.minutesMaxBal};
  uint32_t amounts[4];
  for (size_t i = 0; i < 4; ++i) {
    amounts[i] = readBE(tpdu.data, 4 * i);
    if (load && uint64_t(*balances[i]) + amounts[i] > maxima[i]) return fail(SwAmountExceeded);
    if (!load && amounts[i] > *balances[i]) return fail(SwBalanceInsufficient);
  }
  nvWrite();
  for (size_t i = 0; i < 4; ++i) *balances[i] = load ? *balances[i] + amounts[i] : *balances[i] - amounts[i];
  ++m_balances.samTransSN;
  m_exchangeKind = 0;
  const uint8_t transType = load ? 0x01 : 0x02;
  Bytes figures;
  appendBE(figures, m_balances.samTransSN);
  figures = concat(figures, slice(tpdu.data, 16, 4));  // host SN
  for (uint32_t* balance : balances) appendBE(figures, *balance);
  figures = concat(figures, slice(tpdu.data, 0, 16));  // the amounts of this load
  const Bytes date = slice(tpdu.data, 20, 7);
  m_lastLoad = joined({{transType, tpdu.p2}, figures, date, {m_keyVer, m_algoId}});
  Bytes out = joined({{transType, tpdu.p2}, m_samId, figures, date, {m_keyVer, m_algoId}});
  out = concat(out, sign(out, 4));
  const Bytes hostRandom = slice(tpdu.data, 31, 8);
  return later(concat(out, hostSignature(m_keys.host, hostRandom, out)));
}

QjSam::Outcome QjSam::updateIssuer(const Tpdu& tpdu) {
  if (tpdu.data.size() != 13) return fail(SwWrongLength);
  if (slice(tpdu.data, 0, 8) != m_samId) return fail(SwIncorrectData);
  if (!hostSigned(2, slice(tpdu.data, 0, 9), slice(tpdu.data, 9, 4))) return fail(SwSecurity);
  nvWrite();
  m_issuerId = tpdu.data[8];
  m_exchangeKind = 0;
  return later(sign(slice(tpdu.data, 0, 9), 4));
}

QjSam::Outcome QjSam::onlineAuth(const Tpdu& tpdu) {
  if (tpdu.data.size() != 20) return fail(SwWrongLength);
  if (slice(tpdu.data, 0, 8) != m_samId) return fail(SwIncorrectData);
  if (!hostSigned(10, slice(tpdu.data, 0, 16), slice(tpdu.data, 16, 4))) return fail(SwSecurity);
  m_exchangeKind = 0;
  return later(hostSignature(m_keys.host, slice(tpdu.data, 8, 8), m_samId));
}

Json QjSam::saveState() const {
  const QjSamBalances& b = m_balances;
  return Json{{"model", "QJ SAM"},
              {"samId", bytesToJson(m_samId)},
              {"aid", bytesToJson(m_aid)},
              {"version", bytesToJson(Bytes{m_majorVersion, m_minorVersion})},
              {"hostSn", bytesToJson(m_hostSn)},
              {"batchNo", m_batchNo},
              {"prodDate", bytesToJson(m_prodDate)},
              {"mode", m_mode},
              {"issuerId", m_issuerId},
              {"keyVer", m_keyVer},
              {"algoId", m_algoId},
              {"keyType", m_keyType},
              {"samType", m_samType},
              {"transSeq", m_transSeq},
              {"purseSN", m_samPurseSN},
              {"keys",
               {{"cardMaster", keyMapToJson(m_keys.cardMaster)},
                {"ticket", keyMapToJson(m_keys.ticket)},
                {"aesCards", m_keys.aesCards},
                {"host", bytesToJson(m_keys.host)},
                {"sign", bytesToJson(m_keys.sign)}}},
              {"balances",
               {{"samTransSN", b.samTransSN},
                {"valueBal", b.valueBal},
                {"valueMaxBal", b.valueMaxBal},
                {"countBal", b.countBal},
                {"countMaxBal", b.countMaxBal},
                {"daysBal", b.daysBal},
                {"daysMaxBal", b.daysMaxBal},
                {"minutesBal", b.minutesBal},
                {"minutesMaxBal", b.minutesMaxBal}}},
              {"lastLoad", bytesToJson(m_lastLoad)}};
}

void QjSam::loadState(const Json& state) {
  if (!state.is_object() || state.value("model", "") != "QJ SAM") throw StateError("not a QJ SAM state");
  QjSam loaded;
  loaded.m_samId = bytesAt(state, "samId", 8);
  loaded.m_aid = bytesAt(state, "aid");
  if (loaded.m_aid.empty() || loaded.m_aid.size() > 10) throw StateError("'aid' must hold 1 to 10 bytes");
  const Bytes version = bytesAt(state, "version", 2);
  loaded.m_majorVersion = version[0];
  loaded.m_minorVersion = version[1];
  loaded.m_hostSn = bytesAt(state, "hostSn", 4);
  loaded.m_batchNo = uint8_t(numberAt(state, "batchNo", 0xFF));
  loaded.m_prodDate = bytesAt(state, "prodDate", 4);
  loaded.m_mode = uint8_t(numberAt(state, "mode", 0xFF));
  loaded.m_issuerId = uint8_t(numberAt(state, "issuerId", 0xFF));
  loaded.m_keyVer = uint8_t(numberAt(state, "keyVer", 0xFF));
  loaded.m_algoId = uint8_t(numberAt(state, "algoId", 0xFF));
  loaded.m_keyType = uint8_t(numberAt(state, "keyType", 0xFF));
  loaded.m_samType = uint8_t(numberAt(state, "samType", 0xFF));
  loaded.m_transSeq = numberAt(state, "transSeq");
  loaded.m_samPurseSN = numberAt(state, "purseSN");
  const Json& keys = objectAt(state, "keys");
  loaded.m_keys.cardMaster = keyMapFromJson(objectAt(keys, "cardMaster"));
  loaded.m_keys.ticket = keyMapFromJson(objectAt(keys, "ticket"));
  // Older states have no AES card keys.
  if (keys.contains("aesCards")) {
    if (!keys["aesCards"].is_array()) throw StateError("'aesCards' must be a list of key numbers");
    for (const Json& number : keys["aesCards"]) {
      if (!number.is_number_unsigned() || number.get<unsigned>() > 0xFF)
        throw StateError("'aesCards' must be a list of key numbers");
      loaded.m_keys.aesCards.insert(uint8_t(number.get<unsigned>()));
    }
  }
  loaded.m_keys.host = bytesAt(keys, "host", 16);
  loaded.m_keys.sign = bytesAt(keys, "sign", 16);
  const Json& b = objectAt(state, "balances");
  QjSamBalances& out = loaded.m_balances;
  out.samTransSN = numberAt(b, "samTransSN");
  out.valueBal = numberAt(b, "valueBal");
  out.valueMaxBal = numberAt(b, "valueMaxBal");
  out.countBal = numberAt(b, "countBal");
  out.countMaxBal = numberAt(b, "countMaxBal");
  out.daysBal = numberAt(b, "daysBal");
  out.daysMaxBal = numberAt(b, "daysMaxBal");
  out.minutesBal = numberAt(b, "minutesBal");
  out.minutesMaxBal = numberAt(b, "minutesMaxBal");
  loaded.m_lastLoad = bytesAt(state, "lastLoad", 51);
  // Only the non-volatile part is taken over; the session ends as on a power cycle.
  m_samId = loaded.m_samId;
  m_aid = loaded.m_aid;
  m_majorVersion = loaded.m_majorVersion;
  m_minorVersion = loaded.m_minorVersion;
  m_hostSn = loaded.m_hostSn;
  m_batchNo = loaded.m_batchNo;
  m_prodDate = loaded.m_prodDate;
  m_mode = loaded.m_mode;
  m_issuerId = loaded.m_issuerId;
  m_keyVer = loaded.m_keyVer;
  m_algoId = loaded.m_algoId;
  m_keyType = loaded.m_keyType;
  m_samType = loaded.m_samType;
  m_transSeq = loaded.m_transSeq;
  m_samPurseSN = loaded.m_samPurseSN;
  m_keys = loaded.m_keys;
  m_balances = loaded.m_balances;
  m_lastLoad = loaded.m_lastLoad;
  powerOff();
}

}  // namespace Sim
