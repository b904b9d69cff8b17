#include "core/Variant.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// What each integer reader gives for a value, or how it refuses it: a number is read by its
// value whatever form its text has, and nothing is cut or read only as far as its digits go.
struct Reading {
  long long value = 0;
  char refused = 0;  // 'n' no whole number (std::invalid_argument), 'r' out of range, 0 read
};
constexpr Reading R = {0, 'r'};
constexpr Reading N = {0, 'n'};

template <typename Read>
void expectReading(const Reading& expected, Read read, const char* reader) {
  SCOPED_TRACE(reader);
  if (expected.refused == 'n')
    EXPECT_THROW(read(), std::invalid_argument);
  else if (expected.refused == 'r')
    EXPECT_THROW(read(), std::out_of_range);
  else
    EXPECT_EQ(static_cast<long long>(read()), expected.value);
}

template <typename Integer>
void expectWhole(const Variant& value, const Reading& expected) {
  const std::optional<Integer> whole = value.toWhole<Integer>();
  if (expected.refused || value.toString().empty())
    EXPECT_FALSE(whole.has_value()) << static_cast<long long>(whole.value_or(0));
  else
    EXPECT_EQ(whole, std::optional<Integer>(static_cast<Integer>(expected.value)));
}

TEST(Variant, IntegerReadersReadANumberByItsValueInEveryForm) {
  struct Case {
    const char* what;
    Variant value;
    Reading asInt, asUInt, asInt64, asUInt64;
  };
  const Case cases[] = {
      // Whole doubles, as hosts in many languages send whole numbers, and their exponent forms.
      {"100.0", Variant(100.0), {100}, {100}, {100}, {100}},
      {"-100.0", Variant(-100.0), {-100}, R, {-100}, R},
      {"-2.5e2", Variant(-2.5e2), {-250}, R, {-250}, R},
      {"-1e+02 as stored", Variant("-1e+02", Variant::Double), {-100}, R, {-100}, R},
      {"1e2 text", Variant("1e2"), {100}, {100}, {100}, {100}},
      {"1000.0 as 1e+03", Variant("1e+03", Variant::Double), {1000}, {1000}, {1000}, {1000}},
      {"a million", Variant(1000000.0), {1000000}, {1000000}, {1000000}, {1000000}},
      {"1234567.0", Variant(1234567.0), {1234567}, {1234567}, {1234567}, {1234567}},
      {"-2.5e6", Variant(-2.5e6), {-2500000}, R, {-2500000}, R},
      {"2^31 as a double", Variant(2147483648.0), R, {2147483648ll}, {2147483648ll}, {2147483648ll}},
      {"1e15", Variant(1e15), R, R, {1000000000000000ll}, {1000000000000000ll}},
      {"1e19", Variant(1e19), R, R, R, {0}},  // the 64-bit value is checked apart
      {"1e30", Variant(1e30), R, R, R, R},
      {"-1e30", Variant(-1e30), R, R, R, R},
      {"-0.0", Variant(-0.0), {0}, {0}, {0}, {0}},
      // Not whole: refused, never cut.
      {"100.5", Variant(100.5), N, N, N, N},
      {"-0.5", Variant(-0.5), N, N, N, N},
      {"1e-05", Variant(1e-5), N, N, N, N},
      // Integers: every base form, and each type's range.
      {"Int -1", Variant(-1), {-1}, R, {-1}, R},
      {"UInt 2^31", Variant(2147483648u), R, {2147483648ll}, {2147483648ll}, {2147483648ll}},
      {"Int 2^32", Variant(4294967296ll), R, R, {4294967296ll}, {4294967296ll}},
      {"Int64 lowest", Variant(-9223372036854775807ll - 1), R, R, {-9223372036854775807ll - 1}, R},
      {"2^64", Variant("18446744073709551616"), R, R, R, R},
      {"0x1f", Variant("0x1f"), {31}, {31}, {31}, {31}},
      {"017", Variant("017"), {15}, {15}, {15}, {15}},
      {"+12", Variant("+12"), {12}, {12}, {12}, {12}},
      // Text that is no number, whatever number it starts with.
      {"12abc", Variant("12abc"), N, N, N, N},
      {"blank before", Variant(" 12"), N, N, N, N},
      {"blank after", Variant("12 "), N, N, N, N},
      {"1x", Variant("1x"), N, N, N, N},
      {"abc", Variant("abc"), N, N, N, N},
      {"0X1F", Variant("0X1F"), N, N, N, N},
      {"08", Variant("08"), N, N, N, N},
      {"flag", Variant(true), N, N, N, N},
      {"nan", Variant("nan", Variant::Double), N, N, N, N},
      {"inf", Variant("inf", Variant::Double), R, R, R, R},
      // No number at all reads 0.
      {"null", Variant(), {0}, {0}, {0}, {0}},
      {"empty text", Variant(""), {0}, {0}, {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.value.toString() + ")");
    expectReading(
        c.asInt, [&] { return c.value.toInt(); }, "toInt");
    expectReading(
        c.asInt, [&] { return static_cast<int>(c.value); }, "int");
    // long and unsigned long are 64 bits wide here: they read what toInt64 and toUInt64 read.
    expectReading(
        c.asInt64, [&] { return static_cast<long>(c.value); }, "long");
    expectReading(
        c.asUInt, [&] { return c.value.toUInt(); }, "toUInt");
    expectReading(
        c.asInt64, [&] { return c.value.toInt64(); }, "toInt64");
    if (std::string(c.what) != "1e19") {
      expectReading(
          c.asUInt64, [&] { return c.value.toUInt64(); }, "toUInt64");
      expectReading(
          c.asUInt64, [&] { return static_cast<unsigned long>(c.value); }, "unsigned long");
    }
    expectWhole<int>(c.value, c.asInt);
    expectWhole<unsigned>(c.value, c.asUInt);
    expectWhole<long long>(c.value, c.asInt64);
  }
  EXPECT_EQ(Variant(1e19).toUInt64(), 10000000000000000000ull);
  EXPECT_EQ(Variant(1e19).toWhole<unsigned long long>(), 10000000000000000000ull);
  EXPECT_EQ(Variant(18446744073709551615ull).toUInt64(), 18446744073709551615ull);
  EXPECT_EQ(Variant("0x1f").toUInt64(), 31u);
  // The reason names the value.
  try {
    Variant(100.5).toInt();
    ADD_FAILURE() << "100.5 read";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not a whole number: '100.5'");
  }
}

TEST(Variant, SmallConversionsReadTheValueOrRefuseIt) {
  EXPECT_EQ(static_cast<unsigned char>(Variant(200.0)), 200);
  EXPECT_EQ(static_cast<char>(Variant("0x70")), 0x70);
  EXPECT_EQ(static_cast<unsigned short>(Variant("1e+04", Variant::Double)), 10000);
  EXPECT_EQ(static_cast<short>(Variant("-2")), -2);
  EXPECT_EQ(static_cast<short>(Variant(-2.5e2)), -250);
  const Variant v("70000");  // 0x11170: no low bits taken
  EXPECT_THROW(static_cast<void>(static_cast<unsigned char>(v)), std::out_of_range);
  EXPECT_THROW(static_cast<void>(static_cast<char>(v)), std::out_of_range);
  EXPECT_THROW(static_cast<void>(static_cast<unsigned short>(v)), std::out_of_range);
  EXPECT_THROW(static_cast<void>(static_cast<short>(v)), std::out_of_range);
  EXPECT_THROW(static_cast<void>(static_cast<unsigned char>(Variant(-1))), std::out_of_range);
  EXPECT_THROW(static_cast<void>(static_cast<short>(Variant(2.5))), std::invalid_argument);
}

TEST(Variant, DoublesAndFlags) {
  for (double value : {1234.5678, 1234567.5, 0.1, 1.0 / 3, 1e-300, 5e-324, 1.7976931348623157e308, -2.5,
                       100.0, -250.0, 1e6, 1e21})
    EXPECT_EQ(Variant(value).toDouble(), value) << Variant(value).toString();
  EXPECT_EQ(Variant(100.0).toString(), "100");
  EXPECT_EQ(Variant(-250.0).toString(), "-250");
  EXPECT_EQ(Variant(1e6).toString(), "1e+06");
  EXPECT_DOUBLE_EQ(static_cast<double>(Variant("2.5e3")), 2500.0);
  EXPECT_DOUBLE_EQ(Variant(7u).toDouble(), 7.0);
  EXPECT_DOUBLE_EQ(Variant().toDouble(), 0.0);
  for (const char* no : {"x", "2.5x", " 2.5"})
    EXPECT_THROW(Variant(no).toDouble(), std::invalid_argument) << no;
  for (const char* yes : {"yes", "Y", "on", "TRUE", "High", "1"}) EXPECT_TRUE(Variant(yes).toBool()) << yes;
  for (const char* no : {"0", "off", "", "false", "no", "2"})
    EXPECT_FALSE(static_cast<bool>(Variant(no))) << no;
  EXPECT_TRUE(Variant(true).toBool());
}

TEST(Variant, NumbersAreEqualByValueAndEverythingElseByTextAndType) {
  const struct {
    const char* what;
    Variant a, b;
    bool equal;
  } cases[] = {
      {"Int and Double", Variant(-250), Variant(-250.0), true},
      {"Int and UInt", Variant(5), Variant(5u), true},
      {"UInt and a stored exponent", Variant(100u), Variant("1e+02", Variant::Double), true},
      {"a million", Variant(1000000u), Variant(1e6), true},
      {"zero and minus zero", Variant(0), Variant(-0.0), true},
      {"same double", Variant(1.5), Variant(1.5), true},
      {"long", Variant(5), Variant(5l), true},
      {"different numbers", Variant(100), Variant(101.0), false},
      {"a fraction", Variant(0), Variant(0.1), false},
      {"signs", Variant(-5), Variant(5u), false},
      // A 64-bit integer against the double nearest to it: not the same number.
      {"2^53 + 1", Variant(9007199254740993ll), Variant(9007199254740992.0), false},
      {"2^64 - 1", Variant(18446744073709551615ull), Variant(18446744073709551616.0), false},
      {"beyond 64 bits", Variant("18446744073709551616", Variant::UInt), Variant(18446744073709551616.0),
       false},
      {"text is no number", Variant("5"), Variant(5), false},
      {"flag is no number", Variant(true), Variant(1), false},
      {"null is no number", Variant(), Variant(0), false},
      {"null", Variant(), Variant("", Variant::Null), true},
      {"null and empty text", Variant(), Variant(""), false},
      {"no number's text, itself", Variant("abc", Variant::Int), Variant("abc", Variant::Int), true},
      {"no number's text, a number", Variant("abc", Variant::Int), Variant(0), false},
      // A group's numbers by value too.
      {"maps", Variant(R"({"a":-250,"b":"x"})", Variant::Map),
       Variant(R"({"a":-250.0,"b":"x"})", Variant::Map), true},
      {"maps differing", Variant(R"({"a":-250})", Variant::Map), Variant(R"({"a":-251.0})", Variant::Map),
       false},
      {"map and its text", Variant(R"({"a":1})", Variant::Map), Variant(R"({"a":1.0})"), false},
      {"no map's text", Variant("{", Variant::Map), Variant("{}", Variant::Map), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
  }
  VariantMap read, back;
  read["usageLog/0/amount"] = -250;
  back["usageLog/0/amount"] = -250.0;
  EXPECT_EQ(read, back);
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
