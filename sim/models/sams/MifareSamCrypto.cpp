#include "sim/models/sams/MifareSamCrypto.h"

namespace Sim {
namespace {

using Crypto::Cipher;

Bytes zeros(size_t count) {
  return Bytes(count, 0x00);
}

Bytes padZeros(Bytes data, size_t block) {
  data.resize((data.size() + block - 1) / block * block, 0x00);
  return data;
}

Bytes lastBlock(const Bytes& data, size_t block) {
  return slice(data, data.size() - block, block);
}

Bytes crc16Le(const Bytes& data) {
  return Crypto::crcA(data);
}

// CMAC bytes 1, 3, ..., 15: the 8-byte MAC of EV2 secure messaging.
Bytes oddBytes(const Bytes& mac) {
  Bytes out;
  for (size_t i = 1; i < mac.size(); i += 2) out.push_back(mac[i]);
  return out;
}

bool equalHalves(const Bytes& key) {
  return key.size() == 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
}

Bytes pick(const Bytes& a, const Bytes& b, std::initializer_list<std::pair<size_t, size_t>> ranges) {
  // Alternates slices of RndA and RndB: (offset, length) pairs, A first.
  Bytes out;
  bool fromA = true;
  for (auto [offset, length] : ranges) {
    Bytes part = slice(fromA ? a : b, offset, length);
    out.insert(out.end(), part.begin(), part.end());
    fromA = !fromA;
  }
  return out;
}

}  // namespace

SamCryptoContext::SamCryptoContext(SamCryptoKind kind, Cipher cipher, Bytes key, bool keepIv)
    : m_kind(kind), m_cipher(cipher), m_key(std::move(key)), m_keepIv(keepIv), m_iv(zeros(block())) {}

void SamCryptoContext::setEv2Keys(Bytes encKey, Bytes macKey) {
  m_encKey = std::move(encKey);
  m_macKey = std::move(macKey);
}

void SamCryptoContext::loadIv(const Bytes& iv) {
  m_iv = iv;
}

Bytes SamCryptoContext::ivForNext() {
  Bytes iv = m_iv;
  // Without "keep IV" every offline operation starts from zero, unless one was loaded.
  if (m_kind == SamCryptoKind::Offline && !m_keepIv) m_iv = zeros(block());
  return iv;
}

Bytes SamCryptoContext::desMac(const Bytes& data) const {
  const Bytes cipherText = Crypto::encryptCbc(m_cipher, m_key, zeros(block()), padZeros(data, block()));
  return lastBlock(cipherText, block());
}

Bytes SamCryptoContext::generateMac(const Bytes& data, size_t length) {
  Bytes mac;
  switch (m_kind) {
    case SamCryptoKind::Native:
      mac = slice(desMac(data), 0, length ? length : 4);
      return mac;
    case SamCryptoKind::Ev2: {
      const Bytes full = Crypto::cmac(Cipher::Aes128, m_macKey, data);
      return length == 16 ? full : slice(oddBytes(full), 0, length ? length : 8);
    }
    case SamCryptoKind::Offline: {
      const Bytes full = Crypto::cmacFromIv(m_cipher, m_key, ivForNext(), data);
      if (m_keepIv) m_iv = full;
      return slice(full, 0, length ? length : 8);
    }
    default: {
      const Bytes full = Crypto::cmacFromIv(m_cipher, m_key, m_iv, data);
      m_iv = full;
      return slice(full, 0, length ? length : 8);
    }
  }
}

bool SamCryptoContext::verifyMac(const Bytes& answer, size_t length) {
  if (!length) length = m_kind == SamCryptoKind::Native ? 4 : 8;
  if (answer.size() < 1 + length) return false;
  const Bytes received = slice(answer, answer.size() - length, length);
  const Bytes status = slice(answer, 0, 1);
  const Bytes data = slice(answer, 1, answer.size() - 1 - length);
  switch (m_kind) {
    case SamCryptoKind::Native:
      return generateMac(data, length) == received;
    case SamCryptoKind::Iso:
    case SamCryptoKind::Aes:
      return generateMac(concat(data, status), length) == received;
    default:
      return generateMac(slice(answer, 0, answer.size() - length), length) == received;
  }
}

Bytes SamCryptoContext::sendModeDecipher(const Bytes& data) const {
  // DESFire native "send mode": each block is XORed with the previous result and deciphered.
  Bytes out;
  Bytes previous = zeros(block());
  for (size_t i = 0; i < data.size(); i += block()) {
    previous =
        Crypto::decryptCbc(m_cipher, m_key, zeros(block()), xorBytes(slice(data, i, block()), previous));
    out.insert(out.end(), previous.begin(), previous.end());
  }
  return out;
}

std::optional<Bytes> SamCryptoContext::encipher(const Bytes& data, size_t offset) {
  if (offset > data.size()) return std::nullopt;
  const Bytes body = slice(data, offset, data.size() - offset);
  switch (m_kind) {
    case SamCryptoKind::Native:
      return sendModeDecipher(padZeros(concat(body, crc16Le(body)), block()));
    case SamCryptoKind::Iso:
    case SamCryptoKind::Aes: {
      const Bytes cipherText = Crypto::encryptCbc(
          m_cipher, m_key, m_iv, padZeros(concat(body, Crypto::crc32Desfire(data)), block()));
      m_iv = lastBlock(cipherText, block());
      return cipherText;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> SamCryptoContext::decipher(const Bytes& cipherText, size_t plainSize) {
  if (cipherText.empty() || cipherText.size() % block() != 0) return std::nullopt;
  Bytes plain;
  Bytes check;
  switch (m_kind) {
    case SamCryptoKind::Native:
      plain = Crypto::decryptCbc(m_cipher, m_key, zeros(block()), cipherText);
      if (plainSize + 2 > plain.size()) return std::nullopt;
      check = crc16Le(slice(plain, 0, plainSize));
      break;
    case SamCryptoKind::Iso:
    case SamCryptoKind::Aes:
      plain = Crypto::decryptCbc(m_cipher, m_key, m_iv, cipherText);
      m_iv = lastBlock(cipherText, block());
      if (plainSize + 4 > plain.size()) return std::nullopt;
      // The card's checksum covers its data and its status byte (00).
      check = Crypto::crc32Desfire(concat(slice(plain, 0, plainSize), Bytes{0x00}));
      break;
    default:
      return std::nullopt;
  }
  if (slice(plain, plainSize, check.size()) != check) return std::nullopt;
  const Bytes rest = slice(plain, plainSize + check.size(), plain.size());
  if (rest != zeros(rest.size())) return std::nullopt;
  return slice(plain, 0, plainSize);
}

std::optional<Bytes> SamCryptoContext::changeKeyCryptogram(uint8_t keyNo, const Bytes& newKey,
                                                           const Bytes& currentKey,
                                                           std::optional<uint8_t> aesVersion) {
  const bool other = !currentKey.empty();
  Bytes body = other ? xorBytes(newKey, currentKey) : newKey;
  if (aesVersion) body.push_back(*aesVersion);
  switch (m_kind) {
    case SamCryptoKind::Native: {
      Bytes plain = concat(body, crc16Le(body));
      if (other) plain = concat(plain, crc16Le(newKey));
      return sendModeDecipher(padZeros(plain, block()));
    }
    case SamCryptoKind::Iso:
    case SamCryptoKind::Aes: {
      Bytes plain = concat(body, Crypto::crc32Desfire(concat(Bytes{0xC4, keyNo}, body)));
      if (other) plain = concat(plain, Crypto::crc32Desfire(newKey));
      const Bytes cipherText = Crypto::encryptCbc(m_cipher, m_key, m_iv, padZeros(plain, block()));
      m_iv = lastBlock(cipherText, block());
      return cipherText;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> SamCryptoContext::encipherBlocks(const Bytes& data) {
  if (data.empty() || data.size() % block() != 0) return std::nullopt;
  const Bytes cipherText = Crypto::encryptCbc(m_cipher, m_key, ivForNext(), data);
  if (m_keepIv) m_iv = lastBlock(cipherText, block());
  return cipherText;
}

std::optional<Bytes> SamCryptoContext::decipherBlocks(const Bytes& data) {
  if (data.empty() || data.size() % block() != 0) return std::nullopt;
  const Bytes plain = Crypto::decryptCbc(m_cipher, m_key, ivForNext(), data);
  if (m_keepIv) m_iv = lastBlock(data, block());
  return plain;
}

PiccAuthentication::PiccAuthentication(SamCryptoKind kind, Cipher cipher, Bytes key)
    : m_kind(kind), m_cipher(cipher), m_key(std::move(key)) {}

size_t PiccAuthentication::challengeLength() const {
  return m_kind == SamCryptoKind::Native || m_cipher == Cipher::TwoKeyTdes ? 8 : 16;
}

Bytes PiccAuthentication::answerChallenge(const Bytes& encRndB, Random& random) {
  const size_t block = Crypto::blockSize(m_cipher);
  const Bytes zeroIv = zeros(block);
  m_rndA = random.bytes(challengeLength());
  if (m_kind == SamCryptoKind::Native) {
    // The card enciphered RndB; the reader answers in send mode: D(RndA), D(D(RndA) ^ RndB').
    m_rndB = Crypto::decryptCbc(m_cipher, m_key, zeroIv, encRndB);
    const Bytes d1 = Crypto::decryptCbc(m_cipher, m_key, zeroIv, m_rndA);
    const Bytes d2 = Crypto::decryptCbc(m_cipher, m_key, zeroIv, xorBytes(d1, rotateLeft(m_rndB)));
    return concat(d1, d2);
  }
  // EV1 chains the IV from the card's cryptogram on; EV2 starts every cryptogram from zero.
  const bool chained = m_kind != SamCryptoKind::Ev2;
  m_rndB = Crypto::decryptCbc(m_cipher, m_key, zeroIv, encRndB);
  const Bytes token = Crypto::encryptCbc(m_cipher, m_key, chained ? lastBlock(encRndB, block) : zeroIv,
                                         concat(m_rndA, rotateLeft(m_rndB)));
  m_iv = chained ? lastBlock(token, block) : zeroIv;
  return token;
}

size_t PiccAuthentication::cryptogramLength() const {
  // EV2: TI, RndA', PDcap2 and PCDcap2 in two blocks; else RndA' alone.
  return m_kind == SamCryptoKind::Ev2 ? 32 : m_rndA.size();
}

std::optional<SamCryptoContext> PiccAuthentication::finish(const Bytes& cryptogram, Bytes& answer) const {
  const size_t block = Crypto::blockSize(m_cipher);
  answer.clear();
  if (m_rndA.empty() || cryptogram.empty() || cryptogram.size() % block != 0) return std::nullopt;
  if (m_kind == SamCryptoKind::Native) {
    if (Crypto::decryptCbc(m_cipher, m_key, zeros(block), cryptogram) != rotateLeft(m_rndA))
      return std::nullopt;
    return SamCryptoContext(m_kind, m_cipher, sessionKey());
  }
  const Bytes plain = Crypto::decryptCbc(m_cipher, m_key, m_iv, cryptogram);
  if (m_kind != SamCryptoKind::Ev2) {
    if (plain != rotateLeft(m_rndA)) return std::nullopt;
    return SamCryptoContext(m_kind, m_cipher, sessionKey());
  }
  // EV2: TI, RndA', PDcap2, PCDcap2.
  if (plain.size() != 32 || slice(plain, 4, 16) != rotateLeft(m_rndA)) return std::nullopt;
  const Bytes tail = concat(concat(slice(m_rndA, 0, 2), xorBytes(slice(m_rndA, 2, 6), slice(m_rndB, 0, 6))),
                            concat(slice(m_rndB, 6, 10), slice(m_rndA, 8, 8)));
  const Bytes encKey = Crypto::cmac(m_cipher, m_key, concat(Bytes{0xA5, 0x5A, 0x00, 0x01, 0x00, 0x80}, tail));
  const Bytes macKey = Crypto::cmac(m_cipher, m_key, concat(Bytes{0x5A, 0xA5, 0x00, 0x01, 0x00, 0x80}, tail));
  SamCryptoContext context(m_kind, m_cipher, m_key);
  context.setEv2Keys(encKey, macKey);
  answer = slice(plain, 20, 12);
  return context;
}

Bytes PiccAuthentication::sessionKey() const {
  const Bytes& a = m_rndA;
  const Bytes& b = m_rndB;
  if (m_kind == SamCryptoKind::Aes) return pick(a, b, {{0, 4}, {0, 4}, {12, 4}, {12, 4}});
  if (m_cipher == Cipher::ThreeKeyTdes) return pick(a, b, {{0, 4}, {0, 4}, {6, 4}, {6, 4}, {12, 4}, {12, 4}});
  if (equalHalves(m_key)) return pick(a, b, {{0, 4}, {0, 4}, {0, 4}, {0, 4}});
  return pick(a, b, {{0, 4}, {0, 4}, {4, 4}, {4, 4}});
}

}  // namespace Sim
