/*
 * Checks reading JSON numbers into integer types of limited size, where a plain conversion would
 * wrap or drop a fraction without notice. integerOf throws and names the member, while
 * wholeNumberOf gives an empty optional. Both accept a whole number in any notation, so 1e2 and
 * 100.0 count as integers, but they treat booleans differently.
 */
#include "core/JsonNumber.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace JsonNumber_test {

using LinuxLib::integerOf;
using LinuxLib::wholeNumberOf;
using nlohmann::json;

// The text of a JSON value and whether an int, an unsigned and a 64-bit integer take it.
struct Case {
  const char* text;
  bool asInt, asUnsigned, asInt64;
};

TEST(JsonNumber, NumbersTheTypeCannotHoldAreRefusedAndWholeOnesReadInEveryForm) {
  // The rows sit on each side of the limits of the three types. 9223372036854775807 is parsed as
  // an exact integer and fits 64 bits, but the same digits written with an exponent become a
  // double, which rounds up to 2^63, one too many.
  const Case cases[] = {
      {"0", true, true, true},
      {"-1", true, false, true},
      {"2147483647", true, true, true},
      {"2147483648", false, true, true},
      {"-2147483648", true, false, true},
      {"-2147483649", false, false, true},
      {"4294967295", false, true, true},
      {"4294967296", false, false, true},
      {"9223372036854775807", false, false, true},
      {"9223372036854775808", false, false, false},
      {"18446744073709551615", false, false, false},
      {"1e300", false, false, false},
      {"-1e300", false, false, false},
      {"9.223372036854775807e18", false, false, false},  // 2^63 as a double
      // A whole number in any form is that number; one with a fraction is no integer at all.
      {"100.0", true, true, true},
      {"1e2", true, true, true},
      {"-2.5e2", true, false, true},
      {"1e6", true, true, true},
      {"4294967295.0", false, true, true},
      {"-1.5", false, false, false},
      {"-0.5", false, false, false},
      {"2.9", false, false, false},
      {"100.5", false, false, false},
      {"true", true, true, true},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    SCOPED_TRACE(c.text);
    // A boolean is compared with 1.0 because get<double>() throws a type error for it. For the
    // other rows a double holds each int exactly, so the comparison loses nothing.
    if (c.asInt)
      EXPECT_EQ(integerOf<int>(value, "n"), value.is_boolean() ? 1.0 : value.get<double>());
    else
      EXPECT_THROW(integerOf<int>(value, "n"), json::out_of_range);
    if (c.asUnsigned)
      EXPECT_NO_THROW(integerOf<unsigned>(value, "n"));
    else
      EXPECT_THROW(integerOf<unsigned>(value, "n"), json::out_of_range);
    if (c.asInt64)
      EXPECT_NO_THROW(integerOf<int64_t>(value, "n"));
    else
      EXPECT_THROW(integerOf<int64_t>(value, "n"), json::out_of_range);
  }
}

// The text keeps the library's prefix and error number but names the member. The value is shown as
// the library prints it, so 1e300 appears as 1e+300. A string or null is a type_error, not
// out_of_range, even when the string holds digits.
TEST(JsonNumber, TheRefusalNamesTheMemberAndOtherTypesKeepTheLibrarysError) {
  try {
    integerOf<int>(json::parse("1e300"), "slot");
    FAIL();
  } catch (const json::out_of_range& e) {
    EXPECT_STREQ(e.what(), "[json.exception.out_of_range.406] number out of range for \"slot\": 1e+300");
  }
  try {
    integerOf<int>(json::parse("2.9"), "slot");
    FAIL();
  } catch (const json::out_of_range& e) {
    EXPECT_STREQ(e.what(), "[json.exception.out_of_range.406] number not whole for \"slot\": 2.9");
  }
  EXPECT_EQ(integerOf<uint8_t>(json(255), "b"), 255);
  EXPECT_EQ(integerOf<uint16_t>(json::parse("8883.0"), "port"), 8883);
  EXPECT_EQ(integerOf<int>(json::parse("-1e+02"), "amount"), -100);
  EXPECT_THROW(integerOf<uint8_t>(json(256), "b"), json::out_of_range);
  EXPECT_THROW(integerOf<int>(json("5"), "n"), json::type_error);
  EXPECT_THROW(integerOf<int>(json(nullptr), "n"), json::type_error);
}

TEST(JsonNumber, WholeNumberOfTakesWholeNumbersOnly) {
  EXPECT_EQ(wholeNumberOf<uint16_t>(json::parse("8883")), 8883);
  EXPECT_EQ(wholeNumberOf<uint16_t>(json::parse("8883.0")), 8883);
  EXPECT_EQ(wholeNumberOf<uint16_t>(json::parse("1e3")), 1000);
  EXPECT_EQ(wholeNumberOf<int>(json::parse("-2.5e2")), -250);
  // Each of these gives an empty result instead of an exception, whether the value has a fraction,
  // is out of range or has the wrong type. true is refused here, although integerOf accepts it.
  for (const char* not_ : {"8883.5", "65536", "-1", "1e30", "true", "\"80\"", "null"})
    EXPECT_FALSE(wholeNumberOf<uint16_t>(json::parse(not_)).has_value()) << not_;
}

}  // namespace JsonNumber_test
}  // namespace
