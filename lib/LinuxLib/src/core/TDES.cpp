#include "core/TDES.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>

#include "core/Cmac.h"
#include "core/EvpCipher.h"

namespace LinuxLib {

namespace {

constexpr size_t kBlock = 8;
constexpr size_t kKey3 = 24;

// OpenSSL keeps single DES in its legacy provider. All DES work runs in a library context
// of its own with the legacy and default providers, so the rest of the process keeps
// OpenSSL's default configuration.
class DesCiphers {
 public:
  static const DesCiphers& instance() {
    static const DesCiphers ciphers;
    return ciphers;
  }

  OSSL_LIB_CTX* context() const { return m_context; }

  const EVP_CIPHER* ecb(size_t keyLength) const {
    switch (keyLength) {
      case 8:
        return m_desEcb;
      case 16:
        return m_ede2Ecb;
      case 24:
        return m_ede3Ecb;
      default:
        return nullptr;
    }
  }

  const EVP_CIPHER* cbc(size_t keyLength) const {
    switch (keyLength) {
      case 16:
        return m_ede2Cbc;
      case 24:
        return m_ede3Cbc;
      default:
        return nullptr;
    }
  }

  // Name of the CBC cipher for CMAC, which also offers single DES.
  static const char* macCipher(size_t keyLength) {
    switch (keyLength) {
      case 8:
        return "DES-CBC";
      case 16:
        return "DES-EDE-CBC";
      case 24:
        return "DES-EDE3-CBC";
      default:
        return nullptr;
    }
  }

  DesCiphers(const DesCiphers&) = delete;
  DesCiphers& operator=(const DesCiphers&) = delete;

 private:
  DesCiphers()
      : m_context(OSSL_LIB_CTX_new()),
        m_legacy(OSSL_PROVIDER_load(m_context, "legacy")),
        m_default(OSSL_PROVIDER_load(m_context, "default")),
        m_desEcb(fetch("DES-ECB")),
        m_ede2Ecb(fetch("DES-EDE-ECB")),
        m_ede3Ecb(fetch("DES-EDE3-ECB")),
        m_ede2Cbc(fetch("DES-EDE-CBC")),
        m_ede3Cbc(fetch("DES-EDE3-CBC")) {}

  ~DesCiphers() {
    for (EVP_CIPHER* cipher : {m_desEcb, m_ede2Ecb, m_ede3Ecb, m_ede2Cbc, m_ede3Cbc}) EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(m_default);
    OSSL_PROVIDER_unload(m_legacy);
    OSSL_LIB_CTX_free(m_context);
  }

  EVP_CIPHER* fetch(const char* name) const {
    return m_context ? EVP_CIPHER_fetch(m_context, name, nullptr) : nullptr;
  }

  OSSL_LIB_CTX* m_context;
  OSSL_PROVIDER* m_legacy;
  OSSL_PROVIDER* m_default;
  EVP_CIPHER* m_desEcb;
  EVP_CIPHER* m_ede2Ecb;
  EVP_CIPHER* m_ede3Ecb;
  EVP_CIPHER* m_ede2Cbc;
  EVP_CIPHER* m_ede3Cbc;
};

using Direction = EvpCipher::Direction;

// Runs the cipher over data, a short last block filled with zero bytes, and appends the
// result: whole blocks when enciphering, the input's length when deciphering. chain (CBC
// only) holds the 8-byte IV on entry and the last ciphertext block on return.
bool crypt(const EVP_CIPHER* cipher, const uint8_t* key, Direction direction, const uint8_t* data,
           size_t size, TDES::Bytes& out, uint8_t* chain = nullptr) {
  const size_t padded = (size + kBlock - 1) / kBlock * kBlock;
  TDES::Bytes input(data, data + size);
  input.resize(padded, 0);
  TDES::Bytes output(padded);
  const bool ok = EvpCipher::run(cipher, key, chain, direction, input.data(), padded, output.data());
  if (ok) {
    const TDES::Bytes& ciphertext = direction == Direction::Encrypt ? output : input;
    if (chain && padded > 0) std::copy(ciphertext.end() - kBlock, ciphertext.end(), chain);
    const size_t kept = direction == Direction::Encrypt ? padded : size;
    out.insert(out.end(), output.begin(), output.begin() + static_cast<long>(kept));
  }
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(output.data(), output.size());
  return ok;
}

const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

bool ecb(const TDES::Bytes& key, Direction direction, const uint8_t* data, size_t size, TDES::Bytes& out) {
  out.clear();
  return crypt(DesCiphers::instance().ecb(key.size()), key.data(), direction, data, size, out);
}

bool cbc(const TDES::Bytes& key, Direction direction, const uint8_t* data, size_t size, TDES::Bytes& out,
         TDES::Bytes* iv) {
  out.clear();
  const EVP_CIPHER* cipher = DesCiphers::instance().cbc(key.size());
  if (!cipher) return false;
  TDES::Bytes zeroChain(kBlock, 0);
  TDES::Bytes& chain = iv ? *iv : zeroChain;
  chain.resize(kBlock, 0);
  if (crypt(cipher, key.data(), direction, data, size, out, chain.data())) return true;
  out.clear();
  return false;
}

// Deciphered key-store text ends in the zero fill; an all-zero result becomes empty.
void replaceWithoutFill(const TDES::Bytes& plain, std::string& out) {
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  out.assign(plain.begin(), plain.begin() + static_cast<long>(end));
}

}  // namespace

bool TDES::encryptECB(const Bytes& key, const Bytes& data, Bytes& out) {
  return ecb(key, Direction::Encrypt, data.data(), data.size(), out);
}

bool TDES::encryptECB(const Bytes& key, const std::string& data, Bytes& out) {
  return ecb(key, Direction::Encrypt, bytesOf(data), data.size(), out);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, Bytes& out) {
  return ecb(key, Direction::Decrypt, data.data(), data.size(), out);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, std::string& out) {
  Bytes plain;
  if (!decryptECB(key, data, plain)) return false;
  replaceWithoutFill(plain, out);
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

bool TDES::encryptECB(const uint8_t* key, const std::string& data, Bytes& out) {
  return crypt(DesCiphers::instance().ecb(kKey3), key, Direction::Encrypt, bytesOf(data), data.size(), out);
}

bool TDES::decryptECB(const uint8_t* key, const Bytes& data, std::string& out) {
  Bytes plain;
  if (!crypt(DesCiphers::instance().ecb(kKey3), key, Direction::Decrypt, data.data(), data.size(), plain))
    return false;
  out.append(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

bool TDES::encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv) {
  return cbc(key, Direction::Encrypt, data.data(), data.size(), out, iv);
}

bool TDES::encryptCBC(const Bytes& key, const std::string& data, Bytes& out, Bytes* iv) {
  return cbc(key, Direction::Encrypt, bytesOf(data), data.size(), out, iv);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv) {
  return cbc(key, Direction::Decrypt, data.data(), data.size(), out, iv);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, std::string& out, Bytes* iv) {
  Bytes plain;
  if (!decryptCBC(key, data, plain, iv)) return false;
  replaceWithoutFill(plain, out);
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

bool TDES::cmac(const Bytes& key, const Bytes& data, Bytes& mac) {
  const char* cipher = DesCiphers::macCipher(key.size());
  return cipher && Cmac::compute(cipher, key, data, mac, DesCiphers::instance().context());
}

}  // namespace LinuxLib
