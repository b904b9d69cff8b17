#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/Variant.h"
#include "core/VariantMap.h"

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using nlohmann::json;

namespace {
namespace variant_map_test {

VariantMap mapOf(std::initializer_list<std::pair<const std::string, Variant>> entries) {
  return VariantMap(VariantMap::Entries(entries));
}

VariantMap fromText(const std::string& text) {
  return VariantMap().fromJson(json::parse(text));
}

TEST(VariantMap, IndexingAndExistence) {
  VariantMap map;
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map["a"].isNull());
  EXPECT_TRUE(map.exists("a"));
  map["b/c"] = 3;
  EXPECT_FALSE(map.exists("b"));
  const VariantMap& constant = map;
  EXPECT_EQ(constant["b/c"], Variant(3));
  try {
    (void)constant["missing"];
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Key not found: missing");
  }
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"a", "b/c"}));
}

TEST(VariantMap, GetSelectsAnEntryOrAGroup) {
  const VariantMap map =
      mapOf({{"card/id", 7}, {"card/name", "Ann"}, {"cards/id", 8}, {"cardx", 1}, {"top", 2}});
  EXPECT_EQ(map.get("top"), Variant(2));
  const Variant group = map.get("card");
  ASSERT_EQ(group.type(), Variant::Map);
  EXPECT_EQ(group.toString(), R"({"id":7,"name":"Ann"})");
  EXPECT_EQ(group.toMap().keys(), (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(map.get("nothing").isNull());
  EXPECT_TRUE(map.get("car").isNull());
}

// Keys from outside may hold wildcard characters; they select literally.
TEST(VariantMap, GroupsAreSelectedByLiteralPrefix) {
  VariantMap map = mapOf({{"a*/x", 1}, {"ab/y", 2}, {"a?/z", 3}, {"ac/w", 4}, {"*/v", 5}});
  EXPECT_EQ(map.get("a*").toString(), R"({"x":1})");
  EXPECT_EQ(map.get("a?").toString(), R"({"z":3})");
  EXPECT_TRUE(map.get("*b").isNull());
  map.erase("a*");
  map.erase("?");
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"*/v", "a?/z", "ab/y", "ac/w"}));
  map.erase("*");
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"a?/z", "ab/y", "ac/w"}));
}

TEST(VariantMap, EraseRemovesTheKeyAndItsGroupOnly) {
  VariantMap map = mapOf({{"card", 1}, {"card/id", 2}, {"card/x/y", 3}, {"cards/id", 4}, {"card0", 5}});
  map.erase("card");
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"card0", "cards/id"}));
}

TEST(VariantMap, SetSpreadsAMapValue) {
  VariantMap map = mapOf({{"a/e", 9}});
  map.set("a", Variant(mapOf({{"b", 1}, {"c/d", "x"}})));
  EXPECT_EQ(map, mapOf({{"a/b", 1u}, {"a/c/d", "x"}, {"a/e", 9}}));
  EXPECT_FALSE(map.exists("a"));
  map.set("a/b", Variant(2));
  EXPECT_EQ(map["a/b"], Variant(2));
}

TEST(VariantMap, MergeKeepsPresentValues) {
  VariantMap map = mapOf({{"a", 1}, {"b", 2}});
  map.merge(mapOf({{"b", 20}, {"c", 30}}));
  EXPECT_EQ(map, mapOf({{"a", 1}, {"b", 2}, {"c", 30}}));
}

// Values compare as variants do: numbers by value, anything else by text and type.
TEST(VariantMap, EqualityComparesEveryKeyAndValue) {
  EXPECT_EQ(mapOf({{"a", 1}}), mapOf({{"a", 1}}));
  EXPECT_EQ(mapOf({{"a", 1}}), mapOf({{"a", 1u}}));
  EXPECT_EQ(mapOf({{"a", -250}}), mapOf({{"a", -250.0}}));
  EXPECT_NE(mapOf({{"a", 1}}), mapOf({{"a", "1"}}));
  EXPECT_NE(mapOf({{"a", 1}}), mapOf({{"a", 2u}}));
  EXPECT_NE(mapOf({{"a", 1}}), mapOf({{"b", 1}}));
  EXPECT_NE(mapOf({{"a", 1}}), mapOf({{"a", 1}, {"b", 1}}));
}

TEST(VariantMap, TableForLogs) {
  EXPECT_EQ(VariantMap().toString(),
            "+------------+------------+\n"
            "| KEY        | VALUE      |\n"
            "+------------+------------+\n"
            "+------------+------------+\n");
  EXPECT_EQ(mapOf({{"a/very/long/key", "v"}, {"b", "a value longer"}}).toString(),
            "+-----------------+----------------+\n"
            "| KEY             | VALUE          |\n"
            "+-----------------+----------------+\n"
            "| a/very/long/key : v              |\n"
            "| b               : a value longer |\n"
            "+-----------------+----------------+\n");
}

TEST(VariantMapJson, FlattensWithTypesAndCounts) {
  struct Case {
    const char* json;
    VariantMap expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,"x"]})", mapOf({{"a", 1u}, {"b/_size", 2u}, {"b/0", true}, {"b/1", "x"}})},
      {R"({"a":-1,"n":null,"e":{}})", mapOf({{"a", -1}, {"n", Variant()}})},
      {R"([5])", mapOf({{"_size", 1u}, {"0", 5u}})},
      {R"({"e":[]})", mapOf({{"e/_size", 0u}})},
      {R"(null)", VariantMap()},
      {R"("alone")", mapOf({{"", "alone"}})},
      {R"(2.5)", mapOf({{"", 2.5}})},
      {R"({"d":1234.5678,"x":1e20,"big":4294967296,"neg":-2147483649})",
       mapOf({{"d", 1234.5678},
              {"x", 1e20},
              {"big", Variant("4294967296", Variant::UInt)},
              {"neg", Variant("-2147483649", Variant::Int)}})},
      {R"({"a":[{"n":"x","l":[1]}]})",
       mapOf({{"a/_size", 1u}, {"a/0/n", "x"}, {"a/0/l/_size", 1u}, {"a/0/l/0", 1u}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(fromText(c.json), c.expected);
  }
}

// Only a part of plain digits is an array index: a signed number is a member name.
TEST(VariantMapJson, SignedNumbersAreMemberNames) {
  for (const char* text : {R"({"+2":{"a":1}})", R"({"x":{"+0":true,"1a":2}})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromText(text).toJson(), json::parse(text));
  }
}

// A document that is one value comes back as that value, not as an empty document.
TEST(VariantMapJson, ADocumentOfOneValueComesBack) {
  for (const char* text : {R"("alone")", "2.5", "1", "true", "-7"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromText(text).toJson(), json::parse(text));
  }
}

TEST(VariantMapJson, FromJsonReplacesTheContent) {
  VariantMap map = mapOf({{"old", 1}});
  map.fromJson(json::parse(R"({"new":2})"));
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"new"}));
}

TEST(VariantMapJson, BuildsNestedJson) {
  struct Case {
    VariantMap map;
    const char* json;
  };
  const Case cases[] = {
      {mapOf({{"x/3", 7}}), R"({"x":[null,null,null,7]})"},
      // A slot no key reaches is null, counted or not.
      {mapOf({{"a/0", 1}, {"a/2", 3}, {"a/_size", 3u}}), R"({"a":[1,null,3]})"},
      {mapOf({{"p/1/days", 30}, {"p/_size", 2u}}), R"({"p":[null,{"days":30}]})"},
      {mapOf({{"l/0", 0}, {"l/1", 1}, {"l/10", 10}, {"l/2", 2}}),
       R"({"l":[0,1,2,null,null,null,null,null,null,null,10]})"},
      {mapOf({{"s", R"({"b":1})"}, {"t", "[1]"}, {"u", "{oops"}}), R"({"s":{"b":1},"t":"[1]","u":"{oops"})"},
      {mapOf({{"i", -5}, {"u", 5u}, {"d", 0.5}, {"b", "yes"}, {"n", Variant()}}),
       R"({"b":"yes","d":0.5,"i":-5,"n":null,"u":5})"},
      {mapOf({{"b", Variant("yes", Variant::Bool)}, {"h", Variant("0x10", Variant::Int)}}),
       R"({"b":true,"h":16})"},
      {mapOf({{"m", Variant(mapOf({{"k", 1}}))}}), R"({"m":{"k":1}})"},
      {mapOf({{"/a//b/", 1}, {"", 2}, {"/", 3}}), R"({"a":{"b":1}})"},
      {mapOf({{"e/_size", 0u}, {"f/_size", 2u}, {"f/0", 1}}), R"({"e":[],"f":[1,null]})"},
      {mapOf({{"f/_size", 1u}, {"f/0", 1}, {"f/1", 2}}), R"({"f":[1,2]})"},
      {mapOf({{"f/_size", -2}, {"g/_size", "3"}}), R"({"f":[],"g":[]})"},
      {mapOf({{"_size", 0u}}), R"([])"},
      {mapOf({{"a/_size/b", 1}}), R"(null)"},
      {VariantMap(), R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.map.toJson(), json::parse(c.json));
  }
}

TEST(VariantMapJson, MixedLevelsRaiseTheLibraryTypeError) {
  const VariantMap cases[] = {
      mapOf({{"a", 1}, {"a/b", 2}}),
      mapOf({{"a/0", 1}, {"a/b", 2}}),
      mapOf({{"a/b", 1}, {"a/b/0", 2}}),
      mapOf({{"a/B", 1}, {"a/0", 2}}),
  };
  for (const auto& map : cases) {
    try {
      map.toJson();
      ADD_FAILURE() << map.toString();
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 305);
    }
  }
}

TEST(VariantMapJson, ArrayIndexesMustBeSane) {
  for (const char* key : {"a/-1", "a/100000000", "a/99999999999999999999", "a/0/70000"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(mapOf({{key, 1}}).toJson(), std::out_of_range);
  }
  // A genuine gap stays possible.
  EXPECT_EQ(mapOf({{"a/1000", 1}}).toJson()["a"].size(), 1001u);
}

TEST(VariantMapJson, RoundTripOfThePublishedShapes) {
  for (const char* text : {R"({"a":1,"b":[true,"x"]})", R"([5])", R"({"e":[],"n":null,"neg":-3})",
                           R"({"r":[[],[[1,2],{"k":"v"}],{"s":""}]})", R"({"d":[0.5,1e+20,-2.25]})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fromText(text).toJson(), json::parse(text));
  }
}

// An empty object leaves no entry: as an element it keeps its place and comes back as null,
// as any slot no key reaches.
TEST(VariantMapJson, EmptyObjectsAsElementsComeBackAsNull) {
  const struct {
    const char* sent;
    const char* back;
  } cases[] = {
      {R"({"l":[{}]})", R"({"l":[null]})"},
      {R"([{}])", R"([null])"},
      {R"({"l":[{},1,{},{"a":[{}]}]})", R"({"l":[null,1,null,{"a":[null]}]})"},
      {R"({"l":[[{}],[]]})", R"({"l":[[null],[]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(fromText(c.sent).toJson(), json::parse(c.back));
  }
}

// The form for an answer that must be given whatever the map holds: an entry the JSON form has
// no place for, and a count it cannot give, are left out and named, none of their levels left
// behind; a value whose own JSON does not parse is its text; the rest as the strict form has it.
TEST(VariantMapJson, TheLenientFormLeavesOutAndNamesWhatHasNoPlace) {
  const struct {
    const char* name;
    VariantMap map;
    const char* json;
    std::vector<std::string> left;
  } cases[] = {
      {"a value beside a group", mapOf({{"a", 1}, {"a/b", 2}}), R"({"a":1})", {"a/b"}},
      {"a name in an array", mapOf({{"a/0", 1}, {"a/B", 2}}), R"({"a":[1]})", {"a/B"}},
      {"an entry below a value", mapOf({{"a/b", 1}, {"a/b/0", 2}}), R"({"a":{"b":1}})", {"a/b/0"}},
      {"a negative index", mapOf({{"a/-1", 1}, {"b", 2}}), R"({"b":2})", {"a/-1"}},
      {"an index beyond 64 bits", mapOf({{"a/99999999999999999999", 1}, {"b", 2}}), R"({"b":2})",
       {"a/99999999999999999999"}},
      {"an index beyond the padding, levels made on the way", mapOf({{"a/0/70000", 1}, {"b", 2}}),
       R"({"b":2})", {"a/0/70000"}},
      {"a count beyond every array", mapOf({{"a/_size", Variant(4000000000u)}, {"b", 2}}), R"({"b":2})",
       {"a/_size"}},
      {"a value whose JSON does not parse", mapOf({{"n", Variant("12abc", Variant::Int)}, {"b", 2}}),
       R"({"b":2,"n":"12abc"})", {}},
      {"nothing amiss", fromText(R"({"r":[[],[[1,2],{"k":"v"}],{"s":""}],"l":{"_size":3}})"),
       R"({"r":[[],[[1,2],{"k":"v"}],{"s":""}],"l":[null,null,null]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> left;
    json built;
    ASSERT_NO_THROW(built = c.map.toJson(left));
    EXPECT_EQ(built, json::parse(c.json));
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace variant_map_test
}  // namespace
