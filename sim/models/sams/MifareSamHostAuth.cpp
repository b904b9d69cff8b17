#include "sim/models/sams/MifareSamHostAuth.h"

namespace Sim {
namespace {

using Crypto::Cipher;

Cipher aesCipher(const Bytes& key) {
  return key.size() == 24 ? Cipher::Aes192 : Cipher::Aes128;
}

// Rnd1[from..from+4], Rnd2[from..from+4], Rnd1[x..x+4] ^ Rnd2[x..x+4], constant.
Bytes derivationBlock(const Bytes& rnd1, const Bytes& rnd2, size_t from, size_t xorFrom, uint8_t constant) {
  Bytes block = concat(slice(rnd1, from, 5), slice(rnd2, from, 5));
  block = concat(block, xorBytes(slice(rnd1, xorFrom, 5), slice(rnd2, xorFrom, 5)));
  block.push_back(constant);
  return block;
}

}  // namespace

HostAuthentication::HostAuthentication(Bytes key, Bytes macTail)
    : m_key(std::move(key)), m_macTail(std::move(macTail)) {}

Bytes HostAuthentication::truncatedMac(const Bytes& message, const Bytes& key) {
  Bytes padded = message;
  padded.resize(16, 0x00);
  const Bytes mac = Crypto::cmac(aesCipher(key), key, padded);
  Bytes out;
  for (size_t i = 1; i < mac.size(); i += 2) out.push_back(mac[i]);
  return out;
}

Bytes HostAuthentication::deriveSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2) {
  const Cipher cipher = aesCipher(key);
  const Bytes zeroIv(16, 0x00);
  if (cipher == Cipher::Aes128)
    return Crypto::encryptCbc(cipher, key, zeroIv, derivationBlock(rnd1, rnd2, 7, 0, 0x91));
  const Bytes a = Crypto::encryptCbc(cipher, key, zeroIv, derivationBlock(rnd1, rnd2, 7, 0, 0x93));
  const Bytes b = Crypto::encryptCbc(cipher, key, zeroIv, derivationBlock(rnd1, rnd2, 6, 1, 0x94));
  return concat(concat(slice(a, 0, 8), xorBytes(slice(a, 8, 8), slice(b, 0, 8))), slice(b, 8, 8));
}

Bytes HostAuthentication::challenge(Random& random) {
  m_rnd2 = random.bytes(12);
  m_passes = 1;
  return m_rnd2;
}

std::optional<Bytes> HostAuthentication::answerMac(const Bytes& macAndRnd1, Random& random) {
  if (m_passes != 1 || macAndRnd1.size() != 20) return std::nullopt;
  const Bytes rnd1 = slice(macAndRnd1, 8, 12);
  if (slice(macAndRnd1, 0, 8) != truncatedMac(concat(m_rnd2, m_macTail), m_key)) return std::nullopt;
  m_sessionKey = deriveSessionKey(m_key, rnd1, m_rnd2);
  m_rndB = random.bytes(16);
  m_passes = 2;
  const Bytes encRndB = Crypto::encryptCbc(aesCipher(m_sessionKey), m_sessionKey, Bytes(16, 0x00), m_rndB);
  return concat(truncatedMac(concat(rnd1, m_macTail), m_key), encRndB);
}

std::optional<Bytes> HostAuthentication::answerCryptogram(const Bytes& cryptogram) {
  if (m_passes != 2 || cryptogram.size() != 32) return std::nullopt;
  const Cipher cipher = aesCipher(m_sessionKey);
  const Bytes zeroIv(16, 0x00);
  const Bytes plain = Crypto::decryptCbc(cipher, m_sessionKey, zeroIv, cryptogram);
  if (slice(plain, 16, 16) != rotateLeft(m_rndB, 2)) return std::nullopt;
  m_passes = 3;
  return Crypto::encryptCbc(cipher, m_sessionKey, zeroIv, rotateLeft(slice(plain, 0, 16), 2));
}

Av1HostAuthentication::Av1HostAuthentication(Cipher cipher, Bytes key)
    : m_cipher(cipher), m_key(std::move(key)) {}

Bytes Av1HostAuthentication::challenge(Random& random) {
  m_rndB = random.bytes(m_cipher == Cipher::TwoKeyTdes ? 8 : 16);
  m_passes = 1;
  return Crypto::encryptCbc(m_cipher, m_key, Bytes(Crypto::blockSize(m_cipher), 0x00), m_rndB);
}

std::optional<Bytes> Av1HostAuthentication::answerCryptogram(const Bytes& cryptogram) {
  const Bytes zeroIv(Crypto::blockSize(m_cipher), 0x00);
  if (m_passes != 1 || cryptogram.size() != 2 * m_rndB.size()) return std::nullopt;
  const Bytes plain = Crypto::decryptCbc(m_cipher, m_key, zeroIv, cryptogram);
  const Bytes rndA = slice(plain, 0, m_rndB.size());
  if (slice(plain, m_rndB.size(), m_rndB.size()) != rotateLeft(m_rndB)) return std::nullopt;
  const bool desKey = m_key.size() == 16 && std::equal(m_key.begin(), m_key.begin() + 8, m_key.begin() + 8);
  const size_t tail = rndA.size() - 4;
  m_sessionKey = desKey ? concat(concat(slice(rndA, 0, 4), slice(m_rndB, 0, 4)),
                                 concat(slice(rndA, 0, 4), slice(m_rndB, 0, 4)))
                        : concat(concat(slice(rndA, 0, 4), slice(m_rndB, 0, 4)),
                                 concat(slice(rndA, tail, 4), slice(m_rndB, tail, 4)));
  m_passes = 2;
  return Crypto::encryptCbc(m_cipher, m_key, zeroIv, rotateLeft(rndA));
}

}  // namespace Sim
