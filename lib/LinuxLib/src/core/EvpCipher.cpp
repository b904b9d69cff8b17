#include "core/EvpCipher.h"

#include <openssl/evp.h>

#include <climits>

namespace LinuxLib {

bool EvpCipher::run(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, Direction direction,
                    const uint8_t* data, size_t size, uint8_t* out) {
  if (!cipher || size > INT_MAX) return false;
  if (size == 0) return true;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok =
      ctx && EVP_CipherInit_ex2(ctx, cipher, key, iv, direction == Direction::Encrypt ? 1 : 0, nullptr) &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) &&
      EVP_CipherUpdate(ctx, out, &written, data, static_cast<int>(size)) &&
      static_cast<size_t>(written) == size;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace LinuxLib
