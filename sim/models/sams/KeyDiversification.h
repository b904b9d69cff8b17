#pragma once
// Key diversification as a MIFARE SAM performs it: the CMAC-based method of NXP AN10922
// (the SAM AV2 method) and the older encipherment-based method of the AV1 generation.

#include "sim/models/common/Crypto.h"

namespace Sim::KeyDiversification {

// AN10922 for AES-128, AES-192, two-key and three-key DES keys. The input M is 1 to 31
// bytes for AES and 1 to 15 for DES keys; anything else throws std::invalid_argument.
Bytes an10922(Crypto::Cipher cipher, const Bytes& key, const Bytes& input);

// The AV1 method: the input, zero-padded (or cut) to one cipher block per key part,
// enciphered in CBC mode with the key itself; DES keys take a second round unless
// `oneRound`.
Bytes av1(Crypto::Cipher cipher, const Bytes& key, const Bytes& input, bool oneRound);

// The CMAC subkey K2, recovered from OpenSSL's CMAC of the empty message
// (CMAC("") = E(K, 80 00.. XOR K2)), so no subkey doubling is written here.
Bytes cmacSubkey2(Crypto::Cipher cipher, const Bytes& key);

}  // namespace Sim::KeyDiversification
