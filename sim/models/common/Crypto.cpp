#include "sim/models/common/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace Sim::Crypto {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const char* cbcName(Cipher cipher) {
  switch (cipher) {
    case Cipher::TwoKeyTdes:
      return "DES-EDE-CBC";
    case Cipher::ThreeKeyTdes:
      return "DES-EDE3-CBC";
    case Cipher::Aes128:
      return "AES-128-CBC";
    case Cipher::Aes192:
      return "AES-192-CBC";
  }
  return "";
}

// A single-DES key becomes the equivalent double-length key.
Bytes fullKey(Cipher cipher, const Bytes& key) {
  if (cipher == Cipher::TwoKeyTdes && key.size() == 8) return concat(key, key);
  if (key.size() != keySize(cipher)) throw std::invalid_argument("key of the wrong length for the cipher");
  return key;
}

Bytes runCbc(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  size_t block = blockSize(cipher);
  if (data.size() % block != 0) throw std::invalid_argument("CBC data is not a whole number of blocks");
  if (iv.size() != block) throw std::invalid_argument("IV of the wrong length");
  Bytes k = fullKey(cipher, key);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, cbcName(cipher), nullptr);
  bool ok = evp && ctx &&
            EVP_CipherInit_ex2(ctx.get(), evp, k.data(), iv.data(), encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  EVP_CIPHER_free(evp);
  Bytes out(data.size() + block);
  int len = 0, tail = 0;
  ok = ok && EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())) == 1 &&
       EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) throw std::runtime_error("OpenSSL cipher failed");
  out.resize(len + tail);
  return out;
}

}  // namespace

static bool isAes(Cipher cipher) {
  return cipher == Cipher::Aes128 || cipher == Cipher::Aes192;
}

size_t blockSize(Cipher cipher) {
  return isAes(cipher) ? 16 : 8;
}

size_t keySize(Cipher cipher) {
  return cipher == Cipher::ThreeKeyTdes || cipher == Cipher::Aes192 ? 24 : 16;
}

Bytes encryptCbc(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  return runCbc(cipher, key, iv, data, true);
}

Bytes decryptCbc(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  return runCbc(cipher, key, iv, data, false);
}

Bytes cmac(Cipher cipher, const Bytes& key, const Bytes& data) {
  Bytes k = fullKey(cipher, key);
  // OpenSSL's CMAC knows three-key TDES only; a double-length key is K1 K2 K1.
  if (cipher == Cipher::TwoKeyTdes) k.insert(k.end(), k.begin(), k.begin() + 8);
  const char* name = isAes(cipher) ? cbcName(cipher) : "DES-EDE3-CBC";
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, k.data(), k.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("OpenSSL CMAC failed");
  out.resize(len);
  return out;
}

Bytes cmacFromIv(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  size_t block = blockSize(cipher);
  if (data.size() >= block) {
    // A chain that starts from `iv` equals a zero-IV chain over data whose first block has `iv`
    // folded in; the last-block subkey is unaffected since the first block is whole.
    Bytes folded(data);
    for (size_t i = 0; i < block; ++i) folded[i] ^= iv[i];
    return cmac(cipher, key, folded);
  }
  // A short message is one padded block: E(pad(M) ^ K2 ^ iv). OpenSSL's CMAC of the empty
  // message is E(pad() ^ K2), which yields the subkey K2 without deriving it here.
  Bytes zero(block, 0);
  Bytes padEmpty(block, 0);
  padEmpty[0] = 0x80;
  Bytes paddedSubkey = decryptCbc(cipher, key, zero, cmac(cipher, key, {}));  // pad() ^ K2
  Bytes last(block, 0);
  for (size_t i = 0; i < block; ++i) {
    uint8_t m = i < data.size() ? data[i] : (i == data.size() ? 0x80 : 0x00);
    last[i] = m ^ paddedSubkey[i] ^ padEmpty[i] ^ iv[i];
  }
  return encryptCbc(cipher, key, zero, last);
}

Bytes crcA(const Bytes& data) {
  uint16_t crc = 0x6363;
  for (uint8_t b : data) {
    uint8_t t = b ^ uint8_t(crc & 0xFF);
    t ^= uint8_t(t << 4);
    crc = uint16_t((crc >> 8) ^ (uint16_t(t) << 8) ^ (uint16_t(t) << 3) ^ (t >> 4));
  }
  return {uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
}

Bytes crc32Desfire(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  Bytes out;
  appendLE(out, crc, 4);
  return out;
}

}  // namespace Sim::Crypto
