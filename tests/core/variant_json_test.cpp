// Generated and hostile documents through the variant map's JSON form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "core/Variant.h"
#include "core/VariantMap.h"
#include "tests/support/TestSupport.h"

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using nlohmann::json;

namespace {

// Random documents in the shapes the map keeps exactly: member names that are not
// numbers, 32-bit integers, doubles of at most six significant digits, no empty objects
// (they leave no entry) and no strings that hold a JSON object (they become one).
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
        return static_cast<int>(-1 - static_cast<int>(pick(2147483647u)));
      case 2:
        return pick(4294967295u);
      case 3: {
        // The double nearest to a decimal of six digits, as a parser reads one.
        static const char* const exponents[] = {"", "e-1", "e-3", "e-5", "e20", "e-20"};
        const long mantissa = static_cast<long>(pick(1999999)) - 999999;
        return json::parse(std::to_string(mantissa) + ".0" + exponents[pick(6)]);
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

  std::mt19937 m_random;
};

json nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return json::parse(text);
}

}  // namespace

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
  // Slashes and reserved names in member names must not break anything.
  const VariantMap odd =
      VariantMap().fromJson(json::parse(R"({"a/b":1,"a":{"b":2},"_size":"x","":3,"c":{"":4}})"));
  EXPECT_NO_THROW(odd.toJson());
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
      EXPECT_NO_THROW(json::parse(text));
      ++converted;
    } catch (const std::exception&) {
    }
  }
  EXPECT_GT(converted, 0);
}
