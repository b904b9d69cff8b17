#pragma once
// CMAC (NIST SP 800-38B) over any CBC block cipher that OpenSSL offers.

#include <openssl/types.h>

#include <cstdint>
#include <vector>

namespace LinuxLib {

class Cmac {
 public:
  // cipher: an OpenSSL CBC cipher name such as "AES-128-CBC" or "DES-EDE3-CBC", fetched in
  // context (null: OpenSSL's default one). The MAC is one cipher block long. Returns false
  // (mac untouched) when OpenSSL refuses the cipher or the key.
  static bool compute(const char* cipher, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                      std::vector<uint8_t>& mac, OSSL_LIB_CTX* context = nullptr);
};

}  // namespace LinuxLib
