#pragma once
// The reader's side of DESFire for the model tests: framing, the authentications and secure
// messaging, written here with OpenSSL calls of its own so that a fault in the model's crypto
// cannot cancel out against the same fault on this side.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "sim/models/cards/DesfireCard.h"

namespace TestPcd {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes part(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + at, b.begin() + std::min(b.size(), at + n));
}
inline Bytes le(uint32_t v, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
inline Bytes rotl(const Bytes& b) {
  return cat(part(b, 1, b.size()), {b[0]});
}

// "AES-128-CBC", "DES-EDE-CBC" (16-byte keys) or "DES-EDE3-CBC".
inline Bytes cbc(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error("test cipher failed");
  out.resize(n + m);
  return out;
}

// CMAC written out from SP 800-38B (subkeys by doubling), with a chaining value, as the
// DESFire EV1 session uses it; a zero IV gives the plain CMAC.
inline Bytes cmac(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& message) {
  size_t bs = name == "AES-128-CBC" ? 16 : 8;
  uint8_t rb = bs == 16 ? 0x87 : 0x1B;
  auto dbl = [&](const Bytes& in) {
    Bytes out(bs);
    for (size_t i = 0; i < bs; ++i) out[i] = uint8_t(in[i] << 1 | (i + 1 < bs ? in[i + 1] >> 7 : 0));
    if (in[0] & 0x80) out[bs - 1] ^= rb;
    return out;
  };
  Bytes l = cbc(name, key, Bytes(bs, 0), Bytes(bs, 0), true);
  Bytes k1 = dbl(l), k2 = dbl(k1);
  Bytes m = message;
  bool whole = !m.empty() && m.size() % bs == 0;
  if (!whole) {
    m.push_back(0x80);
    while (m.size() % bs) m.push_back(0);
  }
  const Bytes& k = whole ? k1 : k2;
  for (size_t i = 0; i < bs; ++i) m[m.size() - bs + i] ^= k[i];
  Bytes chain = cbc(name, key, iv, m, true);
  return part(chain, chain.size() - bs, bs);
}

// CRC_A of ISO/IEC 14443-3, low byte first, as a raw frame carries it.
inline Bytes crcA(const Bytes& data) {
  uint32_t w = 0x6363;
  for (uint8_t b : data) {
    b ^= uint8_t(w & 0xFF);
    b ^= uint8_t(b << 4);
    w = ((w >> 8) ^ (uint32_t(b) << 8) ^ (uint32_t(b) << 3) ^ (b >> 4)) & 0xFFFF;
  }
  return {uint8_t(w), uint8_t(w >> 8)};
}

inline Bytes crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return le(crc, 4);
}

struct Reply {
  uint8_t status = 0xFF;
  Bytes data;
};

// A reader talking to one DESFire model.
class Pcd {
 public:
  enum class Session { None, Iso, Aes, Ev2 };

  explicit Pcd(Sim::DesfireCard& card) : m_card(card) {}

  // One frame, one answer (which must come).
  Bytes frame(const Bytes& f) {
    Sim::Reply r = m_card.exchange(f);
    if (!r.frame) throw std::runtime_error("the card did not answer");
    return *r.frame;
  }

  // A whole command: split into 60-byte frames, answers gathered over AF frames.
  Reply raw(const Bytes& command) {
    Bytes answer = frame(part(command, 0, 60));
    for (size_t at = 60; at < command.size() && answer.size() == 1 && answer[0] == 0xAF; at += 59)
      answer = frame(cat({0xAF}, part(command, at, 59)));
    Reply reply{answer[0], part(answer, 1, answer.size())};
    for (int frames = 0; reply.status == 0xAF; ++frames) {
      if (frames == 100) throw std::runtime_error("the card keeps asking for frames");
      answer = frame({0xAF});
      reply.status = answer[0];
      reply.data = cat(reply.data, part(answer, 1, answer.size()));
    }
    return reply;
  }

  // A command on a plain (or freely accessible) file inside an EV2 session: neither it nor its
  // answer carries a MAC, and the pair still advances the command counter.
  Reply ev2Plain(const Bytes& head, const Bytes& data = {}) {
    Reply r = raw(cat(head, data));
    if (r.status != 0x00) {
      m_session = Session::None;
      return r;
    }
    ++m_counter;
    return r;
  }

  // A command under the current session. `head` is command byte and header; `data` the
  // command data; `full` enciphers the data (and expects an enciphered answer of
  // `answerLength` bytes). Answer MACs and check values are verified here.
  Reply command(const Bytes& head, const Bytes& data = {}, bool mac = false, bool full = false,
                size_t answerLength = 0) {
    switch (m_session) {
      case Session::None:
        return raw(cat(head, data));
      case Session::Ev2:
        return ev2(head, data, full, answerLength);
      default:
        return ev1(head, data, mac, full, answerLength);
    }
  }

  uint8_t select(uint32_t aid) {
    m_session = Session::None;
    return raw(cat({0x5A}, le(aid, 3))).status;
  }

  // ISO (1A, 2K3DES or 3K3DES key by its length) or AES (AA) authentication.
  uint8_t authenticateEv1(uint8_t keyNo, const Bytes& key, bool aes, Bytes rndA = {}) {
    bool threeKey = key.size() == 24;
    std::string name = aes ? "AES-128-CBC" : threeKey ? "DES-EDE3-CBC" : "DES-EDE-CBC";
    size_t n = aes || threeKey ? 16 : 8, block = aes ? 16 : 8;
    if (rndA.empty()) rndA = Bytes(n, 0x5C);
    m_session = Session::None;
    Bytes a = frame({uint8_t(aes ? 0xAA : 0x1A), keyNo});
    if (a[0] != 0xAF) return a[0];
    Bytes encB = part(a, 1, n);
    Bytes rndB = cbc(name, key, Bytes(block, 0), encB, false);
    Bytes token = cbc(name, key, part(encB, n - block, block), cat(rndA, rotl(rndB)), true);
    Bytes b = frame(cat({0xAF}, token));
    if (b[0] != 0x00) return b[0];
    Bytes rndA2 = cbc(name, key, part(token, token.size() - block, block), part(b, 1, n), false);
    EXPECT_EQ(rndA2, rotl(rndA));
    auto quarter = [&](size_t at) { return cat(part(rndA, at, 4), part(rndB, at, 4)); };
    bool singleDes = !aes && !threeKey && part(key, 0, 8) == part(key, 8, 8);
    if (threeKey)
      m_key = cat(cat(quarter(0), quarter(6)), quarter(12));
    else
      m_key = cat(quarter(0), quarter(aes ? 12 : singleDes ? 0 : 4));
    m_cipher = name;
    m_iv = Bytes(block, 0);
    m_session = aes ? Session::Aes : Session::Iso;
    return 0;
  }

  uint8_t authenticateEv2First(uint8_t keyNo, const Bytes& key, const Bytes& rndA) {
    m_session = Session::None;
    Bytes a = frame({0x71, keyNo, 0x00});
    if (a[0] != 0xAF) return a[0];
    Bytes rndB = cbc("AES-128-CBC", key, Bytes(16, 0), part(a, 1, 16), false);
    Bytes b = frame(cat({0xAF}, cbc("AES-128-CBC", key, Bytes(16, 0), cat(rndA, rotl(rndB)), true)));
    if (b[0] != 0x00) return b[0];
    Bytes plain = cbc("AES-128-CBC", key, Bytes(16, 0), part(b, 1, 32), false);
    EXPECT_EQ(part(plain, 4, 16), rotl(rndA));
    m_ti = part(plain, 0, 4);
    auto sv = [&](uint8_t x, uint8_t y) {
      Bytes v{x, y, 0x00, 0x01, 0x00, 0x80, rndA[0], rndA[1]};
      for (int i = 0; i < 6; ++i) v.push_back(rndA[2 + i] ^ rndB[i]);
      return cat(cat(v, part(rndB, 6, 10)), part(rndA, 8, 8));
    };
    m_encKey = cmac("AES-128-CBC", key, Bytes(16, 0), sv(0xA5, 0x5A));
    m_macKey = cmac("AES-128-CBC", key, Bytes(16, 0), sv(0x5A, 0xA5));
    m_counter = 0;
    m_session = Session::Ev2;
    return 0;
  }

  // ChangeKey under an ISO or AES session: the new key (XOR the old one when another key than
  // the authenticated one changes), the AES key version, CRC-32 over command and data, and for
  // another key the CRC-32 of the new key; answered bare when the session key was replaced.
  uint8_t changeKeyEv1(uint8_t keyNoByte, const Bytes& newKey, const Bytes& oldKey, bool aesVersion,
                       uint8_t version, bool sameKey) {
    Bytes data = newKey;
    if (!sameKey)
      for (size_t i = 0; i < data.size(); ++i) data[i] ^= oldKey[i];
    if (aesVersion) data.push_back(version);
    Bytes head{0xC4, keyNoByte};
    Bytes plain = cat(data, crc32(cat(head, data)));
    if (!sameKey) plain = cat(plain, crc32(newKey));
    size_t n = m_iv.size();
    while (plain.size() % n) plain.push_back(0);
    Bytes cryptogram = cbc(m_cipher, m_key, m_iv, plain, true);
    m_iv = part(cryptogram, cryptogram.size() - n, n);
    Reply r = raw(cat(head, cryptogram));
    if (r.status != 0x00 || sameKey) {
      EXPECT_TRUE(r.data.empty());
      m_session = Session::None;
      return r.status;
    }
    m_iv = cmac(m_cipher, m_key, m_iv, {0x00});
    EXPECT_EQ(r.data, part(m_iv, 0, 8));
    return r.status;
  }

  Session session() const { return m_session; }
  uint16_t counter() const { return m_counter; }
  const Bytes& ti() const { return m_ti; }
  void forget() { m_session = Session::None; }

  Bytes macT(uint8_t code, const Bytes& header, const Bytes& data) const {
    Bytes full = cmac("AES-128-CBC", m_macKey, Bytes(16, 0),
                      cat(cat(cat(cat({code}, le(m_counter, 2)), m_ti), header), data));
    Bytes t;
    for (size_t i = 1; i < 16; i += 2) t.push_back(full[i]);
    return t;
  }

 private:
  Reply ev1(const Bytes& head, const Bytes& data, bool mac, bool full, size_t answerLength) {
    size_t n = m_iv.size();
    Bytes payload = data;
    if (full && !data.empty()) {
      Bytes plain = cat(cat(data, crc32(cat(head, data))), {});
      while (plain.size() % n) plain.push_back(0);
      payload = cbc(m_cipher, m_key, m_iv, plain, true);
      m_iv = part(payload, payload.size() - n, n);
    } else {
      m_iv = cmac(m_cipher, m_key, m_iv, cat(head, data));
      if (mac && !data.empty()) payload = cat(data, part(m_iv, 0, 8));
    }
    Reply r = raw(cat(head, payload));
    if (r.status != 0x00) {
      m_session = Session::None;
      return r;
    }
    if (full && answerLength) {
      Bytes plain = cbc(m_cipher, m_key, m_iv, r.data, false);
      m_iv = part(r.data, r.data.size() - n, n);
      Bytes content = part(plain, 0, answerLength);
      EXPECT_EQ(part(plain, answerLength, 4), crc32(cat(content, {0x00}))) << "answer check value";
      return {r.status, content};
    }
    if (r.data.size() < 8) {
      ADD_FAILURE() << "answer without CMAC";
      return r;
    }
    Bytes content = part(r.data, 0, r.data.size() - 8);
    m_iv = cmac(m_cipher, m_key, m_iv, cat(content, {0x00}));
    EXPECT_EQ(part(r.data, r.data.size() - 8, 8), part(m_iv, 0, 8)) << "answer CMAC";
    return {r.status, content};
  }

  Reply ev2(const Bytes& head, const Bytes& data, bool full, size_t answerLength) {
    Bytes body = data;
    auto ivFor = [&](uint8_t x, uint8_t y) {
      Bytes in = cat(cat({x, y}, m_ti), le(m_counter, 2));
      in.resize(16, 0);
      return cbc("AES-128-CBC", m_encKey, Bytes(16, 0), in, true);
    };
    if (full && !data.empty()) {
      Bytes plain = cat(data, {0x80});
      while (plain.size() % 16) plain.push_back(0);
      body = cbc("AES-128-CBC", m_encKey, ivFor(0xA5, 0x5A), plain, true);
    }
    Reply r = raw(cat(cat(head, body), macT(head[0], part(head, 1, head.size()), body)));
    if (r.status != 0x00) {
      m_session = Session::None;
      return r;
    }
    ++m_counter;
    if (r.data.size() < 8) {
      ADD_FAILURE() << "answer without MAC";
      return r;
    }
    Bytes content = part(r.data, 0, r.data.size() - 8);
    EXPECT_EQ(part(r.data, r.data.size() - 8, 8), macT(0x00, {}, content)) << "answer MAC";
    if (full && answerLength) {
      Bytes plain = cbc("AES-128-CBC", m_encKey, ivFor(0x5A, 0xA5), content, false);
      return {r.status, part(plain, 0, answerLength)};
    }
    return {r.status, content};
  }

  Sim::DesfireCard& m_card;
  Session m_session = Session::None;
  std::string m_cipher;
  Bytes m_key, m_iv, m_ti, m_macKey, m_encKey;
  uint16_t m_counter = 0;
};

}  // namespace TestPcd
