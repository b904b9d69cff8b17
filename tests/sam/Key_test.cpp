// The key record: its line form, its three JSON forms and how each reader treats bad input.
#include "Korvel/SAM/Key.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {
namespace Key_test {

using json = nlohmann::json;
using RFID::Key;
using TestSupport::fromHex;

// Exercises RFID::Key as text and as JSON. One fully populated key and its expected line serve as
// the reference: tests write the key, compare the text, read it back and compare again through the
// line form. Bad input is then fed to each reader, and the outcome depends on the form: a wrong
// field count gives no key and a warning, unreadable numbers become 0, and bad hex throws, except
// in an unlock key, where it leaves key A empty. Log captures check that the field-count warning
// carries no key value.
const std::string keyA = "00112233445566778899AABBCCDDEEFF";
const std::string keyB = "0102030405060708090A0B0C0D0E0F10";
const std::string keyC = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";

// A key with every field set to a value of its own.
std::shared_ptr<Key> fullKey() {
  NFC::MifareSAM::KeyEntry e;
  e.verA = 1;
  e.verB = 2;
  e.verC = 3;
  e.dfAID = 0x123456;
  e.dfKeyNo = 4;
  e.keyNoCEK = 5;
  e.keyVCEK = 6;
  e.refNoKUC = 7;
  e.SET = 0x2000;
  e.extSET = 0x01;
  e.keyA = fromHex(keyA);
  e.keyB = fromHex(keyB);
  e.keyC = fromHex(keyC);
  // The id and position are passed beside the entry, because they belong to the key and not to the
  // SAM's key entry.
  return std::make_shared<Key>("SUK1", 12, e);
}

// Field order is id, position, version A, keys A, B and C, then versions B and C and the remaining
// attributes. The three key values therefore stand between version A and version B. dfAID, SET and
// extSET are in hexadecimal without a prefix, the other numbers in decimal.
const std::string fullLine = "SUK1:12:1:" + keyA + ":" + keyB + ":" + keyC + ":2:3:123456:4:5:6:7:2000:01";

// The line form carries all fifteen fields, so comparing it covers the whole entry. Id and
// position are compared first so that a mismatch there is reported by itself.
void expectSameKey(const Key& actual, const Key& expected) {
  EXPECT_EQ(actual.id(), expected.id());
  EXPECT_EQ(actual.position(), expected.position());
  EXPECT_EQ(actual.toCSV(":"), expected.toCSV(":"));
}

TEST(KeyLine, AReferenceWritesFifteenFieldsAndReadsBack) {
  const Key reference(5, 1);
  // Unset key values are written as empty fields, while the hexadecimal attributes keep their
  // fixed widths of six, four and two digits.
  EXPECT_EQ(reference.toCSV(":"), ":5:1::::0:0:000000:0:0:0:0:0000:00");
  const auto back = Key::fromCSV(reference.toCSV(":"), ":");
  ASSERT_TRUE(back);
  expectSameKey(*back, reference);
  EXPECT_TRUE(back->data(Key::A).empty());
}

TEST(KeyLine, EveryFieldHasItsPlace) {
  EXPECT_EQ(fullKey()->toCSV(":"), fullLine);
  const auto key = Key::fromCSV(fullLine, ":");
  ASSERT_TRUE(key);
  const auto e = key->entry();
  EXPECT_EQ(key->id(), "SUK1");
  EXPECT_EQ(key->position(), 12);
  EXPECT_EQ(key->version(), 1);
  EXPECT_EQ(e.verB, 2);
  EXPECT_EQ(e.verC, 3);
  EXPECT_EQ(e.dfAID, 0x123456u);
  EXPECT_EQ(e.dfKeyNo, 4);
  EXPECT_EQ(e.keyNoCEK, 5);
  EXPECT_EQ(e.keyVCEK, 6);
  EXPECT_EQ(e.refNoKUC, 7);
  EXPECT_EQ(e.SET, 0x2000);
  EXPECT_EQ(e.extSET, 0x01);
  EXPECT_EQ(e.keyA, fromHex(keyA));
  EXPECT_EQ(e.keyB, fromHex(keyB));
  EXPECT_EQ(e.keyC, fromHex(keyC));
  // Read in either case, written in upper case.
  EXPECT_EQ(Key::fromCSV("x:1:1:a0b1:::::::::::", ":")->data(Key::A), fromHex("A0B1"));
}

TEST(KeyLine, FourFieldsGivePositionVersionAndKeyAOnly) {
  // The base prefix decides how a number is read: 0x10 is 16, and 010 is octal, so 8. The first
  // field of a four-field line is dropped, so the id stays empty.
  const auto key = Key::fromCSV("anything:0x10:010:" + keyA, ":");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id(), "");
  EXPECT_EQ(key->position(), 16);
  EXPECT_EQ(key->version(), 8);
  EXPECT_EQ(key->data(Key::A), fromHex(keyA));
  EXPECT_EQ(key->toCSV(":"), ":16:8:" + keyA + ":::0:0:000000:0:0:0:0:0000:00");
}

TEST(KeyLine, WrongFieldCountsGiveNoKeyAndOneWarningWithoutKeyValues) {
  struct Case {
    std::string line;
    std::string shown;
  };
  const std::string fourteen = "SUK1:12:1:" + keyA + ":" + keyB + ":" + keyC + ":2:3:123456:4:5:6:7:2000";
  // A line without a delimiter is shown with an empty id, since its one field may itself be a key
  // value, as in the last case.
  for (const Case& c : {Case{fourteen, "'SUK1' (14 fields)"}, Case{fullLine + ":00", "'SUK1' (16 fields)"},
                        Case{"SUK1:1:" + keyA, "'SUK1' (3 fields)"}, Case{keyA, "'' (1 fields)"}}) {
    // A fresh capture for each case keeps the count of one warning from including the lines of
    // earlier cases.
    TestSupport::LogCapture capture;
    EXPECT_FALSE(Key::fromCSV(c.line, ":")) << c.line;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_TRUE(lines[0].ends_with("[RFID::Key] WARNING: invalid line " + c.shown)) << lines[0];
    EXPECT_EQ(capture.text().find(keyA), std::string::npos);
  }
}

TEST(KeyLine, NumbersTakeTheirBaseAndAreCutToTheFieldWidth) {
  struct Case {
    std::string position;
    std::string version;
    std::string dfAID;
    std::string SET;
    int expectedPosition;
    int expectedVersion;
    uint32_t expectedDfAID;
    uint16_t expectedSET;
  };
  // Versions keep the low 8 bits, so 300 becomes 300 - 256 = 44. SET keeps the low 16, so 12345 in
  // hexadecimal becomes 0x2345. The position is signed and -3 survives.
  for (const Case& c : {
           Case{"010", "0x10", "1A", "ffff", 8, 16, 0x1A, 0xFFFF}, Case{"10", "9", "zz", "", 10, 9, 0, 0},
           Case{"-3", "300", "0x12", "12345", -3, 44, 0x12, 0x2345},  // "0x" also read in hexadecimal fields
           Case{"abc", "0X10", "123456", "G", 0, 0, 0x123456, 0},     // unreadable: 0 ("0X" is not "0x")
           Case{"", "08", "", "1", 0, 0, 0, 1},                       // "08": octal, the 8 is not a digit
       }) {
    // The empty run after the version holds the three key values. The line must still come to
    // fifteen fields, or the reader would refuse it before looking at any number.
    const std::string line =
        "k:" + c.position + ":" + c.version + "::::0:0:" + c.dfAID + ":0:0:0:0:" + c.SET + ":0";
    const auto key = Key::fromCSV(line, ":");
    ASSERT_TRUE(key) << line;
    EXPECT_EQ(key->position(), c.expectedPosition) << line;
    EXPECT_EQ(key->version(), c.expectedVersion) << line;
    EXPECT_EQ(key->entry().dfAID, c.expectedDfAID) << line;
    EXPECT_EQ(key->entry().SET, c.expectedSET) << line;
  }
  // The constructor cuts the version the same way as the line reader, and the position is written
  // back with its sign.
  EXPECT_EQ(Key(-7, 300).toCSV(":"), ":-7:44::::0:0:000000:0:0:0:0:0000:00");
}

TEST(KeyLine, BadHexInAKeyFieldThrowsTheDecodersError) {
  struct Case {
    std::string field;
    std::string message;
  };
  // "0 11" has an even length, so it gets past the length check and is refused for the space.
  for (const Case& c :
       {Case{"ABC", "Odd length!"}, Case{"GG", "Not a hex digit!"}, Case{"0 11", "Not a hex digit!"}}) {
    // Indexes 3, 4 and 5 are the places of keys A, B and C in the fifteen-field line.
    for (int field : {3, 4, 5}) {
      std::vector<std::string> fields = Key::tokenize(fullLine, ":");
      fields[field] = c.field;
      std::string line = fields[0];
      for (std::size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
      try {
        Key::fromCSV(line, ":");
        // Reached only if the reader accepted the field. An exception of another type is not
        // caught here and fails the test through the framework.
        ADD_FAILURE() << line;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message.c_str());
      }
    }
  }
  EXPECT_THROW(Key::fromCSV("x:1:1:ABC", ":"), std::invalid_argument);
}

TEST(KeyLine, TokenizeKeepsEmptyFields) {
  struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> fields;
  };
  // A text with n delimiters gives n + 1 fields, so an empty text still gives one. Each character
  // of the delimiter string separates by itself: ",;" splits at a comma or at a semicolon.
  for (const Case& c : {
           Case{"a::b", ":", {"a", "", "b"}},
           Case{"a:", ":", {"a", ""}},
           Case{":", ":", {"", ""}},
           Case{"", ":", {""}},
           Case{"abc", ":", {"abc"}},
           Case{"a,b;c", ",;", {"a", "b", "c"}},
           Case{";,", ",;", {"", "", ""}},
       }) {
    EXPECT_EQ(Key::tokenize(c.text, c.delimiters), c.fields) << c.text;
  }
}

TEST(KeyJson, TheThreeFormsShowOrMaskKeyValues) {
  const auto key = fullKey();
  EXPECT_EQ(key->toJson(true, 0),
            json::parse(R"({"position": 12, "version": 1, "data": ")" + keyA + R"("})"));
  // A format number other than 1 or 2, here 7, falls back to the short form with position, version
  // and data.
  EXPECT_EQ(key->toJson(false, 7), json::parse(R"({"position": 12, "version": 1, "data": "********"})"));
  EXPECT_EQ(key->toJson(true, 1).dump(), R"(["SUK1",12,")" + keyA + R"(",")" + keyB + R"(",")" + keyC +
                                             R"(",1,2,3,"123456",4,5,6,7,"2000","01"])");
  // The JSON library keeps object members sorted by name, with capitals before small letters, so
  // "SET" comes first whatever order they were added in.
  EXPECT_EQ(key->toJson(true, 2).dump(),
            R"({"SET":"2000","dfAID":"123456","dfKeyNo":4,"extSET":"01","id":"SUK1","keyA":")" + keyA +
                R"(","keyB":")" + keyB + R"(","keyC":")" + keyC +
                R"(","keyNoCEK":5,"keyVCEK":6,"pos":12,"refNoKUC":7,"verA":1,"verB":2,"verC":3})");

  const Key reference(3, 2);
  const json masked = reference.toJson(false, 2);
  // This key holds no values at all, yet the mask is the same, so masked output does not tell an
  // empty key from a filled one.
  for (const char* member : {"keyA", "keyB", "keyC"}) EXPECT_EQ(masked[member], "********") << member;
  EXPECT_EQ(reference.toJson(true, 0)["data"], "");
  // Numbers keep their kinds: the position signed, the attributes unsigned.
  EXPECT_TRUE(Key(-1, 1).toJson(true, 2)["pos"].is_number_integer());
  EXPECT_TRUE(reference.toJson(true, 2)["verA"].is_number_unsigned());
}

TEST(KeyJson, EveryFormReadsBack) {
  const auto key = fullKey();
  // Format 0 is left out of the loop because it carries only position, version A and key A. What
  // it loses on the way back, id included, is checked below.
  for (int format : {1, 2}) {
    const auto back = Key::fromJson(key->toJson(true, format));
    expectSameKey(*back, *key);
  }
  const auto unlock = Key::fromJson(key->toJson(true, 0));
  EXPECT_EQ(unlock->toCSV(":"), ":12:1:" + keyA + ":::0:0:000000:0:0:0:0:0000:00");
}

TEST(KeyJson, UnlockKeysTakeAnyNumberAndForgiveBadHex) {
  struct Case {
    std::string text;
    int position;
    int version;
    std::string keyA;
  };
  // Numbers are cut toward zero, 2.9 to 2 and -4.5 to -4, true counts as 1, and version 300 wraps
  // to 44. Missing or undecodable data still yields a key, with key A empty.
  for (const Case& c : {
           Case{R"({"position": 3, "version": 2})", 3, 2, ""},
           Case{R"({"position": 3, "version": 2.9})", 3, 2, ""},
           Case{R"({"position": -4.5, "version": true})", -4, 1, ""},
           Case{R"({"position": 1, "version": 300, "data": "a0b1"})", 1, 44, "A0B1"},
           Case{R"({"position": 1, "version": 0, "data": "ABC"})", 1, 0, ""},
           Case{R"({"position": 1, "version": 0, "data": "XY"})", 1, 0, ""},
       }) {
    TestSupport::LogCapture capture;
    const auto key = Key::fromJson(json::parse(c.text));
    EXPECT_EQ(key->id(), "") << c.text;
    EXPECT_EQ(key->position(), c.position) << c.text;
    EXPECT_EQ(key->version(), c.version) << c.text;
    EXPECT_EQ(TestSupport::toHex(key->data(Key::A)), c.keyA) << c.text;
    if (c.text.find("ABC") != std::string::npos) {
      // Forgiven hex is not silent: the decoder's message appears as exactly one error line.
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_TRUE(capture.lines()[0].ends_with("[RFID::Key] ERROR: Odd length!"));
    }
  }
}

// Each malformed key gives an exception of the library or the decoder, never a key and
// never a crash.
TEST(KeyJson, MalformedKeysAreRefusedWithTheirReason) {
  json object = fullKey()->toJson(true, 2);
  json array = fullKey()->toJson(true, 1);
  struct Case {
    json value;
    std::string message;  // the end of what()
  };
  // The JSON value is taken by copy, so each case alters its own and the shared object and array
  // stay whole. The member may be a name or an index.
  auto with = [](json value, const auto& member, json replacement) {
    value[member] = std::move(replacement);
    return value;
  };
  json missing = object;
  missing.erase("keyB");
  json shortArray = array;
  // Index 14 is the last of fifteen elements, so this leaves 14, and the extra element below makes
  // 16.
  shortArray.erase(14);
  json longArray = array;
  longArray.push_back(0);
  // In the full forms dfAID and SET must be hexadecimal text, so plain numbers are refused. 1e300
  // is a number and passes the type check, but it does not fit a key attribute.
  for (const Case& c : {
           Case{with(object, "dfAID", 0x123456), "type must be string, but is number"},
           Case{with(object, "verB", "2"), "type must be number, but is string"},
           Case{with(object, "keyC", nullptr), "type must be string, but is null"},
           Case{with(object, "keyA", "ABC"), "Odd length!"},
           Case{with(object, "pos", 1e300), "key attribute out of range"},
           Case{with(array, 0, 5), "type must be string, but is number"},
           Case{with(array, 1, json::array()), "type must be number, but is array"},
           Case{with(array, 4, "ZZ"), "Not a hex digit!"},
           Case{with(array, 13, 0x2000), "type must be string, but is number"},
           Case{missing, "key 'keyB' not found"},
           Case{shortArray, "a key array needs 15 elements, not 14"},
           Case{longArray, "a key array needs 15 elements, not 16"},
           Case{json("SUK1"), "cannot use operator[] with a string argument with string"},
           Case{json(nullptr), "cannot use operator[] with a string argument with null"},
           Case{json(5), "cannot use operator[] with a string argument with number"},
           Case{json::parse(R"({"position": 1})"), "key 'version' not found"},
           Case{json::parse(R"({"position": "1", "version": 1})"), "type must be number, but is string"},
           Case{json::parse(R"({"position": 1, "version": 1, "data": 5})"),
                "type must be string, but is number"},
       }) {
    try {
      Key::fromJson(c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const std::exception& e) {
      // Only the end is compared, because the JSON library puts its own exception name and number
      // before the message.
      EXPECT_TRUE(std::string(e.what()).ends_with(c.message)) << e.what();
    }
  }
}

TEST(KeyText, KeyAIsShownOnlyWhenAsked) {
  const Key key(7, 2, fromHex("A0B1"));
  EXPECT_EQ(key.toString(true), "pos=7, ver=2, key=A0B1");
  // Unlike the JSON forms, the text form leaves the value blank instead of printing a mask.
  EXPECT_EQ(key.toString(false), "pos=7, ver=2, key=");
}

TEST(KeyValues, SelectorsPickKeyAByDefault) {
  Key key(1, 1);
  key.setData(fromHex("0A"), Key::B);
  key.setData(fromHex("0C"), Key::C);
  // 9 names no key, so the value goes to key A. Reading with 0 or -1 finds it there, while 1 and 2
  // select B and C.
  key.setData(fromHex("AA"), 9);
  EXPECT_EQ(key.data(1), fromHex("0A"));
  EXPECT_EQ(key.data(2), fromHex("0C"));
  EXPECT_EQ(key.data(0), fromHex("AA"));
  EXPECT_EQ(key.data(-1), fromHex("AA"));
}

}  // namespace Key_test
}  // namespace
