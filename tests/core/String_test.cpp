#include "core/String.h"
#include "core/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

using LinuxLib::String;
using Bytes = std::vector<unsigned char>;

TEST(StringFormat, FormatsShortAndLongResultsWhole) {
  EXPECT_EQ(String::format("%s-%03d", "ab", 7), "ab-007");
  const std::string longText(600, 'x');
  EXPECT_EQ(String::format("%s", longText.c_str()), longText);
  // Exactly at the internal buffer size: the terminator must not cut the last character.
  const std::string edge(512, 'y');
  EXPECT_EQ(String::format("%s", edge.c_str()), edge);
  EXPECT_EQ(String::format("%s", ""), "");
}

TEST(StringFormat, IntervalAndBytesPickTheFirstUnitAboveOne) {
  const struct {
    uint64_t seconds;
    const char* text;
  } intervals[] = {{0, "0 secs"},           {60, "60 secs"},        {61, "1.0 mins"},
                   {3600, "60.0 mins"},     {3601, "1.0 hours"},    {86401, "1.0 days"},
                   {2592001, "1.0 months"}, {5184000, "2.0 months"}};
  for (const auto& c : intervals) EXPECT_EQ(String::interval(c.seconds), c.text) << c.seconds;

  const struct {
    uint64_t count;
    const char* text;
  } sizes[] = {{500, "0.5 KB"}, {1000000, "1000.0 KB"}, {1500000, "1.5 MB"}, {2500000000ULL, "2.5 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(String::bytes(c.count), c.text) << c.count;
}

TEST(StringFormat, EscapeAndJoin) {
  EXPECT_EQ(String::escape("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
  EXPECT_EQ(String::escape("{\"k\":1}"), "{\\\"k\\\":1}");
  EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(String::join({"a"}, ","), "a");
  EXPECT_EQ(String::join({}, ","), "");
}

TEST(StringHex, ToHexIsUpperCaseTwoDigitsPerByte) {
  EXPECT_EQ(String::toHex(Bytes{0x00, 0xAB, 0xFF}), "00ABFF");
  EXPECT_EQ(String::toHex(Bytes{0x80, 0x0f}), "800F");
  EXPECT_EQ(String::toHex(Bytes{}), "");
  const unsigned char raw[] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(String::toHex(raw, 3), "DEADBE");
}

TEST(StringHex, FromHexAcceptsEitherCaseOnly) {
  EXPECT_EQ(String::fromHex("0a1B"), (Bytes{0x0A, 0x1B}));
  EXPECT_EQ(String::fromHex(""), Bytes{});
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(String::fromHex(String::toHex(all)), all);
}

TEST(StringHex, FromHexRejectsMalformedText) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {{"abc", "Odd length!"},
               {"0G", "Not a hex digit!"},
               {"0a 1bc", "Not a hex digit!"},
               {"0x1F", "Not a hex digit!"},
               {std::string("0\0", 2), "Not a hex digit!"},
               {"1-", "Not a hex digit!"}};
  for (const auto& c : cases) {
    try {
      String::fromHex(c.text);
      ADD_FAILURE() << "no exception for '" << c.text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(StringNumber, ToIntegerChoosesTheBase) {
  const struct {
    const char* text;
    int base;
    long long value;
  } cases[] = {{"0x1F", 0, 31},
               {"017", 0, 15},
               {"17", 0, 17},
               {"1F", 16, 31},
               {"0x1F", 16, 31},
               {"17", 8, 15},
               {"101", 2, 101},
               {"", 0, 0},
               {"-5", 0, -5},
               {"+5", 0, 5},
               {"-0x1f", 0, -31},
               {"0", 0, 0},
               {"ff", 16, 255},
               {"017", 10, 17},
               {"9000000000", 0, 9000000000LL},
               {"-9223372036854775808", 0, -9223372036854775807LL - 1}};
  for (const auto& c : cases)
    EXPECT_EQ(String::toInteger(c.text, c.base), c.value) << c.text << " base " << c.base;
}

// The whole text is one integer or none: nothing is read only as far as its digits go, and a
// number beyond the type is refused rather than cut.
TEST(StringNumber, ToIntegerRefusesTextThatIsNoIntegerAndNumbersBeyondIt) {
  const struct {
    const char* text;
    int base;
  } noInteger[] = {{"12abc", 0}, {" 12", 0}, {"12 ", 0}, {"  42", 10}, {"1x", 0},    {"abc", 10}, {"0X1F", 0},
                   {"08", 0},    {"0x", 0},  {"+", 0},   {"1e3", 0},   {"100.0", 0}, {"1g", 16},  {"18", 8}};
  for (const auto& c : noInteger)
    EXPECT_THROW(String::toInteger(c.text, c.base), std::invalid_argument) << c.text << " base " << c.base;
  for (const char* beyond : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"})
    EXPECT_THROW(String::toInteger(beyond), std::out_of_range) << beyond;
  EXPECT_EQ(String::toInteger("1e3", 16), 0x1E3);  // hexadecimal digits, no exponent
}

TEST(StringNumber, ToUnsignedReadsTheWhole64Bits) {
  EXPECT_EQ(String::toUnsigned("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(String::toUnsigned("0xFFFFFFFFFFFFFFFF"), 18446744073709551615ull);
  EXPECT_EQ(String::toUnsigned("4294967296"), 4294967296ull);
  EXPECT_EQ(String::toUnsigned("017"), 15u);
  EXPECT_EQ(String::toUnsigned("ff", 16), 255u);
  EXPECT_EQ(String::toUnsigned("-0"), 0u);
  EXPECT_THROW(String::toUnsigned("abc"), std::invalid_argument);
  EXPECT_THROW(String::toUnsigned("-1"), std::out_of_range);
  EXPECT_THROW(String::toUnsigned("18446744073709551616"), std::out_of_range);
}

// What a text spells: an integer, a decimal number (only in a decimal base), or nothing; and
// the whole value a number has, whatever its form.
TEST(StringNumber, ReadNumberTellsTheFormAndWholeValuesReadTheSameInEveryForm) {
  using Kind = String::Number::Kind;
  const struct {
    const char* text;
    Kind kind;
    long long whole;  // when the number is whole
  } cases[] = {
      {"100", Kind::Integer, 100},     {"100.0", Kind::Decimal, 100},     {"1e2", Kind::Decimal, 100},
      {"1E2", Kind::Decimal, 100},     {"1e+02", Kind::Decimal, 100},     {"-1e+02", Kind::Decimal, -100},
      {"-2.5e2", Kind::Decimal, -250}, {"1e+06", Kind::Decimal, 1000000}, {".5e1", Kind::Decimal, 5},
      {"5.", Kind::Decimal, 5},        {"0x64", Kind::Integer, 100},      {"0144", Kind::Integer, 100},
      {"+100", Kind::Integer, 100},    {"-0", Kind::Integer, 0},          {"1.5e300", Kind::Decimal, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const String::Number number = String::readNumber(c.text);
    EXPECT_EQ(number.kind, c.kind);
    if (std::string(c.text) != "1.5e300") {
      EXPECT_EQ(String::wholeSigned(number, c.text), c.whole);
    }
  }
  for (const char* none :
       {"", "12abc", " 12", "12 ", "1x", "e5", "1e", "1e+", ".", "1.2.3", "--1", "1e2.5", "0x1p3"})
    EXPECT_EQ(String::readNumber(none).kind, String::Number::None) << none;
  EXPECT_EQ(String::readNumber("1e2", 16).kind, String::Number::Integer);
  EXPECT_EQ(String::readNumber("1.5", 16).kind, String::Number::None);
  EXPECT_EQ(String::readNumber("99999999999999999999").beyond64Bits, true);
  // Not whole, beyond the type, no number at all: each its own refusal.
  for (const char* fraction : {"2.5", "-0.5", "1e-5", "nan"})
    EXPECT_THROW(String::wholeSigned(String::readNumber(fraction), fraction), std::invalid_argument)
        << fraction;
  for (const char* beyond : {"1.5e300", "1e19", "inf", "-inf", "1e400"})
    EXPECT_THROW(String::wholeSigned(String::readNumber(beyond), beyond), std::out_of_range) << beyond;
  EXPECT_THROW(String::wholeUnsigned(String::readNumber("-1e2"), "-1e2"), std::out_of_range);
  EXPECT_EQ(String::wholeUnsigned(String::readNumber("1e19"), "1e19"), 10000000000000000000ull);
  EXPECT_THROW(String::wholeSigned(String::readNumber("12abc"), "12abc"), std::invalid_argument);
}

TEST(StringNumber, FromIntegerPadsAndUsesLowerCaseHex) {
  EXPECT_EQ(String::fromInteger(255, 16, 6, '0'), "0000ff");
  EXPECT_EQ(String::fromInteger(7, 10, 1, '0'), "7");
  EXPECT_EQ(String::fromInteger(7), "7");
  EXPECT_EQ(String::fromInteger(-12, 10, 4, ' '), " -12");
  EXPECT_EQ(String::fromInteger(0xA9C002, 16, 4, '0'), "a9c002");  // never cut
  EXPECT_EQ(String::fromInteger(42, 2, 1, '0'), "42");             // other bases are decimal
}

TEST(StringNumber, DoublesAndNumericText) {
  EXPECT_DOUBLE_EQ(String::toDouble("2.5"), 2.5);
  EXPECT_DOUBLE_EQ(String::toDouble("-2.5e2"), -250.0);
  EXPECT_DOUBLE_EQ(String::toDouble("+7"), 7.0);
  EXPECT_DOUBLE_EQ(String::toDouble(""), 0.0);
  for (const char* no : {"2.5x", "x", " 1", "1 ", "0x1f"})
    EXPECT_THROW(String::toDouble(no), std::invalid_argument) << no;
  // Digits beyond every double are out of range, never 0.
  EXPECT_THROW(String::toDouble("1" + std::string(400, '0')), std::out_of_range);
  EXPECT_THROW(LinuxLib::Variant("1" + std::string(400, '0')).toDouble(), std::out_of_range);
  EXPECT_THROW(String::toDouble("1e400"), std::out_of_range);
  EXPECT_TRUE(std::isinf(String::toDouble("-inf")));
  EXPECT_EQ(String::fromDouble(3.14159265), "3.14159");
  EXPECT_EQ(String::fromDouble(1e7), "1e+07");
  EXPECT_EQ(String::fromDouble(1234567.5), "1.23457e+06");
  // Every double reads back the same; one that fromDouble shows exactly keeps that text (100,
  // not 1e+02), and from a million on a whole number has an exponent.
  for (const char* plain : {"0",
                            "-0",
                            "0.5",
                            "0.1",
                            "0.0001",
                            "1e-05",
                            "1e+07",
                            "1e+20",
                            "1234567.5",
                            "3.14159265",
                            "100",
                            "-100",
                            "-250",
                            "123456",
                            "1e+06",
                            "1234567",
                            "1e+15",
                            "0.30000000000000004",
                            "1.7976931348623157e+308",
                            "5e-324",
                            "-2.2250738585072014e-308"}) {
    const double value = std::strtod(plain, nullptr);
    EXPECT_EQ(String::fromDoubleExact(value), plain);
    EXPECT_EQ(std::signbit(String::toDouble(plain)), std::signbit(value)) << plain;
    EXPECT_EQ(String::toDouble(plain), value) << plain;
  }
  for (const char* yes : {"0", "+12", "-7", "123"}) EXPECT_TRUE(String::isNumeric(yes)) << yes;
  for (const char* no : {"", "+", " 1", "1 ", "12a", "0x1", "a1"}) EXPECT_FALSE(String::isNumeric(no)) << no;
}

TEST(StringNumber, Booleans) {
  for (const char* yes : {"YES", "High", "1", "on", "TRUE", "y", "yikes"})
    EXPECT_TRUE(String::toBool(yes)) << yes;
  for (const char* no : {"0", "off", "", "false", "no", "2", "true "}) EXPECT_FALSE(String::toBool(no)) << no;
  EXPECT_EQ(String::fromBool(true), "true");
  EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringEdit, CaseFolding) {
  std::string text = "AbC-\xE9";
  EXPECT_EQ(String::toUpper(std::as_const(text)), "ABC-\xE9");
  EXPECT_EQ(text, "AbC-\xE9");
  EXPECT_EQ(String::toLower(text), "abc-\xE9");
  EXPECT_EQ(text, "abc-\xE9");  // the reference form works in place
}

TEST(StringEdit, TrimRemovesWhiteSpaceAndNulBytes) {
  std::string padded("AB\0\0\0", 5);
  EXPECT_EQ(String::rtrim(padded), "AB");
  EXPECT_EQ(String::trim(std::string("  x \t")), "x");
  std::string both(" \0 y\0z \n", 8);
  EXPECT_EQ(String::ltrim(both), std::string("y\0z \n", 5));
  EXPECT_EQ(String::trim(both), std::string("y\0z", 3));
  std::string blank(" \t\0", 3);
  EXPECT_EQ(String::trim(blank), "");
}

TEST(StringEdit, LinesCommentsReplaceErase) {
  std::string line = "OK\r\n";
  EXPECT_EQ(String::removeTrailingNewLineChar(line), "OK");
  std::string inner = "a\nb\rc";
  EXPECT_EQ(String::removeTrailingNewLineChar(inner), "abc");
  std::string config = "a=1 # note";
  EXPECT_EQ(String::removeComments(config, "#;"), "a=1 ");
  std::string plain = "a=1";
  EXPECT_EQ(String::removeComments(plain, "#"), "a=1");
  EXPECT_EQ(String::replace("a.b.c", ".", "::"), "a::b.c");
  EXPECT_EQ(String::replace("abc", "x", "y"), "abc");
  EXPECT_EQ(String::erase("a-b-c", '-'), "abc");
  EXPECT_TRUE(String::compare("Key", "kEY", true));
  EXPECT_FALSE(String::compare("Key", "kEY", false));
  EXPECT_FALSE(String::compare("Key", "Keys", true));
}

TEST(StringEdit, Extract) {
  EXPECT_EQ(String::extract("name=[value] rest", "[", "]"), "value");
  EXPECT_EQ(String::extract("a<b>c<d>", "<", ">", 4), "d");
  EXPECT_EQ(String::extract("open[tail", "[", "]"), "tail");
  EXPECT_EQ(String::extract("none", "[", "]"), "");
  EXPECT_EQ(String::extract("end[", "[", "]"), "");
}

TEST(StringTokens, EmptyPiecesAreDropped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(String::tokenizeV(",a,,b,", ","), (V{"a", "b"}));
  EXPECT_EQ(String::tokenizeV("abc", ","), (V{"abc"}));
  EXPECT_EQ(String::tokenizeV("", ","), V{});
  EXPECT_EQ(String::tokenizeV(",,,", ","), V{});
  EXPECT_EQ(String::split("a b;c", " ;"), (V{"a", "b", "c"}));
  EXPECT_EQ(String::tokenize("/rfid//cardTypes/", "/"), (std::list<std::string>{"rfid", "cardTypes"}));
}
