#pragma once
// A P-224 key pair made for a test, signing Zel tickets the way their issuer does: ECDSA over
// the SHA-224 digest of the 58 field bytes, r and s as 28 bytes each.

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "tests/cards/IrvaLucRig.h"

namespace QjTicketTest {

// A P-224 key pair made for the test; it signs the way the ticket issuer does.
class SigningKey {
 public:
  SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224")) {}
  ~SigningKey() { EVP_PKEY_free(m_key); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  Bytes publicKey() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(m_key, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
  }
  // r and s, 28 bytes each, over SHA-224 of `message`.
  Bytes sign(const Bytes& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha224(), nullptr, m_key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()), 1);
    Bytes der(length);
    EXPECT_EQ(EVP_DigestSign(ctx, der.data(), &length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(ctx);
    const unsigned char* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, long(length));
    const BIGNUM *r = nullptr, *s = nullptr;
    ECDSA_SIG_get0(signature, &r, &s);
    Bytes out(56);
    BN_bn2binpad(r, out.data(), 28);
    BN_bn2binpad(s, out.data() + 28, 28);
    ECDSA_SIG_free(signature);
    return out;
  }
  Bytes signedTicket(const Bytes& fields) const { return join({fields, sign(fields)}); }

 private:
  EVP_PKEY* m_key;
};

}  // namespace QjTicketTest
