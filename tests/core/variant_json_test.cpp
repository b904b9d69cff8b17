// Generated and hostile documents through the variant map's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "core/SettingStore.h"
#include "core/Variant.h"
#include "core/VariantJson.h"
#include "core/VariantMap.h"
#include "tests/support/TestSupport.h"

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using nlohmann::json;

namespace {
namespace variant_json_test {

// Random documents in the shapes the map keeps exactly: member names that are not
// numbers, 64-bit integers, any finite double, no empty objects (they leave no entry) and
// no strings that hold a JSON object (they become one).
class DocumentGenerator {
 public:
  explicit DocumentGenerator(unsigned seed) : m_random(seed) {}

  json document() { return pick(2) ? object(0) : array(0); }

 private:
  json value(int depth) {
    switch (pick(depth < 4 ? 9 : 7)) {
      case 0:
        return text();
      case 1:
        return static_cast<std::int64_t>(bits() | (std::uint64_t{1} << 63)) >> pick(64);
      case 2:
        return bits() >> pick(64);
      case 3: {
        double number = 0;
        do {
          const std::uint64_t pattern = bits();
          std::memcpy(&number, &pattern, sizeof number);
        } while (!std::isfinite(number));
        return number;
      }
      case 4:
        return pick(2) == 1;
      case 5:
        return nullptr;
      case 6:
        return "{x" + text().get<std::string>();
      case 7:
        return object(depth + 1);
      default:
        return array(depth + 1);
    }
  }

  json object(int depth) {
    json object = json::object();
    for (unsigned n = 1 + pick(4); n > 0; --n) object[name()] = value(depth);
    return object;
  }

  json array(int depth) {
    json array = json::array();
    for (unsigned n = pick(5); n > 0; --n) array.push_back(value(depth));
    return array;
  }

  std::string name() {
    std::string name;
    for (unsigned n = 1 + pick(6); n > 0; --n) name += static_cast<char>('a' + pick(26));
    return name;
  }

  json text() {
    static const char* const pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t",
                                         "é", "€", "😀", "0",  "{",  "}", ""};
    std::string text;
    for (unsigned n = pick(8); n > 0; --n) text += pieces[pick(15)];
    return text;
  }

  unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(m_random); }
  std::uint64_t bits() { return std::uniform_int_distribution<std::uint64_t>()(m_random); }

  std::mt19937 m_random;
};

json nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return json::parse(text);
}

TEST(VariantMapRoundTrip, GeneratedDocumentsComeBackExactly) {
  TestSupport::TempDir dir;
  const auto lines = dir.path() / "documents.jsonl";
  std::ofstream out(lines);
  DocumentGenerator generate(20261214);
  for (int i = 0; i < 300; ++i) {
    const json document = generate.document();
    const VariantMap map = VariantMap().fromJson(document);
    const json back = map.toJson();
    ASSERT_EQ(back, document) << document.dump();
    EXPECT_EQ(VariantMap().fromJson(back), map);
    out << back.dump() << "\n" << Variant(map).toString() << "\n";
  }
  out.close();
  const std::string command =
      TestSupport::systemPython() + " -m json.tool --json-lines " + lines.string() + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(VariantMapRoundTrip, OutputIsValidForAnIndependentParser) {
  TestSupport::TempDir dir;
  VariantMap map;
  map["text"] = "quote \" backslash \\ tab \t newline \n bell \x07 é";
  map["numbers/0"] = -2147483647 - 1;
  map["numbers/1"] = 4294967295u;
  map["numbers/2"] = 1e-300;
  map["numbers/3"] = 0.1;
  map["flags/on"] = true;
  map["nothing"] = Variant();
  const auto file = dir.path() / "map.json";
  std::ofstream(file) << map.toJson().dump();
  const auto checked = dir.path() / "checked.json";
  const std::string command =
      TestSupport::systemPython() +
      " -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "json.dump([d['text'], d['numbers'], d['flags'], d['nothing']], open(sys.argv[2],'w'))\" " +
      file.string() + " " + checked.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(checked);
  const json seen = json::parse(in);
  EXPECT_EQ(seen[0], "quote \" backslash \\ tab \t newline \n bell \x07 é");
  EXPECT_EQ(seen[1], json::parse("[-2147483648, 4294967295, 1e-300, 0.1]"));
  EXPECT_EQ(seen[2], json::parse(R"({"on": true})"));
  EXPECT_TRUE(seen[3].is_null());
}

TEST(VariantMapHostile, DeepNestingIsRefused) {
  for (bool objects : {false, true}) {
    EXPECT_NO_THROW(VariantMap().fromJson(nested(256, objects)));
    EXPECT_THROW(VariantMap().fromJson(nested(257, objects)), std::invalid_argument);
    EXPECT_THROW(VariantMap().fromJson(nested(100000, objects)), std::invalid_argument);
  }
  VariantMap deep;
  std::string key = "k";
  for (int i = 0; i < 300; ++i) key += "/k";
  deep[key] = 1;
  EXPECT_THROW(deep.toJson(), std::invalid_argument);
  // A deeply nested text in a string stays a string instead of being expanded.
  VariantMap text;
  text["s"] = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(text.toJson()["s"].is_string());
}

TEST(VariantMapHostile, HugeAndNegativeIndexesGiveClearErrors) {
  for (const char* payload :
       {R"({"a":{"100000000":1}})", R"({"a":{"-1":1}})", R"({"4000000000":true})", R"({"a":[{"-5":1}]})"}) {
    SCOPED_TRACE(payload);
    const VariantMap map = VariantMap().fromJson(json::parse(payload));
    EXPECT_THROW(map.toJson(), std::out_of_range);
    EXPECT_THROW(Variant{map}, std::out_of_range);
  }
  // Each index alone is allowed, but the padding of all of them together is not.
  json many = json::object();
  for (int i = 0; i < 40; ++i) many["m" + std::to_string(i)]["60000"] = i;
  EXPECT_THROW(VariantMap().fromJson(many).toJson(), std::out_of_range);
}

TEST(VariantMapHostile, MixedMembersAndWrongTypesGiveClearErrors) {
  EXPECT_THROW(VariantMap().fromJson(json::parse(R"({"a":{"0":1,"b":2}})")).toJson(), json::type_error);
  VariantMap wrong;
  wrong["m"] = Variant("{not json", Variant::Map);
  EXPECT_THROW(wrong.toJson(), json::parse_error);
  wrong["m"] = Variant("1", static_cast<Variant::Type>(42));
  EXPECT_THROW(wrong.toJson(), std::invalid_argument);
  // Reserved names in member names must not break anything.
  const VariantMap odd = VariantMap().fromJson(json::parse(R"({"a":{"b":2},"_size":"x","c":{"_size":4}})"));
  EXPECT_NO_THROW(odd.toJson());
}

// A member name becomes one part of a key: one holding "/" would come back as more levels
// (here an array), an empty one as none. Such documents are refused whole.
TEST(VariantMapHostile, MemberNamesThatAreNotOneKeyPartAreRefused) {
  for (const char* payload : {R"({"2/_sik":6})", R"({"a/b":1})", R"({"ok":1,"a":{"x/":1}})",
                              R"([{"/":1}])", R"({"":3})", R"({"c":{"":4}})"}) {
    SCOPED_TRACE(payload);
    VariantMap map;
    map["keep"] = 1;
    try {
      map.fromJson(json::parse(payload));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("member name"), std::string::npos) << e.what();
    }
    EXPECT_EQ(map.keys(), std::vector<std::string>{"keep"});
  }
  // Text holding such an object stays text, so the map reads back as it was.
  VariantMap text;
  text["s"] = R"({"2/_sik":6})";
  text["t"] = R"({"a":[{"":1}]})";
  const json back = text.toJson();
  EXPECT_EQ(back, json::parse(R"({"s":"{\"2/_sik\":6}","t":"{\"a\":[{\"\":1}]}"})"));
  EXPECT_EQ(VariantMap().fromJson(back), text);
}

// A number beyond the double range is malformed input, reported as the parse error callers
// handle, not as the library's out_of_range.
TEST(VariantMapHostile, NumberOverflowIsAParseError) {
  for (const std::string text : {R"({"a":1e400})", "[-1e400]", "1E999999999999"}) {
    SCOPED_TRACE(text);
    try {
      LinuxLib::VariantJson::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("number overflow"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Variant(text, Variant::Map).toMap(), json::parse_error);
  }
  // Text holding such a number stays text.
  VariantMap map;
  map["s"] = R"({"a":1e400})";
  EXPECT_EQ(map.toJson(), json::parse(R"({"s":"{\"a\":1e400}"})"));
}

// The library's reader stops at a NUL byte: a document followed by one (and anything after it)
// is refused where the NUL lies, not taken for the document before it.
TEST(VariantMapHostile, ANulByteIsAParseErrorWhereItLies) {
  for (const std::string& text : {std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0{\"b\":2}", 15),
                                  std::string("[1]\0\n", 5), std::string(" 7\0x", 4)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::size_t nul = text.find('\0');
    try {
      LinuxLib::VariantJson::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
      EXPECT_EQ(e.byte, nul + 1) << e.what();
    }
    EXPECT_THROW(LinuxLib::VariantJson::parseConfidential(text), std::invalid_argument);
  }
}

// Inputs a fuzzer found, kept as they were found.
TEST(VariantMapHostile, FuzzFoundInputs) {
  // A 40-digit mantissa with an exponent of ten million.
  const std::string overflow =
      "[100000000000000000000000000000010000031.00E0000000000000000000000000010000031.50000000\xa4"
      "1";
  EXPECT_THROW(LinuxLib::VariantJson::parse(overflow), json::parse_error);

  // One member name of 17 levels whose numeric parts padded arrays to 44,000 nulls.
  const json padding = json::parse(
      R"({"CCCCCCCCCCCCCCCCCCCCCCCl/@5/'xl/39/1CCCCl/5/'x/y346744269/1CCCCl/5/'x/yCCCCCCCCC0l/44269/169/?/yDDDDDDDDDD[371/y!w":"3"})");
  EXPECT_THROW(VariantMap().fromJson(padding), std::invalid_argument);
  LinuxLib::SettingStore settings;
  EXPECT_THROW(settings.fromJson(padding), std::invalid_argument);
  EXPECT_TRUE(settings.keys().empty());

  // Text holding an object with a "/" member, and integers beyond 64 bits (read as doubles).
  const json document = json::parse(
      R"({"l":[{"x":1},{"y":2}],"u":18446744075751690513,"i":-9240757523372036854775807,"s":"{\"2/_sik\":6}"})");
  const VariantMap map = VariantMap().fromJson(document);
  const json back = map.toJson();
  EXPECT_EQ(back, document);
  EXPECT_EQ(VariantMap().fromJson(json::parse(back.dump())), map);
}

// Numbers come back whole: integers over the 64-bit ranges, doubles digit for digit.
TEST(VariantMapRoundTrip, NumbersComeBackWhole) {
  struct Case {
    const char* number;
    Variant kept;
  };
  const Case cases[] = {
      {"4294967296", Variant("4294967296", Variant::UInt)},
      {"-2147483649", Variant("-2147483649", Variant::Int)},
      {"18446744073709551615", Variant("18446744073709551615", Variant::UInt)},
      {"-9223372036854775808", Variant("-9223372036854775808", Variant::Int)},
      {"1234567.5", Variant("1234567.5", Variant::Double)},
      {"0.1", Variant("0.1", Variant::Double)},
      {"1e+20", Variant("1e+20", Variant::Double)},
      {"0.30000000000000004", Variant("0.30000000000000004", Variant::Double)},
      {"-1.7976931348623157e+308", Variant("-1.7976931348623157e+308", Variant::Double)},
      {"5e-324", Variant("5e-324", Variant::Double)},
      {"-0.0", Variant("-0", Variant::Double)},
      // Beyond 64 bits the parser reads a double.
      {"18446744075751690513", Variant("1.844674407575169e+19", Variant::Double)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string text = std::string(R"({"n":)") + c.number + "}";
    const VariantMap map = VariantMap().fromJson(json::parse(text));
    EXPECT_EQ(map["n"], c.kept);
    EXPECT_EQ(map.toJson(), json::parse(text));
    EXPECT_EQ(VariantMap().fromJson(json::parse(Variant(map).toString())), map);
  }
}

// Random keys made of awkward parts: every outcome is a value or a std::exception.
TEST(VariantMapHostile, RandomKeysNeverCrash) {
  static const char* const parts[] = {"a",   "b",     "0", "1",     "-1",  "+2",
                                      "007", "_size", "",  "99999", "1e3", "x y"};
  static const Variant values[] = {
      Variant(1),    Variant("{"), Variant("{\"k\":[1]}"), Variant(), Variant("[", Variant::Map),
      Variant(true), Variant(2.5)};
  std::mt19937 random(7);
  int converted = 0;
  for (int round = 0; round < 2000; ++round) {
    VariantMap map;
    for (unsigned n = 1 + random() % 6; n > 0; --n) {
      std::string key;
      for (unsigned depth = 1 + random() % 4; depth > 0; --depth)
        key += std::string(depth > 1 ? "/" : "") + parts[random() % 12];
      map[key] = values[random() % 7];
    }
    try {
      const std::string text = map.toJson().dump();
      EXPECT_TRUE(json::accept(text)) << text;
      ++converted;
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(converted, 0);
}

}  // namespace variant_json_test
}  // namespace
