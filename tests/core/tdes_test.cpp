// ctest-labels: crypto
#include "core/TDES.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

using LinuxLib::TDES;
using TestSupport::fromHex;
using Bytes = std::vector<uint8_t>;

namespace {
namespace tdes_test {

// FIPS 81, appendix B (ECB) and C (CBC): key 0123456789ABCDEF, "Now is the time for all ".
const std::string kFipsPlain = "Now is the time for all ";
// The text is 24 bytes, three whole blocks, so zero fill plays no part and both expected
// ciphertexts are 24 bytes too.
const Bytes kFipsKey = fromHex("0123456789ABCDEF");
const Bytes kFipsIV = fromHex("1234567890ABCDEF");
const Bytes kFipsEcb = fromHex("3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
const Bytes kFipsCbc = fromHex("E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");

Bytes repeat(const Bytes& key, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Copies by the string's length rather than up to a NUL, so binary output of the openssl command
// can be compared as well as text.
Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// K, K||K and K||K||K are all single DES with K.
TEST(TDES, MatchesTheFips81Examples) {
  // Triple DES enciphers, deciphers and enciphers again. With equal parts the second step undoes
  // the first, which leaves one pass with K, so 8, 16 and 24 byte keys must give the same
  // ciphertext.
  for (int parts : {1, 2, 3}) {
    const Bytes key = repeat(kFipsKey, parts);
    Bytes out;
    ASSERT_TRUE(TDES::encryptECB(key, kFipsPlain, out)) << parts;
    EXPECT_EQ(out, kFipsEcb) << parts;
    ASSERT_TRUE(TDES::decryptECB(key, kFipsEcb, out));
    EXPECT_EQ(out, bytesOf(kFipsPlain));
    if (parts == 1) continue;  // CBC is triple DES only
    Bytes iv = kFipsIV;
    ASSERT_TRUE(TDES::encryptCBC(key, kFipsPlain, out, &iv));
    EXPECT_EQ(out, kFipsCbc) << parts;
    // The call above left its last ciphertext block in iv, while deciphering has to start from the
    // vector that enciphering started from.
    iv = kFipsIV;
    ASSERT_TRUE(TDES::decryptCBC(key, kFipsCbc, out, &iv));
    EXPECT_EQ(out, bytesOf(kFipsPlain));
  }
}

TEST(TDES, RejectsKeysOfOtherLengths) {
  const Bytes data(16, 0x42);
  // The lengths lie just beside the accepted 8, 16 and 24 as well as well away from them, with 0
  // for an empty key.
  for (size_t length : {0u, 7u, 10u, 15u, 17u, 23u, 25u, 32u}) {
    const Bytes key(length, 0x01);
    // The output starts out filled so that the check for emptiness shows the failed call cleared
    // it. Each call below needs it filled again for the same reason.
    Bytes out{1, 2, 3};
    std::string text = "kept?";
    EXPECT_FALSE(TDES::encryptECB(key, data, out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_FALSE(TDES::decryptECB(key, data, out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_FALSE(TDES::encryptCBC(key, data, out));
    EXPECT_TRUE(out.empty());
    out = {1};
    EXPECT_FALSE(TDES::decryptCBC(key, data, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(TDES::decryptECB(key, data, text));
  }
  // An 8-byte key is accepted by the ECB calls, so this refusal comes from the mode and not from
  // the length alone.
  Bytes out;
  EXPECT_FALSE(TDES::encryptCBC(kFipsKey, bytesOf(kFipsPlain), out)) << "single DES has no CBC here";
}

TEST(TDES, TwoKeyIsThreeKeyWithK3EqualK1) {
  const Bytes key2 = fromHex("0123456789ABCDEFFEDCBA9876543210");
  Bytes key3 = key2;
  key3.insert(key3.end(), key2.begin(), key2.begin() + 8);
  Bytes two, three;
  ASSERT_TRUE(TDES::encryptECB(key2, kFipsPlain, two));
  ASSERT_TRUE(TDES::encryptECB(key3, kFipsPlain, three));
  EXPECT_EQ(two, three);
  // The first half of key2 is the FIPS key. If the second half were ignored, both results would
  // equal the FIPS ciphertext and the comparison above would still pass.
  EXPECT_NE(two, kFipsEcb);
}

TEST(TDES, ShortLastBlockIsFilledWithZeros) {
  const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes twelve = fromHex("000102030405060708090A0B");
  Bytes filled = twelve;
  filled.resize(16, 0);

  Bytes out, expected;
  ASSERT_TRUE(TDES::encryptECB(key, twelve, out));
  ASSERT_TRUE(TDES::encryptECB(key, filled, expected));
  EXPECT_EQ(out, expected);

  // An empty vector is accepted as the chain and comes back 8 bytes long, holding the last
  // ciphertext block.
  Bytes iv;
  ASSERT_TRUE(TDES::encryptCBC(key, twelve, out, &iv));
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(iv, Bytes(out.end() - 8, out.end()));

  // Deciphering gives back as many bytes as the input had.
  ASSERT_TRUE(TDES::decryptECB(key, Bytes(expected.begin(), expected.begin() + 12), out));
  // Only the length is checked, because half of the second ciphertext block was cut off and its
  // plaintext cannot be recovered.
  EXPECT_EQ(out.size(), 12u);
}

TEST(TDES, InitialVectorIsFittedToEightBytes) {
  const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes data(16, 0x5A);
  // Each pair holds a vector as given and the 8 bytes it must act as: a short one gets zeros at
  // its end, a longer one counts only by its first 8 bytes.
  const std::pair<Bytes, Bytes> cases[] = {
      {fromHex("01020304"), fromHex("0102030400000000")},
      {fromHex("0102030405060708AABB"), fromHex("0102030405060708")},
      {Bytes(16, 0), Bytes(8, 0)},
  };
  for (const auto& [given, fitted] : cases) {
    Bytes iv = given, ivFitted = fitted, out, expected;
    ASSERT_TRUE(TDES::encryptCBC(key, data, out, &iv));
    ASSERT_TRUE(TDES::encryptCBC(key, data, expected, &ivFitted));
    EXPECT_EQ(out, expected);
  }
  // No initial vector: a zero chain.
  Bytes zero(8, 0), out, expected;
  ASSERT_TRUE(TDES::encryptCBC(key, data, out));
  ASSERT_TRUE(TDES::encryptCBC(key, data, expected, &zero));
  EXPECT_EQ(out, expected);
}

TEST(TDES, ConsecutiveCallsContinueOneChain) {
  const Bytes key = fromHex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
  Bytes data(48);
  // The cast wraps modulo 256, for example i = 37 gives 259 and is stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);

  Bytes whole, iv = kFipsIV;
  ASSERT_TRUE(TDES::encryptCBC(key, data, whole, &iv));
  EXPECT_EQ(iv, Bytes(whole.end() - 8, whole.end()));

  Bytes pieces, piece;
  iv = kFipsIV;
  // Pieces must be whole blocks: a shorter one would be filled with zeros and the joined result
  // would no longer match. The shared iv carries the chain from each call to the next.
  for (size_t at = 0; at < data.size(); at += 16) {
    ASSERT_TRUE(TDES::encryptCBC(key, Bytes(data.begin() + at, data.begin() + at + 16), piece, &iv));
    pieces.insert(pieces.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(pieces, whole);

  Bytes plain;
  iv = kFipsIV;
  // Deciphering goes in steps of 8 where enciphering took 16, so the chain may not depend on how
  // the data was divided.
  for (size_t at = 0; at < whole.size(); at += 8) {
    ASSERT_TRUE(TDES::decryptCBC(key, Bytes(whole.begin() + at, whole.begin() + at + 8), piece, &iv));
    EXPECT_EQ(iv, Bytes(whole.begin() + at, whole.begin() + at + 8)) << "the last ciphertext block";
    plain.insert(plain.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(plain, data);
}

TEST(TDES, TextFormsDropTheZeroFill) {
  const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
  Bytes cipher;
  ASSERT_TRUE(TDES::encryptECB(key, std::string("KEY"), cipher));
  ASSERT_EQ(cipher.size(), 8u);
  std::string text = "previous";
  ASSERT_TRUE(TDES::decryptECB(key, cipher, text));
  EXPECT_EQ(text, "KEY");

  // A block of real zeros cannot be told from fill, so the text form gives back an empty string.
  ASSERT_TRUE(TDES::encryptECB(key, Bytes(8, 0), cipher));
  ASSERT_TRUE(TDES::decryptECB(key, cipher, text));
  EXPECT_EQ(text, "");

  // Nine characters fill two blocks, and the seven zeros added must go again. Neither call is
  // given a vector, so both start from the zero chain.
  ASSERT_TRUE(TDES::encryptCBC(key, std::string("KEY STORE"), cipher));
  ASSERT_TRUE(TDES::decryptCBC(key, cipher, text));
  EXPECT_EQ(text, "KEY STORE");
}

TEST(TDES, PointerKeyFormsAppend) {
  const Bytes key = fromHex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
  // The byte already present must survive: 1 + 8 gives the 9 bytes expected, where the forms
  // taking a vector key replace the output.
  Bytes cipher{0xEE};
  ASSERT_TRUE(TDES::encryptECB(key.data(), std::string("KEY"), cipher));
  ASSERT_EQ(cipher.size(), 9u);
  EXPECT_EQ(cipher[0], 0xEE);
  Bytes expected;
  ASSERT_TRUE(TDES::encryptECB(key, std::string("KEY"), expected));
  EXPECT_EQ(Bytes(cipher.begin() + 1, cipher.end()), expected);

  std::string text = ">";
  ASSERT_TRUE(TDES::decryptECB(key.data(), expected, text));
  // This form keeps the zero fill: 1 + 3 + 5 bytes. The explicit 9 is needed because a string
  // built from the bare literal would end at its first NUL.
  EXPECT_EQ(text, std::string(">KEY\0\0\0\0\0", 9));
}

TEST(TDES, CmacMatchesTheNistExamples) {
  const auto& set = TestSupport::vectors().at("tdes_cmac");
  const Bytes message = fromHex(set.at("message_full").get<std::string>());
  for (const char* variant : {"three_key", "two_key", "single_des"}) {
    const Bytes key = fromHex(set.at(variant).at("key").get<std::string>());
    for (const auto& c : set.at(variant).at("cases")) {
      const size_t length = c.at("message_length");
      Bytes mac;
      ASSERT_TRUE(TDES::cmac(key, Bytes(message.begin(), message.begin() + static_cast<long>(length)), mac));
      EXPECT_EQ(mac, fromHex(c.at("mac").get<std::string>())) << variant << " " << length;
    }
  }
  Bytes mac{1};
  // On a bad key length cmac leaves the output as it was, unlike the ECB and CBC calls, which
  // empty it.
  EXPECT_FALSE(TDES::cmac(Bytes(10, 0), message, mac));
  EXPECT_EQ(mac, Bytes{1});
}

// Differential check against the openssl command on random data, keys and chains.
TEST(TDES, AgreesWithOpensslEnc) {
  struct Variant {
    size_t keyLength;
    bool cbc;
    const char* cipher;
  };
  // OpenSSL 3 keeps single DES in its legacy provider, and naming one provider stops the default
  // from loading by itself, so both are named.
  const Variant variants[] = {{8, false, "-des-ecb -provider legacy -provider default"},
                              {16, false, "-des-ede"},
                              {24, false, "-des-ede3"},
                              {16, true, "-des-ede-cbc"},
                              {24, true, "-des-ede3-cbc"}};
  // The fixed seed gives the same keys and data on each run, so a failure can be repeated.
  std::mt19937 generator(20240517);
  auto randomBytes = [&](size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(generator());
    return out;
  };
  TestSupport::TempDir dir;
  const auto in = (dir.path() / "in.bin").string();
  for (const auto& v : variants) {
    // All lengths are multiples of 8, since with -nopad openssl refuses a partial block.
    for (size_t length : {8u, 64u, 1000u}) {
      const Bytes key = randomBytes(v.keyLength), iv = randomBytes(8), data = randomBytes(length);
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before openssl reads it.
      std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
      std::string command = "openssl enc " + std::string(v.cipher) + " -nopad -K " + TestSupport::toHex(key) +
                            (v.cbc ? " -iv " + TestSupport::toHex(iv) : "") + " -in " + in;
      const std::string enciphered = TestSupport::runShell(command);
      // The random input itself is deciphered, not the ciphertext from above. Without padding any
      // whole blocks will do, so this direction is checked independently of enciphering.
      const std::string deciphered = TestSupport::runShell(command + " -d");

      Bytes out, chain = iv;
      ASSERT_TRUE(v.cbc ? TDES::encryptCBC(key, data, out, &chain) : TDES::encryptECB(key, data, out));
      EXPECT_EQ(out, bytesOf(enciphered)) << v.cipher << " " << length;
      chain = iv;
      ASSERT_TRUE(v.cbc ? TDES::decryptCBC(key, data, out, &chain) : TDES::decryptECB(key, data, out));
      EXPECT_EQ(out, bytesOf(deciphered)) << v.cipher << " " << length << " deciphering";
    }
  }
}

}  // namespace tdes_test
}  // namespace
