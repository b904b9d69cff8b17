#include "NFC/Common/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/Cmac.h"
#include "core/EvpCipher.h"
#include "core/Log.h"
#include "core/Random.h"
#include "core/TDES.h"

namespace NFC {

namespace {

using LinuxLib::EvpCipher;
using Bytes = Crypto::Bytes;

constexpr size_t kAesBlock = 16;
constexpr size_t kSha256Size = 32;

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(uint8_t* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Algorithms fetched once and shared by all threads (OpenSSL's fetched objects are).
class Algorithms {
 public:
  static const Algorithms& instance() {
    static const Algorithms algorithms;
    return algorithms;
  }

  const EVP_CIPHER* aesCbc(size_t keyLength) const {
    switch (keyLength) {
      case 16:
        return m_aes128;
      case 24:
        return m_aes192;
      case 32:
        return m_aes256;
      default:
        return nullptr;
    }
  }

  static const char* aesCbcName(size_t keyLength) {
    switch (keyLength) {
      case 16:
        return "AES-128-CBC";
      case 24:
        return "AES-192-CBC";
      case 32:
        return "AES-256-CBC";
      default:
        return nullptr;
    }
  }

  const EVP_MD* sha224() const { return m_sha224; }
  const EVP_MD* sha256() const { return m_sha256; }
  EVP_KDF* hkdf() const { return m_hkdf; }

  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;

 private:
  Algorithms()
      : m_aes128(EVP_CIPHER_fetch(nullptr, aesCbcName(16), nullptr)),
        m_aes192(EVP_CIPHER_fetch(nullptr, aesCbcName(24), nullptr)),
        m_aes256(EVP_CIPHER_fetch(nullptr, aesCbcName(32), nullptr)),
        m_sha224(EVP_MD_fetch(nullptr, "SHA2-224", nullptr)),
        m_sha256(EVP_MD_fetch(nullptr, "SHA2-256", nullptr)),
        m_hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr)) {}

  ~Algorithms() {
    for (EVP_CIPHER* cipher : {m_aes128, m_aes192, m_aes256}) EVP_CIPHER_free(cipher);
    EVP_MD_free(m_sha224);
    EVP_MD_free(m_sha256);
    EVP_KDF_free(m_hkdf);
  }

  EVP_CIPHER* m_aes128;
  EVP_CIPHER* m_aes192;
  EVP_CIPHER* m_aes256;
  EVP_MD* m_sha224;
  EVP_MD* m_sha256;
  EVP_KDF* m_hkdf;
};

Bytes digest(const EVP_MD* md, const uint8_t* data, size_t size, unsigned n) {
  uint8_t result[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!md || !EVP_Digest(data, size, result, &length, md, nullptr)) return {};
  Bytes out(result, result + length);
  if (n > 0) out.resize(n, 0);
  return out;
}

const uint8_t* bytesOf(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

Bytes hkdfDerive(int mode, const Bytes& key, const Bytes& salt, const Bytes& info, size_t length) {
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(Algorithms::instance().hkdf()));
  if (length == 0 || !ctx) return {};
  auto octets = [](const char* name, const Bytes& bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
  };
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), octets(OSSL_KDF_PARAM_KEY, key)};
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) return {};
  return out;
}

// The DESFire CRC-32 table, made at compile time so no thread ever sees it half built.
constexpr std::array<uint32_t, 256> makeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrc32Table = makeCrc32Table();

Owned<EVP_PKEY_CTX> ecKeyContext(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;
  return Owned<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

}  // namespace

Crypto::Crypto() : Crypto(Mode::AES_CBC, Bytes(kAesBlock, 0)) {}

Crypto::Crypto(Mode mode, const Bytes& key) : m_mode(mode), m_key(key), m_iv(kAesBlock, 0) {}

void Crypto::init(Mode mode, const Bytes& key) {
  m_mode = mode;
  m_key = key;
  resetIV();
}

void Crypto::resetIV() {
  m_iv.assign(kAesBlock, 0);
}

Bytes Crypto::encrypt(const Bytes& data) {
  switch (m_mode) {
    case Mode::TDES_CBC:
      return encrypt_CBC_3DES(data);
    case Mode::AES_CBC:
      return encrypt_CBC_AES128(data);
  }
  LinuxLib::Log::error("[Crypto] Encryption not supported in this mode: %d", static_cast<int>(m_mode));
  return {};
}

Bytes Crypto::decrypt(const Bytes& data) {
  switch (m_mode) {
    case Mode::TDES_CBC:
      return decrypt_CBC_3DES(data);
    case Mode::AES_CBC:
      return decrypt_CBC_AES128(data);
  }
  LinuxLib::Log::error("[Crypto] Decryption not supported in this mode: %d", static_cast<int>(m_mode));
  return {};
}

Bytes Crypto::encrypt_CBC_3DES(const Bytes& data) {
  Bytes out;
  if (!LinuxLib::TDES::encryptCBC(m_key, data, out, &m_iv))
    LinuxLib::Log::error("[Crypto] 3DES needs a 16- or 24-byte key, not %zu bytes", m_key.size());
  return out;
}

Bytes Crypto::decrypt_CBC_3DES(const Bytes& data) {
  Bytes out;
  if (!LinuxLib::TDES::decryptCBC(m_key, data, out, &m_iv))
    LinuxLib::Log::error("[Crypto] 3DES needs a 16- or 24-byte key, not %zu bytes", m_key.size());
  return out;
}

Bytes Crypto::encrypt_CBC_AES128(const Bytes& data) {
  const EVP_CIPHER* cipher = Algorithms::instance().aesCbc(m_key.size());
  if (!cipher) {
    LinuxLib::Log::error("[Crypto] AES needs a 16-, 24- or 32-byte key, not %zu bytes", m_key.size());
    return {};
  }
  const Bytes plain = pad(data, kAesBlock);
  Bytes out(plain.size());
  m_iv.resize(kAesBlock, 0);
  if (!EvpCipher::run(cipher, m_key.data(), m_iv.data(), EvpCipher::Direction::Encrypt, plain.data(),
                      plain.size(), out.data()))
    return {};
  if (!out.empty()) m_iv.assign(out.end() - kAesBlock, out.end());
  return out;
}

Bytes Crypto::decrypt_CBC_AES128(const Bytes& data) {
  const EVP_CIPHER* cipher = Algorithms::instance().aesCbc(m_key.size());
  if (!cipher || data.size() % kAesBlock != 0) {
    LinuxLib::Log::error("[Crypto] AES decryption of %zu bytes with a %zu-byte key refused", data.size(), m_key.size());
    return {};
  }
  Bytes out(data.size());
  m_iv.resize(kAesBlock, 0);
  if (!EvpCipher::run(cipher, m_key.data(), m_iv.data(), EvpCipher::Direction::Decrypt, data.data(),
                      data.size(), out.data()))
    return {};
  if (!data.empty()) m_iv.assign(data.end() - kAesBlock, data.end());
  return out;
}

Bytes Crypto::CMAC(const Bytes& data, const Bytes& key) {
  const char* cipher = Algorithms::aesCbcName(key.size());
  Bytes mac;
  if (!cipher || !LinuxLib::Cmac::compute(cipher, key, data, mac)) return {};
  return mac;
}

Bytes Crypto::CMAC_TDES(const Bytes& data, const Bytes& key) {
  if (key.size() != 16 && key.size() != 24) return {};
  Bytes mac;
  if (!LinuxLib::TDES::cmac(key, data, mac)) return {};
  return mac;
}

Bytes Crypto::MACt(const Bytes& data, const Bytes& key) {
  if (key.size() != 16) return {};
  const Bytes mac = CMAC(data, key);
  if (mac.size() != 16) return {};
  Bytes truncated;
  for (size_t i = 1; i < mac.size(); i += 2) truncated.push_back(mac[i]);
  return truncated;
}

Bytes Crypto::pad(const Bytes& data, int blockSize) {
  if (blockSize <= 0 || data.size() % blockSize == 0) return data;
  Bytes out = data;
  out.push_back(0x80);
  out.resize((out.size() + blockSize - 1) / blockSize * blockSize, 0);
  return out;
}

Bytes Crypto::unpad(const Bytes& data, int blockSize) {
  if (blockSize <= 0 || data.empty() || data.size() % blockSize != 0) return data;
  if (data.back() != 0x00 && data.back() != 0x80) return data;
  size_t end = data.size();
  while (end > 0 && data[end - 1] == 0x00) --end;
  // end - 1 is the marker; a marker in the first byte would leave nothing, so it is data.
  if (end > 1 && data[end - 1] == 0x80) return Bytes(data.begin(), data.begin() + static_cast<long>(end - 1));
  return data;
}

Bytes Crypto::rotateLeft(const Bytes& data, unsigned n) {
  Bytes out = data;
  if (n < out.size()) std::rotate(out.begin(), out.begin() + n, out.end());
  return out;
}

Bytes Crypto::rotateRight(const Bytes& data, unsigned n) {
  Bytes out = data;
  if (n < out.size()) std::rotate(out.begin(), out.end() - n, out.end());
  return out;
}

Bytes Crypto::concat(const Bytes& a, const Bytes& b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Crypto::XOR(Bytes::const_iterator a, Bytes::const_iterator b, unsigned n) {
  Bytes out(n);
  for (unsigned i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
  return out;
}

bool Crypto::isSingleDESKey(const Bytes& key) {
  return key.size() >= 16 && std::equal(key.begin(), key.begin() + 8, key.begin() + 8);
}

uint16_t Crypto::crc16(const Bytes& data) {
  uint16_t crc = 0x6363;
  for (uint8_t byte : data) {
    uint8_t x = byte ^ static_cast<uint8_t>(crc & 0xFF);
    x ^= static_cast<uint8_t>(x << 4);
    crc = static_cast<uint16_t>((crc >> 8) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
  }
  return crc;
}

uint32_t Crypto::crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) crc = (crc >> 8) ^ kCrc32Table[(crc ^ byte) & 0xFF];
  return crc;
}

Bytes Crypto::sha224(const std::string& text, unsigned n) {
  return digest(Algorithms::instance().sha224(), bytesOf(text), text.size(), n);
}

Bytes Crypto::sha256(const std::string& text, unsigned n) {
  return digest(Algorithms::instance().sha256(), bytesOf(text), text.size(), n);
}

Bytes Crypto::kcv(const Bytes& key) {
  return digest(Algorithms::instance().sha256(), key.data(), key.size(), 3);
}

Bytes Crypto::hkdfExtract(const Bytes& salt, const Bytes& ikm) {
  const Bytes effectiveSalt = salt.empty() ? Bytes(kSha256Size, 0) : salt;
  return hkdfDerive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, effectiveSalt, {}, kSha256Size);
}

Bytes Crypto::hkdfExpand(const Bytes& prk, const Bytes& info, unsigned length) {
  return hkdfDerive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

Bytes Crypto::hkdf(const Bytes& key, unsigned length, const std::string& salt, const std::string& info) {
  const Bytes saltBytes(salt.begin(), salt.end());
  const Bytes infoBytes(info.begin(), info.end());
  return hkdfExpand(hkdfExtract(saltBytes, key), infoBytes, length);
}

uint8_t Crypto::random() {
  return random(1).front();
}

Bytes Crypto::random(unsigned n) {
  return LinuxLib::Random::generate(static_cast<int>(n));
}

std::vector<Bytes> Crypto::splitKey(const Bytes& key, unsigned n) {
  std::vector<Bytes> shares;
  if (n == 0) return shares;
  Bytes last = key;
  for (unsigned i = 1; i < n; ++i) {
    shares.push_back(LinuxLib::Random::bytes(key.size()));
    for (size_t j = 0; j < last.size(); ++j) last[j] ^= shares.back()[j];
  }
  shares.push_back(std::move(last));
  return shares;
}

Bytes Crypto::joinKey(const std::vector<Bytes>& shares) {
  if (shares.empty()) return {};
  Bytes key(shares.front().size(), 0);
  for (const Bytes& share : shares) {
    if (share.size() != key.size()) {
      OPENSSL_cleanse(key.data(), key.size());
      LinuxLib::Log::error("[Crypto] Key shares differ in length (%zu and %zu bytes)", key.size(), share.size());
      return {};
    }
    for (size_t i = 0; i < key.size(); ++i) key[i] ^= share[i];
  }
  return key;
}

bool Crypto::ecdsaVerify(const Bytes& publicKey, const Bytes& digest, const Bytes& r, const Bytes& s) {
  if (publicKey.empty() || r.empty() || s.empty()) return false;
  const uint8_t* cursor = publicKey.data();
  Owned<EVP_PKEY> key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(publicKey.size())));
  Owned<EVP_PKEY_CTX> ctx = ecKeyContext(key.get());
  Owned<ECDSA_SIG> signature(ECDSA_SIG_new());
  if (!ctx || !signature) return false;
  BIGNUM* rNumber = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* sNumber = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  if (!rNumber || !sNumber || !ECDSA_SIG_set0(signature.get(), rNumber, sNumber)) {
    BN_free(rNumber);
    BN_free(sNumber);
    return false;
  }
  uint8_t* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
  Owned<uint8_t> derOwner(der);
  return derLength > 0 && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), digest.data(), digest.size()) == 1;
}

bool Crypto::ecdsaSign(const Bytes& privateKey, const Bytes& digest, Bytes& r, Bytes& s) {
  if (privateKey.empty()) return false;
  const uint8_t* cursor = privateKey.data();
  Owned<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(privateKey.size())));
  Owned<EVP_PKEY_CTX> ctx = ecKeyContext(key.get());
  size_t derLength = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLength, digest.data(), digest.size()) != 1)
    return false;
  Bytes der(derLength);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLength, digest.data(), digest.size()) != 1) return false;
  cursor = der.data();
  Owned<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
  if (!signature) return false;
  const int orderBytes = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
  Bytes rOut(orderBytes), sOut(orderBytes);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), rOut.data(), orderBytes) != orderBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), sOut.data(), orderBytes) != orderBytes)
    return false;
  r = std::move(rOut);
  s = std::move(sOut);
  return true;
}

}  // namespace NFC
