// The keys a layout knows: which keys of card data its patterns take, at every depth, and the
// checks of their values a create runs before it changes the card and a write on what it changes.

#include "Korvel/Readers/DataKeys.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {
namespace DataKeys_test {

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using RFID::DataKeys;

VariantMap record(std::initializer_list<std::pair<const char*, Variant>> entries) {
  VariantMap map;
  for (const auto& [key, value] : entries) map[key] = value;
  return map;
}

// A record of the shapes layouts have: fields at the top and in groups, an array of entries,
// numbered files, and data handed on whole.
DataKeys layoutKeys() {
  DataKeys entry;
  entry.add("amount").add("place/stop");
  DataKeys info;
  info.add("name").add("expiry");
  return DataKeys()
      .add("balance")
      .add("info", info)
      .array("usageLog", entry)
      .add("eventLog#/code")
      .add("tripData/*");
}

TEST(DataKeys, KnowsTheKeysOfItsPatternsAtEveryDepthAndNoOther) {
  const DataKeys keys = layoutKeys();
  struct Case {
    const char* key;
    bool known;
  } cases[] = {
      {"balance", true},
      {"balanse", false},  // misspelt
      {"info/name", true},
      {"info/nmae", false},
      {"name", false},             // a group's field at the top
      {"info/name/first", false},  // below a field
      {"usageLog/_size", true},
      {"usageLog/0/amount", true},
      {"usageLog/12/place/stop", true},
      {"usageLog/1/amuont", false},  // misspelt in an entry
      {"usageLog/x/amount", false},  // an entry is numbered
      {"usageLog/10/amount", true},
      // by a plain index: "01" and "1" would be two keys of one entry, and no entry is -1
      {"usageLog/00/amount", false},
      {"usageLog/01/amount", false},
      {"usageLog/-1/amount", false},
      {"usageLog/+1/amount", false},
      {"usageLog/1e1/amount", false},
      {"usageLog/amount", false},
      {"usageLog/0/place/start", false},
      {"eventLog3/code", true},
      {"eventLog/code", false},  // "#" stands for one digit at least
      {"eventLog3x/code", false},
      {"eventLog0/code", true},
      {"eventLog03/code", false},
      {"eventLog-3/code", false},
      {"tripData/tk/0/id", true},  // handed on whole
      {"tripData", true},
      {"tripDatum/tk", false},
      // a sibling whose name only starts as the group's
      {"tripDataX", false},
      {"tripDataX/tk", false},
      {"tripDat", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    VariantMap data;
    data[c.key] = Variant(1u);
    EXPECT_EQ(keys.firstUnknown(data), c.known ? std::nullopt : std::optional<std::string>(c.key));
  }
}

TEST(DataKeys, AGroupIsKnownAsAGroupOnly) {
  const DataKeys keys = layoutKeys();
  // An empty group, as a read shows a file it found empty.
  for (const char* group : {"info", "usageLog", "usageLog/3", "usageLog/3/place"}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(keys.firstUnknown(record({{group, Variant("{}", Variant::Map)}})), std::nullopt);
    // A value where the layout has a group is no field of it.
    EXPECT_EQ(keys.firstUnknown(record({{group, Variant(1u)}})), std::optional<std::string>(group));
  }
  EXPECT_EQ(keys.firstUnknown(record({{"unknown", Variant("{}", Variant::Map)}})), "unknown");
  // A null group: the JSON form's slot of an array that a read left empty ("usageLog":[null,{...}]).
  for (const char* group : {"info", "usageLog/0", "usageLog/3/place"}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(keys.firstUnknown(record({{group, Variant()}, {"usageLog/1/amount", Variant(5u)}})), std::nullopt);
  }
  for (const char* unknown : {"unknown", "usageLog/01", "info/name/first"})
    EXPECT_EQ(keys.firstUnknown(record({{unknown, Variant()}})), unknown);
}

TEST(DataKeys, ANullGroupIsTakenWhereTheCardHoldsNoneOfIt) {
  const DataKeys keys = layoutKeys();
  const VariantMap card = record({{"usageLog/_size", Variant(2u)}, {"usageLog/1/amount", Variant(5u)}});
  const VariantMap emptySlot = record({{"usageLog/0", Variant()}, {"usageLog/1/amount", Variant(5u)}});
  EXPECT_NO_THROW(keys.checkValues(emptySlot, card));
  // A create has no card to compare with: what the new card holds is the layout's.
  EXPECT_NO_THROW(keys.checkValues(emptySlot));
  try {
    keys.checkValues(record({{"usageLog/1", Variant()}}), card);
    FAIL() << "a null took away a group the card holds";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Invalid value of usageLog/1: null", 0), 0u) << e.what();
  }
  // A null field is the write's to judge.
  EXPECT_NO_THROW(keys.checkValues(record({{"usageLog/1/amount", Variant()}}), card));
}

// A group given empty keeps every key of it as the card holds it, and is no key at all where the
// card holds none of it (a create's data).
TEST(DataKeys, AGroupGivenEmptyIsTheGroupAsHeld) {
  const Variant empty("{}", Variant::Map);
  const VariantMap given = record({{"info", empty},
                                   {"balance", Variant(5u)},
                                   {"usageLog/0", Variant()},
                                   {"usageLog/1", empty},
                                   {"tripData", Variant(R"({"tk":1})", Variant::Map)}});
  const VariantMap held = record({{"info/name", Variant("Ann")},
                                  {"info/expiry", Variant("2030-01-01")},
                                  {"infoX", Variant(1u)},
                                  {"balance", Variant(9u)},
                                  {"usageLog/1/amount", Variant(3)},
                                  {"usageLog/10/amount", Variant(4)}});
  const DataKeys keys = layoutKeys();
  EXPECT_EQ(keys.forWrite(given, held),
            record({{"info/name", Variant("Ann")},
                    {"info/expiry", Variant("2030-01-01")},
                    {"balance", Variant(5u)},
                    {"usageLog/0", Variant()},
                    {"usageLog/1/amount", Variant(3)},
                    {"tripData", Variant(R"({"tk":1})", Variant::Map)}}));
  EXPECT_EQ(keys.forWrite(given, {}),
            record({{"balance", Variant(5u)},
                    {"usageLog/0", Variant()},
                    {"tripData", Variant(R"({"tk":1})", Variant::Map)}}));
}

// The JSON form counts every array it shows, also one whose entries a layout names one by one.
TEST(DataKeys, EveryArrayTheRecordShowsHasItsCount) {
  const DataKeys keys = DataKeys()
                            .add("products/0", DataKeys().add("code"))
                            .add("products/1", DataKeys().add("code"))
                            .add("list/#")
                            .add("info/name");
  for (const char* count : {"products/_size", "list/_size"}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(keys.firstUnknown(record({{count, Variant(2u)}})), std::nullopt);
    EXPECT_NO_THROW(keys.checkValues(record({{count, Variant(2u)}})));
    EXPECT_THROW(keys.checkValues(record({{count, Variant(-1)}})), std::invalid_argument);
    EXPECT_THROW(keys.checkValues(record({{count, Variant("two")}})), std::invalid_argument);
  }
  for (const char* unknown : {"info/_size", "_size", "products/0/_size", "other/_size"})
    EXPECT_EQ(keys.firstUnknown(record({{unknown, Variant(1u)}})), unknown);
  // No write takes such a count: it must be the one the card shows, and the write is not given it.
  const VariantMap card = record({{"products/0/code", Variant(1u)}, {"products/1/code", Variant(2u)}});
  EXPECT_NO_THROW(keys.checkValues(record({{"products/_size", Variant(2u)}}), card));
  EXPECT_THROW(keys.checkValues(record({{"products/_size", Variant(3u)}}), card), std::invalid_argument);
  EXPECT_EQ(keys.forWrite(record({{"products/_size", Variant(2u)}, {"products/1/code", Variant(5u)}}), card),
            record({{"products/1/code", Variant(5u)}}));
}

// An empty object ({}, as the JSON form gives one) is a group given with none of its keys; where
// a value goes it holds nothing to write, and is named.
TEST(DataKeys, AnEmptyObjectWhereAValueGoesIsNamed) {
  const DataKeys keys = layoutKeys();
  const Variant empty("{}", Variant::Map);
  for (const char* field :
       {"balance", "info/name", "usageLog/_size", "usageLog/0/amount", "eventLog3/code"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(keys.firstEmptyValue(record({{"info/expiry", Variant("x")}, {field, empty}})),
              std::optional<std::string>(field));
    EXPECT_EQ(keys.firstEmptyValue(record({{field, Variant(1u)}})), std::nullopt);
  }
  // Groups, data handed on whole, and keys no pattern takes (named as unknown) are not values.
  for (const char* group :
       {"info", "usageLog", "usageLog/3", "usageLog/3/place", "tripData", "tripData/tk", "bogus"})
    EXPECT_EQ(keys.firstEmptyValue(record({{group, empty}})), std::nullopt) << group;
  // A value the layout's read shows as {} (a file the card's flags leave out), under any group.
  DataKeys purse;
  purse.add("balance").add("spent").readsEmpty("balance");
  const DataKeys shown = DataKeys().add("", purse).add("card", purse);
  for (const char* key : {"balance", "card/balance"})
    EXPECT_EQ(shown.firstEmptyValue(record({{key, empty}})), std::nullopt) << key;
  for (const char* key : {"spent", "card/spent"})
    EXPECT_EQ(shown.firstEmptyValue(record({{key, empty}})), std::optional<std::string>(key));
}

// A write takes the entries given below an array's count: a count whose entries are not all
// given would be answered and not written. The first index without an entry is named.
TEST(DataKeys, ACountTheEntriesGivenDoNotFillIsNamedAtItsFirstMissingEntry) {
  const DataKeys keys = layoutKeys();
  const Variant empty("{}", Variant::Map);
  const VariantMap card = record({{"usageLog/_size", Variant(1u)}, {"usageLog/0/amount", Variant(3u)}});
  using Unfilled = std::optional<std::pair<std::string, uint64_t>>;
  const Unfilled filled;
  const auto at = [](uint64_t index) {
    return Unfilled(std::make_pair(std::string("usageLog/_size"), index));
  };
  struct Case {
    const char* name;
    VariantMap data;
    VariantMap current;
    Unfilled expected;
  } cases[] = {
      {"a count alone", record({{"usageLog/_size", Variant(3u)}}), {}, at(0)},
      {"one entry short",
       record({{"usageLog/_size", Variant(2u)}, {"usageLog/0/amount", Variant(1u)}}),
       {},
       at(1)},
      {"a gap", record({{"usageLog/_size", Variant(2u)}, {"usageLog/1/amount", Variant(1u)}}), {}, at(0)},
      {"far beyond",
       record({{"usageLog/_size", Variant(65535u)}, {"usageLog/0/amount", Variant(1u)}}),
       {},
       at(1)},
      {"an entry past it",
       record({{"usageLog/_size", Variant(1u)}, {"usageLog/1/amount", Variant(1u)}}),
       {},
       at(0)},
      {"an entry of nulls",
       record({{"usageLog/_size", Variant(1u)}, {"usageLog/0/amount", Variant()}}),
       {},
       at(0)},
      {"filled",
       record({{"usageLog/_size", Variant(2u)},
               {"usageLog/0/amount", Variant(1u)},
               {"usageLog/1/place/stop", Variant(2u)}}),
       {},
       filled},
      {"signed", record({{"usageLog/_size", Variant(1)}, {"usageLog/0/amount", Variant(1u)}}), {}, filled},
      {"zero", record({{"usageLog/_size", Variant(0u)}}), {}, filled},
      {"no count", record({{"usageLog/0/amount", Variant(1u)}}), {}, filled},
      {"not a count, left to its check", record({{"usageLog/_size", Variant("two")}}), {}, filled},
      // An entry given empty stands for the one the card holds; a new card holds none.
      {"the card's entry given empty", record({{"usageLog/_size", Variant(1u)}, {"usageLog/0", empty}}), card,
       filled},
      {"an entry given empty on a new card",
       record({{"usageLog/_size", Variant(1u)}, {"usageLog/0", empty}}),
       {},
       at(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys.firstUnfilledCount(c.data, c.current), c.expected);
  }
}

TEST(DataKeys, TheFirstUnknownKeyIsNamedInKeyOrder) {
  const DataKeys keys = layoutKeys();
  EXPECT_EQ(keys.firstUnknown(record({{"balance", Variant(800u)},
                                      {"zzz", Variant(1)},
                                      {"bogusField", Variant(5)},
                                      {"info/name", Variant("Ann")}})),
            "bogusField");
  EXPECT_EQ(keys.firstUnknown({}), std::nullopt);
  EXPECT_EQ(DataKeys().firstUnknown(record({{"balance", Variant(1)}})), "balance");
}

TEST(DataKeys, NestedKeysKeepTheirChecks) {
  DataKeys entry;
  entry.add("amount", [](const Variant& value) {
    if (value.toInt64() < 0) throw std::invalid_argument("negative");
    return value;
  });
  const DataKeys keys = DataKeys().array("usageLog", entry).add("", DataKeys().add("top"));
  EXPECT_EQ(keys.firstUnknown(record({{"top", Variant(1)}, {"usageLog/0/amount", Variant(1)}})),
            std::nullopt);
  EXPECT_NO_THROW(keys.checkValues(record({{"usageLog/0/amount", Variant(5)}})));
  try {
    keys.checkValues(record({{"usageLog/0/amount", Variant(5)}, {"usageLog/1/amount", Variant(-5)}}));
    FAIL() << "a refused value passed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid value of usageLog/1/amount: negative");
  }
}

TEST(DataKeys, ValueChecksNameTheKeyAndLeaveNullsGroupsAndUnknownKeysToTheWrite) {
  int checked = 0;
  DataKeys keys;
  keys.add("balance", [&checked](const Variant& value) {
    ++checked;
    if (value.type() != Variant::UInt) throw std::invalid_argument("not a number");
    return value;
  });
  // A codec that names the key itself is not named twice.
  keys.add("date", [](const Variant&) -> Variant { throw std::invalid_argument("Invalid value of date: not a date"); });
  keys.add("free");
  keys.array("log", DataKeys().add("n"));

  EXPECT_NO_THROW(keys.checkValues(record({{"balance", Variant(5u)},
                                           {"free", Variant("x")},
                                           {"other", Variant(1)},
                                           {"log/_size", Variant(2u)}})));
  EXPECT_NO_THROW(keys.checkValues(record({{"balance", Variant()}, {"date", Variant("{}", Variant::Map)}})));
  EXPECT_EQ(checked, 1);
  const auto refusal = [&](const VariantMap& data) {
    try {
      keys.checkValues(data);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal(record({{"balance", Variant("five")}})), "Invalid value of balance: not a number");
  EXPECT_EQ(refusal(record({{"date", Variant("2024-13-45")}})), "Invalid value of date: not a date");
  // An array's count is a number of entries.
  EXPECT_EQ(refusal(record({{"log/_size", Variant(-1)}})),
            "Invalid value of log/_size: not a count of entries: -1");
  EXPECT_EQ(refusal(record({{"log/_size", Variant(1ull << 40)}})).rfind("Invalid value of log/_size", 0), 0u);
}

TEST(DataKeys, AValueTheCardHoldsTheSameIsLeftToTheWriteAChangedOneIsChecked) {
  // What a read gave back passes whatever a check says of it (a card left with a value the
  // write would not make); a change to it, or a value the card does not show, is checked.
  DataKeys keys;
  keys.add("capacity", [](const Variant& value) {
    if (value.toUInt64() == 0) throw std::invalid_argument("no room");
    return value;
  });
  const VariantMap card = record({{"capacity", Variant(0u)}});
  EXPECT_NO_THROW(keys.checkValues(record({{"capacity", Variant(0u)}}), card));
  // The same number of another kind, as a JSON round trip gives it back.
  EXPECT_NO_THROW(keys.checkValues(record({{"capacity", Variant(0)}}), card));
  EXPECT_THROW(keys.checkValues(record({{"capacity", Variant(0u)}})), std::invalid_argument);
  const VariantMap other = record({{"capacity", Variant(5u)}});
  EXPECT_THROW(keys.checkValues(record({{"capacity", Variant(0u)}}), other), std::invalid_argument);
  EXPECT_THROW(keys.checkValues(record({{"capacity", Variant(0u)}}), record({{"capacity", Variant("{}", Variant::Map)}})),
               std::invalid_argument);
}

// Numbers are read by their value, whatever JSON form a host gave them: a count of 2.0 counts two
// entries, and -250.0 given back is the -250 the card holds.
TEST(DataKeys, ACountIsAWholeNumberInAnyForm) {
  const DataKeys keys = DataKeys().array("log", DataKeys().add("n")).add("shown/#", DataKeys().add("code"));
  for (const Variant& count : {Variant(2u), Variant(2), Variant(2.0), Variant("2e+00", Variant::Double)}) {
    SCOPED_TRACE(count.toString());
    EXPECT_NO_THROW(keys.checkValues(record({{"log/_size", count}})));
    EXPECT_EQ(keys.firstUncounted(record({{"log/_size", count}, {"log/1/n", Variant(5u)}})), std::nullopt);
  }
  for (const Variant& notACount : {Variant(2.5), Variant(-1.0), Variant("2"), Variant(1e30)}) {
    SCOPED_TRACE(notACount.toString());
    EXPECT_THROW(keys.checkValues(record({{"log/_size", notACount}})), std::invalid_argument);
  }
  // An entry past the count is left out, whatever form the count has.
  EXPECT_EQ(keys.firstUncounted(record({{"log/_size", Variant(1.0)}, {"log/1/n", Variant(5u)}})), "log/1/n");
  // The count the JSON form shows of an array the card holds: the card's, in any form.
  const VariantMap card = record({{"shown/0/code", Variant(1u)}, {"shown/1/code", Variant(2u)}});
  EXPECT_NO_THROW(keys.checkValues(record({{"shown/_size", Variant(2.0)}}), card));
  EXPECT_THROW(keys.checkValues(record({{"shown/_size", Variant(3.0)}}), card), std::invalid_argument);
}

TEST(DataKeys, AValueTheCardHoldsIsTheSameNumberInAnyForm) {
  DataKeys keys;
  keys.add("amount", [](const Variant&) -> Variant { throw std::invalid_argument("checked"); });
  const VariantMap card = record({{"amount", Variant(-250)}});
  for (const Variant& same : {Variant(-250), Variant(-250.0), Variant("-2.5e+02", Variant::Double)})
    EXPECT_NO_THROW(keys.checkValues(record({{"amount", same}}), card)) << same.toString();
  for (const Variant& other : {Variant(-250.5), Variant(-251.0), Variant("-250")})
    EXPECT_THROW(keys.checkValues(record({{"amount", other}}), card), std::invalid_argument)
        << other.toString();
  EXPECT_TRUE(RFID::sameValue(Variant(1000000u), Variant(1e6)));
  EXPECT_FALSE(RFID::sameValue(Variant(5), Variant("5")));
}

TEST(DataKeys, KeysOfARecordAreKnownUnchecked) {
  DataKeys keys;
  keys.addKeysOf(record({{"issue/date", Variant("2024-01-01")}, {"value/counter", Variant(0)}}));
  EXPECT_EQ(keys.firstUnknown(record({{"issue/date", Variant("x")}, {"value/counter", Variant(-3)}})),
            std::nullopt);
  EXPECT_NO_THROW(keys.checkValues(record({{"issue/date", Variant("x")}})));
  EXPECT_EQ(keys.firstUnknown(record({{"issue/dte", Variant("x")}})), "issue/dte");
}

TEST(DataKeys, AnOverlongKeyIsNamedCutShort) {
  const std::string longKey(300, 'k');
  DataKeys any;
  any.add("*", [](const Variant&) -> Variant { throw std::invalid_argument("no"); });
  try {
    any.checkValues(record({{longKey.c_str(), Variant(1)}}));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_LT(what.size(), 150u) << what;
    EXPECT_NE(what.find("(300 bytes)"), std::string::npos) << what;
  }
}

// A reason that quotes the value, text from outside, reaches the error and the log cut short,
// on one line.
TEST(DataKeys, AReasonQuotingALongValueIsCutShortOnOneLine) {
  const std::string longValue = std::string(5000, 'v') + "\nforged line";
  DataKeys any;
  any.add("*", [](const Variant& value) -> Variant { throw std::invalid_argument("not a date: '" + value.toString() + "'"); });
  try {
    any.checkValues(record({{"issued", Variant(longValue)}}));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_LT(what.size(), 260u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    EXPECT_EQ(what.rfind("Invalid value of issued: not a date: 'vvv", 0), 0u) << what;
  }
}

}  // namespace DataKeys_test
}  // namespace
