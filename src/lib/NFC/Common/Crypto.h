#pragma once
// Cryptography of the card and SAM protocols: a CBC cipher object (mode, key, chaining
// value) and static helpers for MACs, paddings, CRCs, hashes, HKDF, key check values, key
// shares, random bytes and ECDSA. All primitives come from OpenSSL.

#include <cstdint>
#include <string>
#include <vector>

namespace NFC {

class Crypto {
 public:
  using Bytes = std::vector<uint8_t>;

  enum class Mode : int {
    TDES_CBC = 7,  // two-key triple DES (a key with equal halves acts as single DES)
    AES_CBC = 10,  // AES-128, -192 or -256 by the key's length
  };

  // AES mode, a key of 16 zero bytes, zero chaining value.
  Crypto();
  Crypto(Mode mode, const Bytes& key);

  // New mode and key; the chaining value goes back to zero.
  void init(Mode mode, const Bytes& key);
  void resetIV();

  Mode mode() const { return m_mode; }
  const Bytes& key() const { return m_key; }
  const Bytes& iv() const { return m_iv; }

  // CBC from the current chaining value, which afterwards is the last ciphertext block, so
  // consecutive calls continue one chain. AES enciphering first pads with pad(data, 16);
  // 3DES takes whole 8-byte blocks as they are. A mode without a cipher logs an error and
  // gives an empty vector.
  Bytes encrypt(const Bytes& data);
  // Raw decipherment: the plaintext keeps every byte, so fixed-length cryptograms (random
  // numbers, session material) come back whole. Callers that expect padding remove it with
  // unpad(). AES data must be whole 16-byte blocks, else the result is empty.
  Bytes decrypt(const Bytes& data);

  Bytes encrypt_CBC_3DES(const Bytes& data);
  Bytes decrypt_CBC_3DES(const Bytes& data);
  Bytes encrypt_CBC_AES128(const Bytes& data);
  Bytes decrypt_CBC_AES128(const Bytes& data);

  // AES-CMAC (NIST SP 800-38B); AES-128, -192 or -256 by the key's length. 16 bytes, or
  // empty for a key of another length.
  static Bytes CMAC(const Bytes& data, const Bytes& key);
  // Triple-DES CMAC (NIST SP 800-38B, 8-byte blocks) under a two- or three-key 3DES key (a
  // two-key one with equal halves acts as single DES). 8 bytes, or empty for another key length.
  static Bytes CMAC_TDES(const Bytes& data, const Bytes& key);
  // DESFire EV2 truncated MAC: bytes 1, 3, ..., 15 of the AES-128 CMAC. Empty unless the
  // key has 16 bytes.
  static Bytes MACt(const Bytes& data, const Bytes& key);

  // DESFire padding: 0x80 then zero bytes up to the next multiple of blockSize; data that
  // already is a multiple (empty data too) is returned unchanged.
  static Bytes pad(const Bytes& data, int blockSize);
  // Removes such padding where it is unambiguous; anything else is returned unchanged.
  static Bytes unpad(const Bytes& data, int blockSize);

  // Rotations by n bytes; n not below the length gives an unchanged copy.
  static Bytes rotateLeft(const Bytes& data, unsigned n);
  static Bytes rotateRight(const Bytes& data, unsigned n);
  static Bytes concat(const Bytes& a, const Bytes& b);
  // n bytes a[i] ^ b[i]; both ranges must hold n bytes.
  static Bytes XOR(Bytes::const_iterator a, Bytes::const_iterator b, unsigned n);

  // True when bytes 0..7 equal bytes 8..15 (a 16-byte key that acts as single DES); false
  // for a key shorter than 16 bytes.
  static bool isSingleDESKey(const Bytes& key);

  // CRC_A of ISO/IEC 14443-3 (appended low byte first).
  static uint16_t crc16(const Bytes& data);
  // The DESFire CRC-32: reflected 0xEDB88320, initial 0xFFFFFFFF, no final complement.
  static uint32_t crc32(const Bytes& data);

  // Digests of the text's bytes; with n > 0 cut or zero-extended to n bytes.
  static Bytes sha224(const std::string& text, unsigned n = 0);
  static Bytes sha256(const std::string& text, unsigned n = 0);
  // Key check value: the first 3 bytes of SHA-256 of the key.
  static Bytes kcv(const Bytes& key);

  // HKDF of RFC 5869 with HMAC-SHA-256. An empty salt acts as 32 zero bytes. Expand gives
  // an empty vector for length 0 or more than 255 * 32.
  static Bytes hkdfExtract(const Bytes& salt, const Bytes& ikm);
  static Bytes hkdfExpand(const Bytes& prk, const Bytes& info, unsigned length);
  static Bytes hkdf(const Bytes& key, unsigned length, const std::string& salt, const std::string& info);

  // Challenge bytes from LinuxLib::Random.
  static uint8_t random();
  static Bytes random(unsigned n);

  // n shares whose XOR is the key: n - 1 fully random shares and the key XOR all of them.
  static std::vector<Bytes> splitKey(const Bytes& key, unsigned n);
  // XOR of all shares. Shares of unequal length are a broken split: the result is empty,
  // as it is for no shares.
  static Bytes joinKey(const std::vector<Bytes>& shares);

  // ECDSA over a ready digest. publicKey: DER SubjectPublicKeyInfo of an EC key; r and s:
  // unsigned big-endian. False on every failure.
  static bool ecdsaVerify(const Bytes& publicKey, const Bytes& digest, const Bytes& r, const Bytes& s);
  // privateKey: DER in any form OpenSSL recognises. r and s are written big-endian, each
  // as long as the curve order. False when the key cannot be read or signing fails.
  static bool ecdsaSign(const Bytes& privateKey, const Bytes& digest, Bytes& r, Bytes& s);

 private:
  Mode m_mode;
  Bytes m_key;
  Bytes m_iv;
};

}  // namespace NFC
