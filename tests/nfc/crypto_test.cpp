// ctest-labels: crypto
#include "NFC/Common/Crypto.h"

#include <gtest/gtest.h>

#include <bitset>
#include <deque>
#include <fstream>
#include <thread>

#include "core/Random.h"
#include "core/TDES.h"
#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

using NFC::Crypto;
using Bytes = std::vector<uint8_t>;
using Mode = Crypto::Mode;
using TestSupport::fromHex;

namespace {
namespace crypto_test {

// at() throws for an unknown name, so a misspelled set fails the test instead of comparing empty
// data.
const nlohmann::json& vectorSet(const char* name) {
  return TestSupport::vectors().at(name);
}

Bytes hexAt(const nlohmann::json& set, const char* key) {
  return fromHex(set.at(key).get<std::string>());
}

// There is no bounds check: from + count must not exceed the size. The casts give the iterators
// the signed offset they expect.
Bytes slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

// The length comes from a, so b must hold at least as many bytes.
Bytes xorOf(const Bytes& a, const Bytes& b) {
  return Crypto::XOR(a.begin(), b.begin(), static_cast<unsigned>(a.size()));
}

bool oddParity(uint8_t byte) {
  return std::bitset<8>(byte).count() % 2 == 1;
}

// Hands out the given bytes in order, as a published trace's random numbers.
LinuxLib::Random::Source replay(const Bytes& bytes) {
  // The queue is shared so that copies of the returned callable keep drawing from one position
  // instead of each starting over.
  auto queue = std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end());
  return [queue](uint8_t* out, size_t n) {
    // A request for more than is left is refused whole and takes nothing from the queue.
    if (queue->size() < n) return false;
    for (size_t i = 0; i < n; ++i, queue->pop_front()) out[i] = queue->front();
    return true;
  };
}

// EV2 session vector (NXP AN12343/AN12196): label, 00 01 00 80, RndA[0..1],
// RndA[2..7] ^ RndB[0..5], RndB[6..15], RndA[8..15].
Bytes sessionVector(const Bytes& label, const Bytes& rndA, const Bytes& rndB) {
  // Both random numbers must be 16 bytes. The result is then 2 + 4 + 2 + 6 + 10 + 8 = 32 bytes,
  // two whole AES blocks, so the CMAC over it needs no padding.
  Bytes sv = label;
  for (uint8_t b : {0x00, 0x01, 0x00, 0x80}) sv.push_back(b);
  sv.insert(sv.end(), rndA.begin(), rndA.begin() + 2);
  const Bytes mixed = xorOf(slice(rndA, 2, 6), slice(rndB, 0, 6));
  sv.insert(sv.end(), mixed.begin(), mixed.end());
  sv.insert(sv.end(), rndB.begin() + 6, rndB.end());
  sv.insert(sv.end(), rndA.begin() + 8, rndA.end());
  return sv;
}
// The two session keys differ in nothing but the order of these two label bytes.
const Bytes kEncLabel{0xA5, 0x5A};
const Bytes kMacLabel{0x5A, 0xA5};

// CMAC of one whole block M is AES(M ^ K1); of the padded empty message AES(80 00.. ^ K2).
void expectSubkeys(const Bytes& key, const Bytes& k1, const Bytes& k2) {
  // The subkeys are checked through their effect. A fresh Crypto object has a zero IV, so
  // enciphering one block in CBC mode is plain AES, and a wrong K1 or K2 makes the two sides
  // differ.
  const Bytes block = fromHex("6BC1BEE22E409F96E93D7E117393172A");
  EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(xorOf(block, k1)), Crypto::CMAC(block, key));
  Bytes padded(16, 0);
  padded[0] = 0x80;
  EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(xorOf(padded, k2)), Crypto::CMAC({}, key));
}

// ---- Published vectors ----

TEST(CryptoVectors, AesCmacMatchesNistSp800_38B) {
  const auto& set = vectorSet("aes128_cmac");
  const Bytes key = hexAt(set, "key");
  // The cases share one key; the message is printed on failure to tell them apart.
  for (const auto& c : set.at("cases"))
    EXPECT_EQ(Crypto::CMAC(hexAt(c, "message"), key), hexAt(c, "mac")) << c.at("message");
  expectSubkeys(key, hexAt(set, "subkey_k1"), hexAt(set, "subkey_k2"));
}

// NIST TDEA CMAC examples; a single DES key works as the two-key key with equal halves.
TEST(CryptoVectors, TdesCmacMatchesNistExamples) {
  const auto& set = vectorSet("tdes_cmac");
  const Bytes message = hexAt(set, "message_full");
  for (const char* variant : {"three_key", "two_key", "single_des"}) {
    Bytes key = hexAt(set.at(variant), "key");
    // With equal halves the encrypt-decrypt-encrypt sequence of triple DES collapses to one DES
    // encryption. The doubling is needed because CMAC_TDES refuses 8-byte keys, as the last line
    // of this test checks.
    if (key.size() == 8) key = Crypto::concat(key, key);
    for (const auto& c : set.at(variant).at("cases")) {
      const size_t length = c.at("message_length");
      // Each case is a prefix of the one full message; length 0 gives the empty message.
      EXPECT_EQ(Crypto::CMAC_TDES(slice(message, 0, length), key), hexAt(c, "mac")) << variant << " " << length;
    }
  }
  // The variants above cover the accepted key lengths; other lengths give an empty result, not an
  // exception.
  for (size_t length : {0u, 8u, 15u, 32u}) EXPECT_TRUE(Crypto::CMAC_TDES(message, Bytes(length, 1)).empty());
}

// NIST SP 800-38B D.2 and D.3: the key length picks AES-192 and AES-256.
TEST(CryptoVectors, AesCmacFollowsTheKeyLength) {
  const Bytes block = fromHex("6BC1BEE22E409F96E93D7E117393172A");
  const struct {
    const char* key;
    const char* emptyMac;
    const char* blockMac;
  } cases[] = {{"8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "D17DDF46ADAACDE531CAC483DE7A9367",
                "9E99A7BF31E710900662F65E617C5184"},
               {"603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
                "028962F61B7BF89EFC6B551F4667D983", "28A7023F452E8F82BD4BF28D8C37C35C"}};
  // The 24-byte key selects AES-192 and the 32-byte key AES-256. The empty message goes through K2
  // and the whole block through K1, so both subkeys are covered for each key.
  for (const auto& c : cases) {
    EXPECT_EQ(Crypto::CMAC({}, fromHex(c.key)), fromHex(c.emptyMac));
    EXPECT_EQ(Crypto::CMAC(block, fromHex(c.key)), fromHex(c.blockMac));
  }
  // Lengths just beside 16 and 32 are refused too; a key is neither cut nor filled up.
  for (size_t length : {0u, 8u, 15u, 17u, 33u}) EXPECT_TRUE(Crypto::CMAC(block, Bytes(length, 1)).empty());
}

TEST(CryptoVectors, An10922AesDiversification) {
  const auto& set = vectorSet("an10922_diversification");
  const Bytes key = hexAt(set, "master_key");
  // The order is part of the scheme: UID, then application identifier, then system identifier.
  const Bytes m =
      Crypto::concat(Crypto::concat(hexAt(set, "uid"), hexAt(set, "aid")), hexAt(set, "system_identifier"));
  EXPECT_EQ(m, hexAt(set, "diversification_input_m"));
  // The constant 0x01 goes in front of M. The padded form is compared on its own and must not be
  // passed to CMAC: whole blocks would be combined with K1 instead of K2 and give another key.
  const Bytes input = Crypto::concat({0x01}, m);
  EXPECT_EQ(Crypto::pad(input, 16), hexAt(set, "cmac_input_with_constant_and_padding"));
  // The CMAC pads the short input itself (with subkey K2).
  EXPECT_EQ(Crypto::CMAC(input, key), hexAt(set, "diversified_key"));
  expectSubkeys(key, hexAt(set, "cmac_subkey_k1"), hexAt(set, "cmac_subkey_k2"));
}

TEST(CryptoVectors, An12343Ev2SessionKeys) {
  const auto& set = vectorSet("desfire_ev2_session_keys");
  const Bytes key = hexAt(set, "key"), rndA = hexAt(set, "rnd_a"), rndB = hexAt(set, "rnd_b");
  // Both keys come from the same authentication key and the same random numbers, and just the
  // label changes.
  EXPECT_EQ(Crypto::CMAC(sessionVector(kEncLabel, rndA, rndB), key), hexAt(set, "session_enc_key"));
  EXPECT_EQ(Crypto::CMAC(sessionVector(kMacLabel, rndA, rndB), key), hexAt(set, "session_mac_key"));
}

// The AN12196 authentication replayed byte for byte, the random source injected.
TEST(CryptoVectors, An12196Ev2FirstAuthenticationAndMacs) {
  const auto& set = vectorSet("desfire_ev2_first_auth_and_mac");
  const Bytes key = hexAt(set, "key"), rndA = hexAt(set, "rnd_a"), rndB = hexAt(set, "rnd_b");

  // Every step of this exchange uses a new Crypto object, so each cryptogram is processed from a
  // zero IV. Reusing one object would carry the chain over from the step before.
  const Bytes decipheredRndB = Crypto(Mode::AES_CBC, key).decrypt(hexAt(set, "picc_encrypted_rnd_b"));
  EXPECT_EQ(decipheredRndB, rndB);

  Bytes ourRndA;
  {
    // The inner scope limits the replaced random source to this one draw. The replay holds exactly
    // the bytes of RndA, so drawing more would be refused.
    LinuxLib::Random::Override source(replay(rndA));
    ourRndA = Crypto::random(16);
  }
  EXPECT_EQ(ourRndA, rndA);
  // RndB goes back rotated left by one byte, which shows that it was deciphered and not just
  // echoed.
  const Bytes token = Crypto::concat(ourRndA, Crypto::rotateLeft(decipheredRndB, 1));
  EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(token), hexAt(set, "pcd_encrypted_rnd_a_rnd_b_rotated"));

  const Bytes answer = Crypto(Mode::AES_CBC, key).decrypt(hexAt(set, "picc_encrypted_answer"));
  EXPECT_EQ(answer, hexAt(set, "picc_answer_plain"));
  // The deciphered answer starts with the 4-byte transaction identifier, followed in bytes 4 to 19
  // by RndA rotated left by one. Rotating right by one must restore the RndA that was sent.
  EXPECT_EQ(slice(answer, 0, 4), hexAt(set, "transaction_identifier"));
  EXPECT_EQ(Crypto::rotateRight(slice(answer, 4, 16), 1), rndA);

  const Bytes sv2 = sessionVector(kMacLabel, rndA, rndB);
  // The vector is compared before the keys made from it, so a failure shows whether the input or
  // the CMAC is wrong.
  EXPECT_EQ(sv2, hexAt(set, "session_vector_sv2"));
  const Bytes macKey = Crypto::CMAC(sv2, key);
  EXPECT_EQ(macKey, hexAt(set, "session_mac_key"));
  EXPECT_EQ(Crypto::CMAC(sessionVector(kEncLabel, rndA, rndB), key), hexAt(set, "session_enc_key"));
  // The MACs use the session key derived just above, not the authentication key.
  EXPECT_EQ(Crypto::MACt(hexAt(set, "command_mac_input"), macKey), hexAt(set, "command_mac_truncated"));
  EXPECT_EQ(Crypto::MACt(hexAt(set, "response_mac_input"), macKey), hexAt(set, "response_mac_truncated"));
}

TEST(CryptoVectors, Rfc5869Hkdf) {
  const auto& set = vectorSet("hkdf_sha256");
  const Bytes ikm = hexAt(set, "ikm"), salt = hexAt(set, "salt"), info = hexAt(set, "info");
  const unsigned length = set.at("length");
  EXPECT_EQ(Crypto::hkdfExtract(salt, ikm), hexAt(set, "prk"));
  // Expand starts from the published PRK rather than from the result above, so a fault in one step
  // does not show up as a fault in the other.
  EXPECT_EQ(Crypto::hkdfExpand(hexAt(set, "prk"), info, length), hexAt(set, "okm"));
  // hkdf takes salt and info as strings. Building them from iterator ranges keeps zero bytes,
  // where a C string would end at the first one.
  EXPECT_EQ(
      Crypto::hkdf(ikm, length, std::string(salt.begin(), salt.end()), std::string(info.begin(), info.end())),
      hexAt(set, "okm"));
}

// RFC 5869 A.3: no salt (HashLen zero bytes) and no info.
TEST(CryptoVectors, Rfc5869HkdfWithoutSaltOrInfo) {
  const Bytes ikm(22, 0x0B);
  const Bytes prk = fromHex("19EF24A32C717B167F33A91D6F648BDF96596776AFDB6377AC434C1C293CCB04");
  // HMAC fills a short key with zeros, so an empty salt and 32 zero bytes must give the same PRK.
  EXPECT_EQ(Crypto::hkdfExtract({}, ikm), prk);
  EXPECT_EQ(Crypto::hkdfExtract(Bytes(32, 0), ikm), prk);
  EXPECT_EQ(Crypto::hkdf(ikm, 42, "", ""),
            fromHex("8DA4E775A563C18F715F802A063C5A31B8A11F5C5EE1879EC3454E5F3C738D2D9D201395FAA4B61A96C8"));
  // Expand numbers its 32-byte output blocks with a single byte from 1, so 255 * 32 = 8160 bytes
  // is the limit. One byte more gives an empty result, and so does length 0.
  EXPECT_TRUE(Crypto::hkdfExpand(prk, {}, 0).empty());
  EXPECT_TRUE(Crypto::hkdfExpand(prk, {}, 255 * 32 + 1).empty());
  EXPECT_EQ(Crypto::hkdfExpand(prk, {}, 255 * 32).size(), 255u * 32);
}

TEST(CryptoVectors, CrcCheckValues) {
  const auto& set = vectorSet("checksums");
  const Bytes input = hexAt(set, "input");
  EXPECT_EQ(Crypto::crc16(input),
            std::stoul(set.at("crc16_iso14443a").at("check").get<std::string>(), nullptr, 16));
  // The uint32_t matters for the complement two lines below: in a 64-bit type, ~ would set the
  // upper 32 bits as well and the comparison would fail.
  const uint32_t crc32 = Crypto::crc32(input);
  EXPECT_EQ(crc32, std::stoul(set.at("crc32_jamcrc").at("check").get<std::string>(), nullptr, 16));
  EXPECT_EQ(~crc32, std::stoul(set.at("crc32_iso_hdlc").at("check").get<std::string>(), nullptr, 16));
  // Standard CRC-32 of "abc" is 0x352441C2; the DESFire form is its complement.
  EXPECT_EQ(Crypto::crc32({'a', 'b', 'c'}), 0xCADBBE3Du);
  // With no input the start value comes back unchanged: 0x6363 for the CRC of ISO 14443 type A,
  // and all ones for the CRC-32, which here has no final inversion.
  EXPECT_EQ(Crypto::crc16({}), 0x6363);
  EXPECT_EQ(Crypto::crc32({}), 0xFFFFFFFFu);
}

TEST(CryptoVectors, CrcIsSafeAcrossThreads) {
  const Bytes input = hexAt(vectorSet("checksums"), "input");
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements do not move. Each thread writes its own
  // element and needs no lock.
  std::vector<uint32_t> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = Crypto::crc32(input) ^ Crypto::crc16(input); });
  for (auto& t : threads) t.join();
  // XOR folds the two checksums into one number, so a wrong value in either shows up here. All
  // results are read after the joins.
  for (uint32_t r : results) EXPECT_EQ(r, 0x340BC6D9u ^ 0xBF05u);
}

// FIPS 180-4 examples.
TEST(CryptoVectors, Sha2OfAbc) {
  const Bytes sha224 = fromHex("23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  const Bytes sha256 = fromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(Crypto::sha224("abc"), sha224);
  EXPECT_EQ(Crypto::sha256("abc"), sha256);
  // A length of 0 means the full digest. A shorter length cuts it, and a longer one appends zeros:
  // 32 bytes become 40 here, and the 28 of SHA-224 become 30 below.
  EXPECT_EQ(Crypto::sha224("abc", 0), sha224);
  EXPECT_EQ(Crypto::sha256("abc", 16), slice(sha256, 0, 16));
  Bytes extended = sha256;
  extended.resize(40, 0);
  EXPECT_EQ(Crypto::sha256("abc", 40), extended);
  EXPECT_EQ(Crypto::sha224("abc", 30), Crypto::concat(sha224, {0, 0}));
  // The check value is the first three bytes of SHA-256: BA7816 for "abc", E3B0C4 for no input.
  EXPECT_EQ(Crypto::kcv({}), fromHex("E3B0C4"));
  EXPECT_EQ(Crypto::kcv({'a', 'b', 'c'}), fromHex("BA7816"));
}

// ---- Cipher object ----

TEST(CryptoCipher, StartsInAesModeWithZeroKeyAndIV) {
  // The zero IV is what lets other tests use a fresh object for single-block results.
  const Crypto crypto;
  EXPECT_EQ(crypto.mode(), Mode::AES_CBC);
  EXPECT_EQ(crypto.key(), Bytes(16, 0));
  EXPECT_EQ(crypto.iv(), Bytes(16, 0));
}

// CBC from a zero chaining value: the first block is the FIPS 81 ECB result.
TEST(CryptoCipher, TripleDesModeMatchesFips81) {
  // Equal key halves reduce triple DES to single DES, so the published DES result applies.
  const Bytes key = fromHex("0123456789ABCDEF0123456789ABCDEF");
  Crypto crypto(Mode::TDES_CBC, key);
  const Bytes first = crypto.encrypt({'N', 'o', 'w', ' ', 'i', 's', ' ', 't'});
  EXPECT_EQ(first, fromHex("3FA40E8A984D4815"));
  // After enciphering, the IV holds the last cipher block, ready for the next call. That is why
  // the next line deciphers with a new object.
  EXPECT_EQ(crypto.iv(), first);
  EXPECT_EQ(Crypto(Mode::TDES_CBC, key).decrypt(first), Bytes({'N', 'o', 'w', ' ', 'i', 's', ' ', 't'}));
}

TEST(CryptoCipher, ConsecutiveCallsContinueOneChain) {
  // 48 bytes are whole blocks for both block sizes, 8 and 16, so no padding disturbs the
  // comparison.
  Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 3);
  const struct {
    Mode mode;
    Bytes key;
  } cases[] = {{Mode::TDES_CBC, fromHex("00112233445566778899AABBCCDDEEFF")},
               {Mode::AES_CBC, fromHex("00112233445566778899AABBCCDDEEFF")},
               {Mode::AES_CBC, fromHex("00112233445566778899AABBCCDDEEFF0011223344556677")}};
  for (const auto& c : cases) {
    Crypto whole(c.mode, c.key);
    const Bytes cipher = whole.encrypt(data);
    ASSERT_EQ(cipher.size(), data.size());
    Crypto pieces(c.mode, c.key);
    Bytes chained;
    // Steps of 16 bytes are one AES block or two DES blocks, so the chain has to hold both inside
    // a call and from one call to the next.
    for (size_t at = 0; at < data.size(); at += 16) {
      const Bytes part = pieces.encrypt(slice(data, at, 16));
      chained.insert(chained.end(), part.begin(), part.end());
      // The IV is 8 bytes long for triple DES and 16 for AES; the last eight bytes exist in both.
      EXPECT_EQ(Bytes(pieces.iv().end() - 8, pieces.iv().end()), Bytes(part.end() - 8, part.end()));
    }
    EXPECT_EQ(chained, cipher);

    // Deciphering has a chain of its own. It starts from the zero IV in a new object and carries
    // the previous cipher block, not the plain one, into the next call.
    Crypto decipher(c.mode, c.key);
    Bytes plain;
    for (size_t at = 0; at < cipher.size(); at += 16) {
      const Bytes part = decipher.decrypt(slice(cipher, at, 16));
      plain.insert(plain.end(), part.begin(), part.end());
    }
    EXPECT_EQ(plain, data);

    // init and resetIV start a fresh chain.
    pieces.init(c.mode, c.key);
    // Both restarts are tested on an object whose chain has already moved on, so a leftover IV
    // would change the first block.
    EXPECT_EQ(pieces.encrypt(data), cipher);
    pieces.resetIV();
    EXPECT_EQ(pieces.encrypt(data), cipher);
  }
}

// A deciphered challenge that ends in 0x80 (or in 0x80 00) must come back whole: one
// authentication in 128 would fail otherwise.
TEST(CryptoCipher, DecipheringKeepsFixedLengthCryptogramsWhole) {
  const Bytes key = fromHex("404142434445464748494A4B4C4D4E4F");
  const Bytes endsInMarker = fromHex("0102030405060708090A0B0C0D0E0F80");
  const Bytes endsInMarkerAndZero = fromHex("0102030405060708090A0B0C0D0E8000");
  for (Mode mode : {Mode::AES_CBC, Mode::TDES_CBC}) {
    for (const Bytes& plain : {endsInMarker, endsInMarkerAndZero}) {
      const Bytes cipher = Crypto(mode, key).encrypt(plain);
      // The plain text is already one whole block, so nothing is appended. decrypt therefore
      // cannot know whether a trailing 0x80 is padding or data, and leaves it.
      ASSERT_EQ(cipher.size(), 16u);
      EXPECT_EQ(Crypto(mode, key).decrypt(cipher), plain);
    }
  }
  // Where padding is expected the caller removes it.
  EXPECT_EQ(
      Crypto::unpad(Crypto(Mode::AES_CBC, key).decrypt(Crypto(Mode::AES_CBC, key).encrypt({1, 2, 3})), 16),
      Bytes({1, 2, 3}));
}

TEST(CryptoCipher, AesEncipheringPadsToWholeBlocks) {
  const Bytes key = fromHex("000102030405060708090A0B0C0D0E0F");
  const Bytes data(17, 0x33);
  // 17 bytes become 32: the data, an 0x80 and 14 zeros.
  EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(data),
            Crypto(Mode::AES_CBC, key).encrypt(Crypto::pad(data, 16)));
  EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(data).size(), 32u);
  // Empty input gives empty output, not a block of padding.
  EXPECT_TRUE(Crypto(Mode::AES_CBC, key).encrypt({}).empty());
  EXPECT_TRUE(Crypto(Mode::AES_CBC, key).decrypt(Bytes(17, 0)).empty()) << "not whole blocks";
}

// Differential check of the AES modes (AES-192 is the SAM's host key) against openssl enc.
TEST(CryptoCipher, AesAgreesWithOpensslEnc) {
  TestSupport::TempDir dir;
  const auto in = (dir.path() / "in.bin").string();
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 5);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  for (const char* keyHex :
       {"2B7E151628AED2A6ABF7158809CF4F3C", "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B"}) {
    const Bytes key = fromHex(keyHex);
    // The key length names the cipher: 16 bytes give aes-128-cbc and 24 give aes-192-cbc. The zero
    // IV and -nopad match a fresh Crypto object given whole blocks.
    const std::string command = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc -nopad -K " +
                                keyHex + " -iv 00000000000000000000000000000000 -in " + in;
    const std::string cipher = TestSupport::runShell(command);
    // With -d the same file is read as cipher text, so deciphering is compared on its own and not
    // through a round trip with encrypt.
    const std::string plain = TestSupport::runShell(command + " -d");
    EXPECT_EQ(Crypto(Mode::AES_CBC, key).encrypt(data), Bytes(cipher.begin(), cipher.end())) << keyHex;
    EXPECT_EQ(Crypto(Mode::AES_CBC, key).decrypt(data), Bytes(plain.begin(), plain.end())) << keyHex;
  }
}

TEST(CryptoCipher, ModeWithoutCipherGivesNothing) {
  // No cipher belongs to mode value 3. Like the keys of unfit length below, it gives empty results
  // rather than an exception.
  Crypto crypto(static_cast<Mode>(3), Bytes(16, 1));
  EXPECT_TRUE(crypto.encrypt(Bytes(16, 2)).empty());
  EXPECT_TRUE(crypto.decrypt(Bytes(16, 2)).empty());
  EXPECT_TRUE(Crypto(Mode::AES_CBC, Bytes(10, 1)).encrypt(Bytes(16, 2)).empty());
  EXPECT_TRUE(Crypto(Mode::TDES_CBC, Bytes(8, 1)).encrypt(Bytes(16, 2)).empty());
}

// ---- MACs and byte helpers ----

TEST(CryptoHelpers, TruncatedMacNeedsASixteenByteKey) {
  const Bytes data = fromHex("0002009D00C4DF");
  const Bytes key = fromHex("4C6626F5E72EA694202139295C7A7FC7");
  const Bytes full = Crypto::CMAC(data, key);
  Bytes odd;
  // The truncated MAC consists of bytes 1, 3, 5 up to 15 of the full CMAC, eight in all, and not
  // of its first half.
  for (size_t i = 1; i < 16; i += 2) odd.push_back(full[i]);
  EXPECT_EQ(Crypto::MACt(data, key), odd);
  // 24 and 32 are in the list because CMAC itself accepts such keys, while MACt must not.
  for (size_t length : {0u, 8u, 15u, 17u, 24u, 32u})
    EXPECT_TRUE(Crypto::MACt(data, Bytes(length, 7)).empty()) << length;
}

TEST(CryptoHelpers, PadAndUnpad) {
  const Bytes b15(15, 0x11), b16(16, 0x11), b17(17, 0x11);
  // Whole blocks and empty input pass through unchanged; otherwise an 0x80 is added and then zeros
  // up to the block end.
  const struct {
    Bytes in;
    Bytes padded;
  } padCases[] = {
      {{}, {}},
      {b15, Crypto::concat(b15, {0x80})},
      {b16, b16},
      {b17, Crypto::concat(Crypto::concat(b17, {0x80}), Bytes(14, 0))},
  };
  for (const auto& c : padCases) EXPECT_EQ(Crypto::pad(c.in, 16), c.padded) << c.in.size();

  // Builds one 16-byte block that ends in the given tail, which must not be longer than 16 bytes.
  const auto withTail = [&](const Bytes& tail) {
    return Crypto::concat(Bytes(16 - tail.size(), 0x11), tail);
  };
  // Padding is removed when an 0x80, followed by nothing but zeros, stands after the first byte of
  // the last block. A block of 0x80 and 15 zeros stays, since pad never makes one: it adds nothing
  // to whole blocks. Input that is not whole blocks is returned as it is.
  const struct {
    Bytes in;
    Bytes unpadded;
  } unpadCases[] = {
      {withTail({0x80}), Bytes(15, 0x11)},
      {withTail({0x80, 0x00, 0x00}), Bytes(13, 0x11)},
      {withTail({0x01}), withTail({0x01})},
      {Bytes(16, 0x00), Bytes(16, 0x00)},
      {Crypto::concat({0x80}, Bytes(15, 0x00)), Crypto::concat({0x80}, Bytes(15, 0x00))},
      {withTail({0x22, 0x00}), withTail({0x22, 0x00})},
      {Bytes(15, 0x80), Bytes(15, 0x80)},
      {{}, {}},
      {Crypto::concat(Bytes(15, 0x11), {0x80}) /* 16 */, Bytes(15, 0x11)},
  };
  for (const auto& c : unpadCases) EXPECT_EQ(Crypto::unpad(c.in, 16), c.unpadded) << TestSupport::toHex(c.in);
  // The round trip works for lengths that really get padded. A whole block that ends in 0x80 is
  // not changed by pad but would be shortened by unpad, so the caller has to know whether padding
  // was applied.
  for (const Bytes& data : {b15, b17, Bytes(33, 0x5A)})
    EXPECT_EQ(Crypto::unpad(Crypto::pad(data, 16), 16), data);
  EXPECT_EQ(Crypto::pad(b15, 8), Crypto::concat(b15, {0x80}));
}

TEST(CryptoHelpers, RotationsConcatAndXor) {
  const Bytes abc{1, 2, 3};
  EXPECT_EQ(Crypto::rotateLeft(abc, 1), Bytes({2, 3, 1}));
  EXPECT_EQ(Crypto::rotateRight(abc, 1), Bytes({3, 1, 2}));
  EXPECT_EQ(Crypto::rotateLeft(abc, 2), Bytes({3, 1, 2}));
  // A count equal to or above the size changes nothing. It does not wrap around: 4 on three bytes
  // is not taken as 1.
  for (unsigned n : {0u, 3u, 4u}) {
    EXPECT_EQ(Crypto::rotateLeft(abc, n), abc);
    EXPECT_EQ(Crypto::rotateRight(abc, n), abc);
  }
  EXPECT_TRUE(Crypto::rotateLeft({}, 1).empty());
  EXPECT_EQ(Crypto::concat(abc, {4}), Bytes({1, 2, 3, 4}));
  const Bytes other{0xFF, 0x0F, 0x03, 0x99};
  // The third argument is the length, as the ranges have no end: 01 ^ FF = FE, 02 ^ 0F = 0D, 03 ^
  // 03 = 00, and the fourth byte of other is left out.
  EXPECT_EQ(Crypto::XOR(abc.begin(), other.begin(), 3), Bytes({0xFE, 0x0D, 0x00}));
  EXPECT_EQ(Crypto::XOR(abc.begin() + 1, other.begin() + 2, 2), Bytes({0x01, 0x9A}));
}

TEST(CryptoHelpers, SingleDesKeys) {
  // A 16-byte key counts as single DES when its halves are equal. The last key below differs in
  // one DES parity bit, which the cipher ignores, and is still reported as different; a bare
  // 8-byte key is not accepted either.
  EXPECT_TRUE(Crypto::isSingleDESKey(fromHex("0123456789ABCDEF0123456789ABCDEF")));
  EXPECT_TRUE(Crypto::isSingleDESKey(Bytes(16, 0)));
  EXPECT_FALSE(Crypto::isSingleDESKey(fromHex("0123456789ABCDEF0123456789ABCDEE")));
  EXPECT_FALSE(Crypto::isSingleDESKey(Bytes(8, 0)));
}

// ---- Random bytes and key shares ----

TEST(CryptoRandom, ChallengesHaveTheAskedLength) {
  // Length 0 must give an empty result. The call without an argument further down returns a single
  // byte, not a vector.
  for (unsigned n : {0u, 1u, 8u, 12u, 16u, 33u}) {
    const Bytes bytes = Crypto::random(n);
    EXPECT_EQ(bytes.size(), n);
    for (uint8_t b : bytes) EXPECT_TRUE(oddParity(b));
  }
  EXPECT_TRUE(oddParity(Crypto::random()));
}

TEST(CryptoKeys, SplitAndJoin) {
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  for (unsigned n : {1u, 2u, 3u, 5u}) {
    // XOR of all shares gives the key back, so every share has the key's length and one missing
    // share leaves the rest useless.
    const auto shares = Crypto::splitKey(key, n);
    ASSERT_EQ(shares.size(), n);
    for (const Bytes& share : shares) EXPECT_EQ(share.size(), key.size());
    EXPECT_EQ(Crypto::joinKey(shares), key) << n;
  }
  // With one share there is nothing to mask, so it is the key itself; zero shares give an empty
  // list.
  EXPECT_EQ(Crypto::splitKey(key, 1).front(), key);
  EXPECT_TRUE(Crypto::splitKey(key, 0).empty());
  EXPECT_TRUE(Crypto::joinKey({}).empty());
  // Two splits of one key must draw fresh random bytes. Equal shares by chance are out of
  // practical reach at 16 bytes.
  EXPECT_NE(Crypto::splitKey(key, 2).front(), Crypto::splitKey(key, 2).front());
}

// Parity-adjusted shares would let the holder of the last share learn every parity bit
// of the key: over 64 share bytes some must have even parity.
TEST(CryptoKeys, SharesHaveEveryBitRandom) {
  const Bytes key(32, 0);
  Bytes all;
  for (const Bytes& share : Crypto::splitKey(key, 3)) all.insert(all.end(), share.begin(), share.end());
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](uint8_t b) { return !oddParity(b); }));
}

TEST(CryptoKeys, SharesComeFromTheInjectedSource) {
  const Bytes key = fromHex("00112233445566778899AABBCCDDEEFF");
  const Bytes first = fromHex("FFEEDDCCBBAA99887766554433221100");
  // The source holds 16 bytes, enough for one share. The last share is calculated, not drawn, so
  // splitting in two must not ask for more.
  LinuxLib::Random::Override source(replay(first));
  const auto shares = Crypto::splitKey(key, 2);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0], first);
  // The last share is the key XOR the first: 00 ^ FF, 11 ^ EE, 22 ^ DD and so on all give FF.
  EXPECT_EQ(shares[1], Bytes(16, 0xFF));
}

TEST(CryptoKeys, JoiningRefusesSharesOfAnotherLength) {
  const Bytes full(16, 0x5A);
  // The short share sits alone on the heap, so reading past it would trip the sanitizer.
  auto shortShare = std::make_unique<Bytes>(Bytes(4, 0xA5));
  // A share that is shorter, longer or empty beside a full one makes the whole join fail with an
  // empty result; nothing is joined in part.
  EXPECT_TRUE(Crypto::joinKey({full, *shortShare}).empty());
  EXPECT_TRUE(Crypto::joinKey({full, Bytes(17, 0)}).empty());
  EXPECT_TRUE(Crypto::joinKey({full, {}}).empty());
  // Equal shares cancel out to zeros, which is still a result of full length and so differs from
  // the empty refusal.
  EXPECT_EQ(Crypto::joinKey({full, full}), Bytes(16, 0));
  EXPECT_EQ(Crypto::joinKey({full}), full);
}

// ---- ECDSA against signatures of the openssl command ----

struct Curve {
  // One row ties together what has to match: the openssl curve name, the openssl digest name, the
  // byte length of the group order and the hash function. A default argument is lost through a
  // function pointer, so callers pass the length, with 0 for the full digest.
  const char* name;
  const char* digest;
  size_t orderBytes;
  Bytes (*hash)(const std::string&, unsigned);
};
const Curve kCurves[] = {{"secp224r1", "sha224", 28, Crypto::sha224},
                         {"prime256v1", "sha256", 32, Crypto::sha256}};

// A file that cannot be opened gives an empty vector and no exception.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An EC key pair made by the openssl command: the PEM key, the DER public key and the DER
// private key in both traditional (SEC1) and PKCS#8 form.
class EcKey {
 public:
  // key.pem has to be made first, as the other three files are converted from it. The files stay
  // in the directory for later openssl calls, so the TempDir must outlive their use.
  EcKey(const Curve& curve, const std::filesystem::path& dir) : m_dir(dir) {
    const std::string pem = path("key.pem");
    TestSupport::runShell("openssl ecparam -name " + std::string(curve.name) + " -genkey -noout -out " + pem);
    TestSupport::runShell("openssl ec -in " + pem + " -pubout -outform DER -out " + path("pub.der") +
                          " 2>/dev/null");
    TestSupport::runShell("openssl ec -in " + pem + " -outform DER -out " + path("sec1.der") +
                          " 2>/dev/null");
    TestSupport::runShell("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -outform DER -out " +
                          path("p8.der"));
    publicKey = readFile(path("pub.der"));
    sec1 = readFile(path("sec1.der"));
    pkcs8 = readFile(path("p8.der"));
  }

  std::string path(const char* name) const { return (m_dir / name).string(); }

  // sec1 and pkcs8 are two encodings of the same private key, and publicKey belongs to both.
  Bytes publicKey, sec1, pkcs8;

 private:
  std::filesystem::path m_dir;
};

// The two INTEGERs of a DER ECDSA signature, as openssl asn1parse prints them.
std::pair<Bytes, Bytes> signatureNumbers(const std::string& derPath) {
  std::istringstream lines(TestSupport::runShell("openssl asn1parse -inform DER -in " + derPath));
  std::vector<Bytes> numbers;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("INTEGER") == std::string::npos) continue;
    // asn1parse prints the number in hex after the last colon of the line.
    std::string hex = line.substr(line.rfind(':') + 1);
    // fromHex needs whole bytes, so an odd number of digits gets a leading zero, as in 7 to 07.
    // Leading zero bytes are not restored, so r or s can be shorter than the group order.
    if (hex.size() % 2) hex = "0" + hex;
    numbers.push_back(fromHex(hex));
  }
  // Anything but two numbers throws here, before a wrong pair could make the verification tests
  // mislead.
  if (numbers.size() != 2) throw std::runtime_error("not an ECDSA signature: " + derPath);
  return {numbers[0], numbers[1]};
}

TEST(CryptoEcdsa, VerifiesSignaturesOfTheOpensslCommand) {
  const std::string message = "ticket bytes 0 to 57 of a signed Ultralight ticket";
  for (const Curve& curve : kCurves) {
    TestSupport::TempDir dir;
    const EcKey key(curve, dir.path());
    const std::string messagePath = key.path("message.bin");
    // This temporary stream is closed at the end of the statement, so openssl signs the complete
    // message.
    std::ofstream(messagePath, std::ios::binary) << message;
    TestSupport::runShell("openssl dgst -" + std::string(curve.digest) + " -sign " + key.path("key.pem") +
                          " -out " + key.path("sig.der") + " " + messagePath);
    const auto [r, s] = signatureNumbers(key.path("sig.der"));
    // openssl dgst hashes the message itself, while ecdsaVerify wants the finished digest; both
    // must use the hash of this curve's row.
    const Bytes digest = curve.hash(message, 0);

    EXPECT_TRUE(Crypto::ecdsaVerify(key.publicKey, digest, r, s)) << curve.name;
    // Any flipped bit fails: in r, in s, in the digest, in the public point.
    auto flipped = [](Bytes bytes, size_t at) {
      bytes[at] ^= 0x01;
      return bytes;
    };
    EXPECT_FALSE(Crypto::ecdsaVerify(key.publicKey, digest, flipped(r, r.size() - 1), s));
    EXPECT_FALSE(Crypto::ecdsaVerify(key.publicKey, digest, r, flipped(s, 0)));
    EXPECT_FALSE(Crypto::ecdsaVerify(key.publicKey, flipped(digest, 5), r, s));
    // The last byte of the DER public key belongs to the point's coordinates, so the structure
    // stays readable while the point changes.
    EXPECT_FALSE(Crypto::ecdsaVerify(flipped(key.publicKey, key.publicKey.size() - 1), digest, r, s));
    // Malformed input is a plain failure.
    EXPECT_FALSE(Crypto::ecdsaVerify({}, digest, r, s));
    // Twenty bytes cut the DER structure off before its end.
    EXPECT_FALSE(Crypto::ecdsaVerify(slice(key.publicKey, 0, 20), digest, r, s));
    EXPECT_FALSE(Crypto::ecdsaVerify(key.publicKey, digest, {}, s));
    EXPECT_FALSE(Crypto::ecdsaVerify(key.publicKey, {}, r, s));
  }
}

TEST(CryptoEcdsa, RejectsKeysThatAreNotEc) {
  TestSupport::TempDir dir;
  const std::string pem = (dir.path() / "rsa.pem").string(), der = (dir.path() / "rsa.der").string();
  TestSupport::runShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + pem +
                        " 2>/dev/null");
  TestSupport::runShell("openssl pkey -in " + pem + " -pubout -outform DER -out " + der);
  // The RSA key is well-formed DER, so it has to be refused for its type and not for its encoding.
  EXPECT_FALSE(Crypto::ecdsaVerify(readFile(der), Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)));
  // The marker value shows that a refused signing leaves the output alone.
  Bytes r{9}, s{9};
  TestSupport::runShell("openssl pkey -in " + pem + " -outform DER -out " + der);
  EXPECT_FALSE(Crypto::ecdsaSign(readFile(der), Bytes(32, 1), r, s));
  EXPECT_EQ(r, Bytes{9});
}

TEST(CryptoEcdsa, SignaturesVerifyWithTheOpensslCommand) {
  const std::string message = "signed by tessan";
  for (const Curve& curve : kCurves) {
    TestSupport::TempDir dir;
    const EcKey key(curve, dir.path());
    const std::string messagePath = key.path("message.bin");
    std::ofstream(messagePath, std::ios::binary) << message;
    const Bytes digest = curve.hash(message, 0);
    // ecdsaSign takes the private key in either encoding and has to tell them apart by itself.
    for (const Bytes& privateKey : {key.sec1, key.pkcs8}) {
      Bytes r, s;
      ASSERT_TRUE(Crypto::ecdsaSign(privateKey, digest, r, s)) << curve.name;
      // r and s come out at the full width of the group order, 28 or 32 bytes, whatever their
      // leading zeros.
      EXPECT_EQ(r.size(), curve.orderBytes);
      EXPECT_EQ(s.size(), curve.orderBytes);
      EXPECT_TRUE(Crypto::ecdsaVerify(key.publicKey, digest, r, s));

      const std::string config = key.path("sig.cnf");
      // openssl verifies a DER signature, so r and s are written as a small ASN.1 description that
      // asn1parse -genconf turns into a SEQUENCE of two INTEGERs. openssl then takes care of
      // leading zeros and the sign byte.
      std::ofstream(config) << "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" << TestSupport::toHex(r)
                            << "\ns=INTEGER:0x" << TestSupport::toHex(s) << "\n";
      TestSupport::runShell("openssl asn1parse -genconf " + config + " -out " + key.path("sig.der") +
                            " -noout");
      // The openssl command is the judge here: the check passes when runShell does not throw.
      // -prverify takes the private key file, so no PEM public key is needed.
      EXPECT_NO_THROW(TestSupport::runShell("openssl dgst -" + std::string(curve.digest) + " -prverify " +
                                            key.path("key.pem") + " -signature " + key.path("sig.der") + " " +
                                            messagePath))
          << curve.name;
    }
  }
  Bytes r{7}, s{7};
  EXPECT_FALSE(Crypto::ecdsaSign({}, Bytes(32, 1), r, s));
  // 0x30 opens a DER SEQUENCE and, as the next byte, claims 48 bytes of content where 38 remain.
  // The parser must stop at that, and r must keep its old value.
  EXPECT_FALSE(Crypto::ecdsaSign(Bytes(40, 0x30), Bytes(32, 1), r, s));
  EXPECT_EQ(r, Bytes{7});
}

}  // namespace crypto_test
}  // namespace
