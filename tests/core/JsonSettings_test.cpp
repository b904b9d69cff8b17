/*
 * Checks how given settings are laid over defaults and how a bad setting is reported. Merging
 * descends into objects, except those whose JSON pointer is listed, and replaces any other value
 * whole. checkSetting runs a read and turns what it throws into a BadSetting that carries the
 * setting's name, without the library's error tag.
 */
#include "core/JsonSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {
namespace JsonSettings_test {

using LinuxLib::mergeSettings;
using nlohmann::json;

// Each test works on a copy. Nothing in the data marks "table" as special; only the pointer passed
// to mergeSettings does.
const json settings = json::parse(R"({"device": "/dev/rfid", "group": {"a": 1, "b": {"c": 2, "d": 3}},
                                      "table": {"x": "X", "y": "Y"}, "list": [1, 2]})");

struct MergeCase {
  const char* name;
  // `merged` lists only the top-level members that change, each in full; nullptr means that the
  // settings stay as they are.
  const char* given;
  const char* merged;
};

TEST(JsonSettings, GroupsTakeMembersOneByOneAndEverythingElseWhole) {
  const MergeCase cases[] = {
      {"Nothing", "{}", nullptr},
      {"OneValue", R"({"device": "/dev/x"})", R"({"device": "/dev/x"})"},
      {"MemberOfAGroup", R"({"group": {"a": 5}})", R"({"group": {"a": 5, "b": {"c": 2, "d": 3}}})"},
      {"MemberOfANestedGroup", R"({"group": {"b": {"d": 4}}})", R"({"group": {"a": 1, "b": {"c": 2, "d": 4}}})"},
      {"TableWhole", R"({"table": {"z": "Z"}})", R"({"table": {"z": "Z"}})"},
      {"ListWhole", R"({"list": [3]})", R"({"list": [3]})"},
      {"GroupReplacedByAnotherType", R"({"group": [1]})", R"({"group": [1]})"},
      {"ValueReplacedByAnObject", R"({"device": {"path": "/dev/x"}})", R"({"device": {"path": "/dev/x"}})"},
      {"UnknownMembersAdded", R"({"group": {"e": {"f": 1}}, "other": true})",
       R"({"group": {"a": 1, "b": {"c": 2, "d": 3}, "e": {"f": 1}}, "other": true})"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json merged = settings;
    mergeSettings(merged, json::parse(c.given), {json::json_pointer("/table")});
    json expected = settings;
    // update replaces top-level members whole, so the expected value does not rely on the nested
    // merging under test. That is why the "group" rows must also spell out their unchanged
    // members.
    if (c.merged) expected.update(json::parse(c.merged));
    EXPECT_EQ(merged, expected);
  }
}

TEST(JsonSettings, OnlyAnObjectCanBeMerged) {
  for (const json& given : {json(nullptr), json::array({1}), json("x"), json(5)}) {
    json merged = settings;
    EXPECT_THROW(mergeSettings(merged, given), json::type_error) << given.dump();
    // The refusal must come before any change, so the target still equals the defaults.
    EXPECT_EQ(merged, settings);
  }
}

TEST(JsonSettings, ASettingIsRefusedByNameInTheServicesWords) {
  const json section = {{"base", 5}, {"port", 1e300}};
  struct Case {
    std::function<void()> read;
    const char* what;
  };
  // The first two reads fail inside the JSON library and the third throws a standard exception,
  // yet all of them get the name passed to checkSetting. A BadSetting already has a more exact
  // name and must not be wrapped again.
  const Case cases[] = {
      {[&] { section.at("base").get<std::string>(); }, "Invalid setting mqtt.base: type must be string, but is number"},
      {[&] { section.at("topic"); }, "Invalid setting mqtt.base: key 'topic' not found"},
      {[] { throw std::invalid_argument("must not be empty"); }, "Invalid setting mqtt.base: must not be empty"},
      // The exact name a check inside gives is kept.
      {[] { throw LinuxLib::BadSetting("mqtt.base.inner", "bad"); }, "Invalid setting mqtt.base.inner: bad"},
  };
  for (const Case& c : cases) {
    try {
      LinuxLib::checkSetting("mqtt.base", c.read);
      // A read that does not throw is recorded without leaving the loop, so the remaining cases
      // still run.
      ADD_FAILURE() << c.what;
    } catch (const LinuxLib::BadSetting& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
  EXPECT_NO_THROW(LinuxLib::checkSetting("mqtt.port", [] {}));
  // Only a leading tag is the library's.
  EXPECT_EQ(LinuxLib::settingErrorText(std::runtime_error("a [json.exception.x.1] b")), "a [json.exception.x.1] b");
}

}  // namespace JsonSettings_test
}  // namespace
