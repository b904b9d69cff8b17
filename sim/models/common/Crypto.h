#pragma once
// The block ciphers and MACs the chips use, straight from OpenSSL's EVP interface. The models
// keep their own crypto so that a fault in the product's card cryptography cannot hide here.

#include "sim/models/common/Bytes.h"

namespace Sim::Crypto {

// TwoKeyTdes takes 8 bytes (single DES, as a double-length key with equal halves) or 16 bytes.
enum class Cipher { TwoKeyTdes, ThreeKeyTdes, Aes128, Aes192 };

size_t blockSize(Cipher cipher);
size_t keySize(Cipher cipher);

// CBC without padding: the data must be a whole number of blocks.
Bytes encryptCbc(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes decryptCbc(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data);

// NIST SP 800-38B CMAC, full block length.
Bytes cmac(Cipher cipher, const Bytes& key, const Bytes& data);
// CMAC whose CBC chain starts from `iv` instead of zero (the DESFire EV1 session MAC).
Bytes cmacFromIv(Cipher cipher, const Bytes& key, const Bytes& iv, const Bytes& data);

// CRC_A of ISO/IEC 14443-3 (initial value 0x6363), as it is sent: low byte first.
Bytes crcA(const Bytes& data);
// CRC-32 as the DESFire uses it: reflected polynomial 0xEDB88320, start 0xFFFFFFFF, no final
// complement; little-endian.
Bytes crc32Desfire(const Bytes& data);

}  // namespace Sim::Crypto
