// ctest-labels: crypto
#include "core/Base64.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

using LinuxLib::Base64;

namespace {
namespace base64_test {

struct Example {
  std::string plain;
  std::string encoded;
};

// RFC 4648, section 10.
const Example kRfc4648[] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};

// The string and the byte-vector forms must agree in both directions. "foob" is four bytes: three
// fill "Zm9v" and the one left over gives "Yg==".
TEST(Base64, EncodesAndDecodesTheRfcExamples) {
  for (const auto& [plain, encoded] : kRfc4648) {
    EXPECT_EQ(Base64::encode(plain), encoded) << plain;
    EXPECT_EQ(Base64::encodeV(std::vector<uint8_t>(plain.begin(), plain.end())), encoded) << plain;
    EXPECT_EQ(Base64::decode(encoded), plain) << encoded;
    EXPECT_EQ(Base64::decodeV(encoded), std::vector<uint8_t>(plain.begin(), plain.end())) << encoded;
  }
}

TEST(Base64, UsesTheLastTwoAlphabetCharacters) {
  // The bits 11111011 11111111 split into 62 ('+'), 63 ('/') and 1111, which is padded with two
  // zero bits to 60 ('8').
  EXPECT_EQ(Base64::encodeV({0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(Base64::decodeV("+/8="), (std::vector<uint8_t>{0xFB, 0xFF}));
}

TEST(Base64, DecodingSkipsWhiteSpaceAndPaddingAnywhere) {
  // Padding is optional as well: "YQ" carries 12 bits, enough for 'a', and the last four are
  // dropped. A lone "Y" has six bits, less than a byte, so the result is empty and not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"YW Jj", "abc"}, {"YWJj==", "abc"}, {"Y\tW\nJ\rj", "abc"}, {"=YW=Jj", "abc"}, {"YQ", "a"},
      {"Y", ""},        {"  ", ""},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(Base64::decode(text), plain) << text;
}

TEST(Base64, DecodingRejectsCharactersOutsideTheAlphabet) {
  for (const std::string& text : {std::string("YW-j"), std::string("YW_j"), std::string("YWJj."),
                                  std::string("YW\x80j"), std::string("YW\xC3\xA9")}) {
    try {
      Base64::decodeV(text);
      // Unlike FAIL(), this lets the loop go on to the remaining texts.
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Data contains characters not legal in a base64 encoded string.");
    }
  }
}

// Differential check against coreutils' base64 on every byte value and odd lengths.
TEST(Base64, AgreesWithTheBase64Tool) {
  TestSupport::TempDir dir;
  for (size_t length : {1u, 2u, 3u, 254u, 255u, 256u, 257u}) {
    std::vector<uint8_t> bytes(length);
    // 97 is odd, so the values modulo 256 repeat only after 256 steps: 13, 110, 207, 48 and so on.
    // Lengths 256 and 257 therefore hold every byte value.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 97 + 13);
    const auto path = dir.path() / "data.bin";
    // The unnamed stream closes at the end of this statement, so the data is on file before the
    // shell reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Without -w0 the tool would break its output into lines and the longer cases would not match.
    std::string expected = TestSupport::runShell("base64 -w0 " + path.string());
    EXPECT_EQ(Base64::encodeV(bytes), expected) << length;
    EXPECT_EQ(Base64::decodeV(expected), bytes) << length;
  }
}

}  // namespace base64_test
}  // namespace
