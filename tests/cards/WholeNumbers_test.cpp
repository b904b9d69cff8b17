// The whole numbers the card layouts' codecs take: a number of any kind read by its value, as
// the runtime's variant reads it, or decimal digits alone. Text is never read only as far as its
// digits go, blanks are no digits, and a number with a fraction is never cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "Korvel/Layouts/FieldCodec.h"
#include "core/Variant.h"

namespace {
namespace WholeNumbers_test {

using LinuxLib::Variant;

struct Case {
  const char* what;
  Variant value;
  std::optional<int64_t> whole;     // wholeValue from INT32_MIN to UINT32_MAX
  std::optional<uint64_t> number;   // unsignedValue of 32 bits
  std::optional<uint64_t> orHex;    // unsignedOrHex of 32 bits
};

const Case cases[] = {
    {"unsigned", Variant(100u), 100, 100u, 100u},
    {"signed", Variant(100), 100, 100u, 100u},
    {"whole double", Variant(100.0), 100, 100u, 100u},
    {"exponent as stored", Variant("1e+02", Variant::Double), 100, 100u, 100u},
    {"a million as stored", Variant("1e+06", Variant::Double), 1000000, 1000000u, 1000000u},
    {"1.2e6", Variant(1.2e6), 1200000, 1200000u, 1200000u},
    {"negative double", Variant(-100.0), -100, std::nullopt, std::nullopt},
    {"negative exponent as stored", Variant("-2.5e+02", Variant::Double), -250, std::nullopt, std::nullopt},
    {"digits", Variant("100"), 100, 100u, 100u},
    {"minus and digits", Variant("-100"), -100, std::nullopt, std::nullopt},
    {"highest", Variant(4294967295.0), 4294967295ll, 4294967295u, 4294967295u},
    {"beyond 32 bits", Variant(4294967296.0), std::nullopt, std::nullopt, std::nullopt},
    {"hexadecimal text", Variant("0x64"), std::nullopt, std::nullopt, 100u},
    // Digits are decimal in card data, a leading zero or not: no codec reads them as octal.
    {"a leading zero", Variant("0144"), 144, 144u, 144u},
    {"a leading zero and no octal digit", Variant("09"), 9, 9u, 9u},
    {"minus and a leading zero", Variant("-0100"), -100, std::nullopt, std::nullopt},
    // A number a hair from a whole one is not whole.
    {"a hair above a whole number", Variant(2.0000001), std::nullopt, std::nullopt, std::nullopt},
    {"a hair below a whole number", Variant(999.9999999), std::nullopt, std::nullopt, std::nullopt},
    // Refused by every codec: never cut, never read only as far as the digits go.
    {"text after the digits", Variant("12abc"), std::nullopt, std::nullopt, std::nullopt},
    {"a letter after a digit", Variant("1x"), std::nullopt, std::nullopt, std::nullopt},
    {"a blank before", Variant(" 12"), std::nullopt, std::nullopt, std::nullopt},
    {"a blank after", Variant("12 "), std::nullopt, std::nullopt, std::nullopt},
    {"an exponent in text", Variant("1e3"), std::nullopt, std::nullopt, std::nullopt},
    {"a fraction in text", Variant("100.0"), std::nullopt, std::nullopt, std::nullopt},
    {"a sign in text", Variant("+12"), std::nullopt, std::nullopt, std::nullopt},
    {"letters", Variant("abc"), std::nullopt, std::nullopt, std::nullopt},
    {"empty text", Variant(""), std::nullopt, std::nullopt, std::nullopt},
    {"null", Variant(), std::nullopt, std::nullopt, std::nullopt},
    {"flag", Variant(true), std::nullopt, std::nullopt, std::nullopt},
    {"fraction", Variant(100.5), std::nullopt, std::nullopt, std::nullopt},
    {"small fraction", Variant(-0.5), std::nullopt, std::nullopt, std::nullopt},
    {"beyond every field", Variant(1e30), std::nullopt, std::nullopt, std::nullopt},
    {"beyond 64 bits in text", Variant("99999999999999999999"), std::nullopt, std::nullopt, std::nullopt},
};

template <typename Read, typename Expected>
void expect(const char* codec, const Variant& value, Read read, const Expected& expected) {
  SCOPED_TRACE(codec);
  if (expected) {
    EXPECT_EQ(read(value), *expected);
  } else {
    EXPECT_THROW(read(value), std::invalid_argument) << "read as " << [&] {
      try {
        return std::to_string(read(value));
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }();
  }
}

TEST(WholeNumbers, CodecsReadANumberByItsValueAndTextOnlyWhole) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " '" + c.value.toString() + "'");
    expect(
        "wholeValue", c.value, [](const Variant& v) { return RFID::wholeValue(v, INT32_MIN, UINT32_MAX); },
        c.whole);
    expect(
        "unsignedValue", c.value, [](const Variant& v) { return RFID::unsignedValue(v, 32); }, c.number);
    expect(
        "unsignedOrHex", c.value, [](const Variant& v) { return RFID::unsignedOrHex(v, 32); }, c.orHex);
  }
}

TEST(WholeNumbers, RefusalsSayWhyAndQuoteOutsideTextShort) {
  const auto reason = [](const Variant& value) {
    try {
      RFID::wholeValue(value, -1000, 1000);
      return std::string("taken");
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(reason(Variant("12abc")), "not a whole number: '12abc'");
  EXPECT_EQ(reason(Variant(" 12")), "not a whole number: ' 12'");
  EXPECT_EQ(reason(Variant(100.5)), "not a whole number: '100.5'");
  EXPECT_EQ(reason(Variant(-2.5e3)), "-2500 outside -1000..1000");
  EXPECT_EQ(reason(Variant(1e30)), "1e+30 outside -1000..1000");
  EXPECT_EQ(reason(Variant(std::string(100000, '7') + "x")).size(),
            std::string("not a whole number: ''").size() + 64 + std::string("... (100001 bytes)").size());
  EXPECT_THROW(RFID::unsignedValue(Variant(-100.0), 8), std::invalid_argument);
  try {
    RFID::unsignedValue(Variant(-100.0), 8);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "negative number -100");
  }
}

// A flag is a boolean, or a number that is 0 or 1 in any form.
TEST(WholeNumbers, FlagsAreBooleansOrTheNumbersZeroAndOne) {
  for (const Variant& yes : {Variant(true), Variant(1), Variant(1u), Variant(1.0)})
    EXPECT_TRUE(RFID::flagValue(yes)) << yes.toString();
  for (const Variant& no : {Variant(false), Variant(0), Variant(0u), Variant(0.0), Variant(-0.0)})
    EXPECT_FALSE(RFID::flagValue(no)) << no.toString();
  for (const Variant& neither : {Variant(2), Variant(0.5), Variant("1"), Variant("true"), Variant()})
    EXPECT_THROW(RFID::flagValue(neither), std::invalid_argument) << neither.toString();
}

}  // namespace WholeNumbers_test
}  // namespace
