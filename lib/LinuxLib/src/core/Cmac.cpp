#include "core/Cmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace LinuxLib {

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

bool Cmac::compute(const char* cipher, const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                   std::vector<uint8_t>& mac, OSSL_LIB_CTX* context) {
  std::unique_ptr<EVP_MAC, MacFree> algorithm(EVP_MAC_fetch(context, "CMAC", nullptr));
  if (!algorithm || key.empty()) return false;
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(algorithm.get()));
  if (!ctx) return false;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end()};
  if (!EVP_MAC_init(ctx.get(), key.data(), key.size(), params) ||
      !EVP_MAC_update(ctx.get(), data.data(), data.size()))
    return false;
  uint8_t result[EVP_MAX_BLOCK_LENGTH];
  size_t length = 0;
  if (!EVP_MAC_final(ctx.get(), result, &length, sizeof result)) return false;
  mac.assign(result, result + length);
  return true;
}

}  // namespace LinuxLib
