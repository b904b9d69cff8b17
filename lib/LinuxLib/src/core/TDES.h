#pragma once
// Single DES and two- and three-key triple DES in ECB and CBC mode, through OpenSSL.
//
// The key length picks the algorithm: 8 bytes single DES, 16 bytes two-key triple DES
// (K3 = K1), 24 bytes three-key triple DES. Parity bits are not checked. Data is cut into
// 8-byte blocks; a short last block is filled with zero bytes. Every function returns false
// (output empty) for a key of another length.

#include <cstdint>
#include <string>
#include <vector>

namespace LinuxLib {

class TDES {
 public:
  using Bytes = std::vector<uint8_t>;

  // ECB. The output is cleared first; enciphering appends whole blocks, deciphering as many
  // bytes per block as the input block had.
  static bool encryptECB(const Bytes& key, const Bytes& data, Bytes& out);
  static bool encryptECB(const Bytes& key, const std::string& data, Bytes& out);
  static bool decryptECB(const Bytes& key, const Bytes& data, Bytes& out);
  // Deciphers, then removes the trailing zero bytes (the fill) and replaces out.
  static bool decryptECB(const Bytes& key, const Bytes& data, std::string& out);

  // Three-key ECB with the 24 bytes at key. These append to out without clearing it, and
  // deciphering keeps the fill.
  static bool encryptECB(const uint8_t* key, const std::string& data, Bytes& out);
  static bool decryptECB(const uint8_t* key, const Bytes& data, std::string& out);

  // CBC with triple DES only (16- or 24-byte keys). iv, when given, is first made exactly
  // 8 bytes long (zero-extended or cut); without it the chain starts at zero. Afterwards iv
  // holds the last ciphertext block, so consecutive calls continue one chain.
  static bool encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);
  static bool encryptCBC(const Bytes& key, const std::string& data, Bytes& out, Bytes* iv = nullptr);
  static bool decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);
  // Deciphers, then removes the trailing zero bytes and replaces out.
  static bool decryptCBC(const Bytes& key, const Bytes& data, std::string& out, Bytes* iv = nullptr);

  // CMAC (NIST SP 800-38B) with the DES algorithm the key length picks: an 8-byte MAC.
  static bool cmac(const Bytes& key, const Bytes& data, Bytes& mac);
};

}  // namespace LinuxLib
