#include "core/Variant.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/VariantMap.h"

using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {
namespace variant_test {

struct Made {
  const char* what;
  Variant value;
  std::string text;
  Variant::Type type;
};

void expectMade(const Made& made) {
  SCOPED_TRACE(made.what);
  EXPECT_EQ(made.value.toString(), made.text);
  EXPECT_EQ(made.value.type(), made.type);
}

Variant assigned(const std::function<void(Variant&)>& assign) {
  Variant v("previous");
  assign(v);
  return v;
}

TEST(Variant, ConstructionSetsTextAndType) {
  const Made cases[] = {
      {"default", Variant(), "", Variant::Null},
      {"text", Variant("abc"), "abc", Variant::String},
      {"std::string", Variant(std::string("x y")), "x y", Variant::String},
      {"text with a type", Variant("12", Variant::Double), "12", Variant::Double},
      {"char is unsigned", Variant(static_cast<char>(-56)), "200", Variant::UInt},
      {"unsigned char", Variant(static_cast<unsigned char>(200)), "200", Variant::UInt},
      {"unsigned short", Variant(static_cast<unsigned short>(65535)), "65535", Variant::UInt},
      {"unsigned int", Variant(7u), "7", Variant::UInt},
      {"unsigned long", Variant(18446744073709551615ul), "18446744073709551615", Variant::UInt},
      {"short", Variant(static_cast<short>(-5)), "-5", Variant::Int},
      {"int", Variant(-7), "-7", Variant::Int},
      {"long", Variant(-9000000000l), "-9000000000", Variant::Int},
      {"long long", Variant(-9223372036854775807ll - 1), "-9223372036854775808", Variant::Int},
      {"unsigned long long", Variant(18446744073709551615ull), "18446744073709551615", Variant::UInt},
      {"double, every digit", Variant(1234.5678), "1234.5678", Variant::Double},
      {"double, seven digits", Variant(1234567.5), "1234567.5", Variant::Double},
      {"double pi", Variant(3.14159265), "3.14159265", Variant::Double},
      {"double tenth", Variant(0.1), "0.1", Variant::Double},
      {"double exponent", Variant(1e20), "1e+20", Variant::Double},
      {"double 1e7", Variant(1e7), "1e+07", Variant::Double},
      {"double small", Variant(0.0001), "0.0001", Variant::Double},
      {"bool", Variant(true), "true", Variant::Bool},
      {"bool false", Variant(false), "false", Variant::Bool},
  };
  for (const auto& made : cases) expectMade(made);
}

TEST(Variant, AssignmentOfSmallUnsignedTypesGivesInt) {
  const Made cases[] = {
      {"char", assigned([](Variant& v) { v = static_cast<char>(-56); }), "200", Variant::Int},
      {"unsigned char", assigned([](Variant& v) { v = static_cast<unsigned char>(200); }), "200",
       Variant::Int},
      {"short", assigned([](Variant& v) { v = static_cast<short>(-3); }), "-3", Variant::Int},
      {"unsigned short", assigned([](Variant& v) { v = static_cast<unsigned short>(9); }), "9", Variant::Int},
      {"int", assigned([](Variant& v) { v = -1; }), "-1", Variant::Int},
      {"long", assigned([](Variant& v) { v = 5000000000l; }), "5000000000", Variant::Int},
      {"unsigned int", assigned([](Variant& v) { v = 4000000000u; }), "4000000000", Variant::UInt},
      {"unsigned long", assigned([](Variant& v) { v = 1ul; }), "1", Variant::UInt},
      {"double", assigned([](Variant& v) { v = 0.5; }), "0.5", Variant::Double},
      {"bool", assigned([](Variant& v) { v = true; }), "true", Variant::Bool},
      {"text", assigned([](Variant& v) { v = "t"; }), "t", Variant::String},
      {"std::string", assigned([](Variant& v) { v = std::string("s"); }), "s", Variant::String},
      {"variant", assigned([](Variant& v) { v = Variant(3u); }), "3", Variant::UInt},
  };
  for (const auto& made : cases) expectMade(made);
}

TEST(Variant, ReadersConvertTheTextWhateverTheType) {
  struct Case {
    std::string text;
    int asInt;
    unsigned asUInt;
  };
  const Case cases[] = {
      {"0x1f", 31, 31},     {"017", 15, 15},      {"abc", 0, 0},
      {"17", 17, 17},       {"12abc", 12, 12},    {"-1", -1, 4294967295u},
      {"4294967296", 0, 0}, {"4294967297", 1, 1}, {"2147483648", -2147483648, 2147483648u},
      {"", 0, 0},           {"0X1F", 0, 0},       {" 42", 42, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Variant v(c.text);
    EXPECT_EQ(v.toInt(), c.asInt);
    EXPECT_EQ(v.toUInt(), c.asUInt);
    EXPECT_EQ(static_cast<int>(v), c.asInt);
    EXPECT_EQ(static_cast<long>(v), c.asInt);
    EXPECT_EQ(static_cast<unsigned long>(v), c.asUInt);
  }
}

TEST(Variant, WholeReadersKeep64Bits) {
  EXPECT_EQ(Variant(4294967296ll).toInt64(), 4294967296ll);
  EXPECT_EQ(Variant(-2147483649ll).toInt64(), -2147483649ll);
  EXPECT_EQ(Variant("-9223372036854775808").toInt64(), -9223372036854775807ll - 1);
  EXPECT_EQ(Variant(18446744073709551615ull).toUInt64(), 18446744073709551615ull);
  EXPECT_EQ(Variant("0x1f").toUInt64(), 31u);
  EXPECT_EQ(Variant("abc").toInt64(), 0);
}

TEST(Variant, SmallConversionsKeepTheLowBits) {
  const Variant v("70000");  // 0x11170
  EXPECT_EQ(static_cast<unsigned char>(v), 0x70);
  EXPECT_EQ(static_cast<char>(v), 0x70);
  EXPECT_EQ(static_cast<unsigned short>(v), 0x1170);
  EXPECT_EQ(static_cast<short>(v), 0x1170);
  EXPECT_EQ(static_cast<short>(Variant("-2")), -2);
}

TEST(Variant, DoublesAndFlags) {
  for (double value : {1234.5678, 1234567.5, 0.1, 1.0 / 3, 1e-300, 5e-324, 1.7976931348623157e308, -2.5})
    EXPECT_EQ(Variant(value).toDouble(), value) << Variant(value).toString();
  EXPECT_DOUBLE_EQ(static_cast<double>(Variant("2.5e3")), 2500.0);
  EXPECT_DOUBLE_EQ(Variant("x").toDouble(), 0.0);
  for (const char* yes : {"yes", "Y", "on", "TRUE", "High", "1"}) EXPECT_TRUE(Variant(yes).toBool()) << yes;
  for (const char* no : {"0", "off", "", "false", "no", "2"})
    EXPECT_FALSE(static_cast<bool>(Variant(no))) << no;
  EXPECT_TRUE(Variant(true).toBool());
}

TEST(Variant, EqualityNeedsTextAndType) {
  EXPECT_NE(Variant("12"), Variant(12));
  EXPECT_NE(Variant(5), Variant(5u));
  EXPECT_EQ(Variant(5), Variant(5l));
  EXPECT_EQ(Variant(), Variant("", Variant::Null));
  EXPECT_NE(Variant(), Variant(""));
}

TEST(Variant, OnlyMapValuesHoldMaps) {
  EXPECT_TRUE(Variant(R"({"a":1})").toMap().empty());
  VariantMap map;
  map["card/id"] = 7;
  map["name"] = "x";
  const Variant value(map);
  EXPECT_EQ(value.type(), Variant::Map);
  EXPECT_EQ(value.toString(), R"({"card":{"id":7},"name":"x"})");
  const VariantMap back = value.toMap();
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back["card/id"], Variant(7u));  // JSON keeps no sign type: non-negative reads as unsigned
  EXPECT_EQ(back["name"], Variant("x"));

  Variant empty;
  empty = VariantMap();
  EXPECT_EQ(empty.type(), Variant::Map);
  EXPECT_TRUE(empty.toMap().empty());
}

TEST(Variant, BadInputRaisesClearErrors) {
  EXPECT_THROW(Variant(static_cast<const char*>(nullptr)), std::logic_error);
  EXPECT_THROW(Variant("{\"a\":", Variant::Map).toMap(), nlohmann::json::parse_error);
  EXPECT_THROW(Variant(std::string(1000, '[') + std::string(1000, ']'), Variant::Map).toMap(),
               std::invalid_argument);
}

}  // namespace variant_test
}  // namespace
