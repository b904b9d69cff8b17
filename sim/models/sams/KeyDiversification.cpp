#include "sim/models/sams/KeyDiversification.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Sim::KeyDiversification {
namespace {

using Crypto::Cipher;

// One AN10922 CMAC over the constant and M, padded with 80 00.. to two cipher blocks. A
// padded input is closed with subkey K2 as CMAC does, also when it would fit one block
// (where OpenSSL's CMAC would close after one block); an unpadded one is plain CMAC.
Bytes diversifiedBlock(Cipher cipher, const Bytes& key, uint8_t constant, const Bytes& input) {
  const size_t block = Crypto::blockSize(cipher);
  Bytes data(1 + input.size());
  data[0] = constant;
  std::copy(input.begin(), input.end(), data.begin() + 1);
  if (data.size() == 2 * block) return slice(Crypto::cmac(cipher, key, data), 0, block);
  data.push_back(0x80);
  data.resize(2 * block, 0x00);
  const Bytes k2 = cmacSubkey2(cipher, key);
  for (size_t i = 0; i < block; ++i) data[block + i] ^= k2[i];
  return slice(Crypto::encryptCbc(cipher, key, Bytes(block, 0x00), data), block, block);
}

}  // namespace

Bytes cmacSubkey2(Cipher cipher, const Bytes& key) {
  const size_t block = Crypto::blockSize(cipher);
  Bytes k2 =
      Crypto::decryptCbc(cipher, key, Bytes(block, 0x00), slice(Crypto::cmac(cipher, key, {}), 0, block));
  k2[0] ^= 0x80;
  return k2;
}

Bytes an10922(Cipher cipher, const Bytes& key, const Bytes& input) {
  const size_t block = Crypto::blockSize(cipher);
  if (input.empty() || input.size() > 2 * block - 1) {
    throw std::invalid_argument("diversification input of " + std::to_string(input.size()) + " bytes");
  }
  switch (cipher) {
    case Cipher::Aes128:
      return diversifiedBlock(cipher, key, 0x01, input);
    case Cipher::Aes192: {
      const Bytes a = diversifiedBlock(cipher, key, 0x11, input);
      const Bytes b = diversifiedBlock(cipher, key, 0x12, input);
      return concat(concat(slice(a, 0, 8), xorBytes(slice(a, 8, 8), slice(b, 0, 8))), slice(b, 8, 8));
    }
    case Cipher::TwoKeyTdes:
      return concat(diversifiedBlock(cipher, key, 0x21, input), diversifiedBlock(cipher, key, 0x22, input));
    case Cipher::ThreeKeyTdes:
      return concat(
          concat(diversifiedBlock(cipher, key, 0x31, input), diversifiedBlock(cipher, key, 0x32, input)),
          diversifiedBlock(cipher, key, 0x33, input));
  }
  throw std::invalid_argument("unknown cipher");
}

Bytes av1(Cipher cipher, const Bytes& key, const Bytes& input, bool oneRound) {
  const size_t block = Crypto::blockSize(cipher);
  const bool des = cipher == Cipher::TwoKeyTdes || cipher == Cipher::ThreeKeyTdes;
  Bytes data = input;
  data.resize(des ? Crypto::keySize(cipher) : block, 0x00);
  const Bytes zeroIv(block, 0x00);
  Bytes out = Crypto::encryptCbc(cipher, key, zeroIv, data);
  if (des && !oneRound) out = Crypto::encryptCbc(cipher, key, zeroIv, out);
  if (cipher == Cipher::Aes192) out = concat(out, slice(Crypto::encryptCbc(cipher, key, zeroIv, out), 0, 8));
  return out;
}

}  // namespace Sim::KeyDiversification
