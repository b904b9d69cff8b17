#include "core/JsonNumber.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace JsonNumber_test {

using LinuxLib::integerOf;
using nlohmann::json;

// The text of a JSON value and whether an int, an unsigned and a 64-bit integer take it.
struct Case {
  const char* text;
  bool asInt, asUnsigned, asInt64;
};

TEST(JsonNumber, NumbersTheTypeCannotHoldAreRefused) {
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
      {"-1.5", true, false, true},
      {"-0.5", true, true, true},
      {"2.9", true, true, true},
      {"true", true, true, true},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.text);
    SCOPED_TRACE(c.text);
    if (c.asInt)
      EXPECT_EQ(integerOf<int>(value, "n"), value.get<int>());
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

TEST(JsonNumber, TheRefusalNamesTheMemberAndOtherTypesKeepTheLibrarysError) {
  try {
    integerOf<int>(json::parse("1e300"), "slot");
    FAIL();
  } catch (const json::out_of_range& e) {
    EXPECT_STREQ(e.what(), "[json.exception.out_of_range.406] number out of range for \"slot\": 1e+300");
  }
  EXPECT_EQ(integerOf<uint8_t>(json(255), "b"), 255);
  EXPECT_THROW(integerOf<uint8_t>(json(256), "b"), json::out_of_range);
  EXPECT_THROW(integerOf<int>(json("5"), "n"), json::type_error);
  EXPECT_THROW(integerOf<int>(json(nullptr), "n"), json::type_error);
}

}  // namespace JsonNumber_test
}  // namespace
