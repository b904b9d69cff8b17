#pragma once
// One pass of an OpenSSL block cipher over whole blocks, without padding.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

namespace LinuxLib {

class EvpCipher {
 public:
  enum class Direction { Encrypt, Decrypt };

  // size must be a multiple of the cipher's block size; out has room for size bytes. iv is
  // the chaining value for CBC ciphers (null for ECB). False when OpenSSL fails.
  static bool run(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, Direction direction,
                  const uint8_t* data, size_t size, uint8_t* out);
};

}  // namespace LinuxLib
