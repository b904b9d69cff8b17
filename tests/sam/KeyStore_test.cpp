// Key stores: views by position, the CSV and JSON texts, the operator tables and the three
// file forms, the DAT form checked against the openssl command.
// ctest-labels: crypto
#include "Korvel/SAM/KeyStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/support/LogCapture.h"
#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

namespace {
namespace KeyStore_test {

using json = nlohmann::json;
using RFID::Key;
using RFID::KeyStore;
using TestSupport::fromHex;

const std::string testSecretHex = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
const std::string keyHex = "00112233445566778899AABBCCDDEEFF";

std::shared_ptr<Key> keyAt(const std::string& id, int position, const std::string& keyA = keyHex) {
  NFC::MifareSAM::KeyEntry entry;
  entry.verA = 1;
  entry.keyA = fromHex(keyA);
  entry.keyB = fromHex(keyA);
  entry.keyC = fromHex(keyA);
  return std::make_shared<Key>(id, position, entry);
}

KeyStore storeOf(const std::vector<std::shared_ptr<Key>>& keys) {
  KeyStore store;
  for (const auto& key : keys) store.add(key);
  return store;
}

std::string lineOf(const std::string& id, int position) {
  return keyAt(id, position)->toCSV(":");
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The DAT file as the openssl command deciphers it: three-key triple DES, ECB, no padding removed.
std::string decipheredByOpenssl(const std::filesystem::path& path, const std::string& keyHexText) {
  return TestSupport::runShell("openssl enc -d -des-ede3 -nopad -K " + keyHexText + " -in '" + path.string() +
                               "'");
}

// A DAT file made by the openssl command: the plain bytes, zero bytes up to whole blocks of
// 8, enciphered with three-key triple DES in ECB mode.
void datFileByOpenssl(const std::filesystem::path& path, const std::string& plain, const std::string& keyHexText) {
  const std::filesystem::path text = path.string() + ".plain";
  TestSupport::writeFile(text, plain + std::string((8 - plain.size() % 8) % 8, '\0'));
  TestSupport::runShell("openssl enc -des-ede3 -nopad -K " + keyHexText + " -in '" + text.string() + "' -out '" +
                        path.string() + "'");
  std::filesystem::remove(text);
}

class KeyStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override { KeyStore::setSecret(fromHex(testSecretHex)); }
  std::filesystem::path file(const std::string& name) const { return m_dir.path() / name; }

  TestSupport::TempDir m_dir;
};

// Runs first in the program (and alone under ctest), before any test sets a key-store key.
TEST(KeyStoreSecret, TheBuiltInKeyWarnsAtEverySaveAndLoadUntilOneIsSet) {
  if (!KeyStore::usesBuiltInSecret()) GTEST_SKIP() << "a key-store key was set by an earlier test";
  TestSupport::TempDir dir;
  const auto path = (dir.path() / "ks.dat").string();
  KeyStore store = storeOf({keyAt("SUK1", 1)});
  {
    TestSupport::LogCapture capture;
    ASSERT_TRUE(store.save(path));
    KeyStore loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded.toCSV(), store.toCSV());
    const std::string warning =
        "[KeyStore] WARNING: '" + path +
        "' is enciphered under the built-in key-store key; configure a per-device key";
    int warnings = 0;
    for (const auto& line : capture.lines()) warnings += line.ends_with(warning);
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(capture.text().find(keyHex), std::string::npos);
  }
  EXPECT_EQ(TestSupport::readFile(path).find("SUK1"), std::string::npos);

  EXPECT_THROW(KeyStore::setSecret(fromHex(keyHex)), std::invalid_argument);
  EXPECT_TRUE(KeyStore::usesBuiltInSecret());
  KeyStore::setSecret(fromHex(testSecretHex));
  EXPECT_FALSE(KeyStore::usesBuiltInSecret());
  TestSupport::LogCapture capture;
  ASSERT_TRUE(store.save(path));
  EXPECT_EQ(capture.text().find("built-in"), std::string::npos);
  EXPECT_EQ(decipheredByOpenssl(path, testSecretHex).substr(0, store.toCSV().size()), store.toCSV());
}

TEST(KeyStoreViews, KeysComeByPositionAndNextFollowsThatOrder) {
  const auto a = keyAt("A", 3), b = keyAt("B", 0), c = keyAt("C", -1), d = keyAt("D", 0);
  const KeyStore store = storeOf({d, c, b, a});
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"A", "B", "C", "D"}));
  const auto ordered = store.keys();
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered.front(), c);
  EXPECT_EQ(ordered.back(), a);
  EXPECT_EQ(store.at(0), b);  // the first in id order of the two at position 0
  EXPECT_EQ(store.at(7), nullptr);

  std::vector<std::shared_ptr<Key>> walked;
  for (auto key = store.at(-1); key; key = store.next(key)) walked.push_back(key);
  EXPECT_EQ(walked, ordered);
  EXPECT_EQ(store.next(a), nullptr);              // the last one
  EXPECT_EQ(store.next(keyAt("A", 3)), nullptr);  // same id, another object
  EXPECT_EQ(KeyStore().next(a), nullptr);         // empty store
  EXPECT_EQ(store.find("C"), c);
  EXPECT_EQ(store.find("c"), nullptr);
}

TEST(KeyStoreViews, FindAnyAddAndRemove) {
  KeyStore store = storeOf({keyAt("SUK1", 1), keyAt("SUK2", 2), keyAt("MK", 0), keyAt("SUK10", 3)});
  EXPECT_EQ(store.findAny("SUK?").ids(), (std::vector<std::string>{"SUK1", "SUK2"}));
  EXPECT_EQ(store.findAny("SUK*").ids(), (std::vector<std::string>{"SUK1", "SUK10", "SUK2"}));
  EXPECT_EQ(store.findAny("SUK*").name(), "");

  store.add(nullptr);
  store.add("X", nullptr);
  EXPECT_EQ(store.size(), 4u);
  const auto replacement = keyAt("MK", 9);
  store.add(replacement);
  EXPECT_EQ(store.find("MK"), replacement);

  store.remove("nothing");
  store.remove(std::vector<std::string>{"SUK1", "SUK2"});
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"MK", "SUK10"}));
}

TEST(KeyStoreViews, AddingUnderAnotherIdRenamesTheSharedKey) {
  const auto key = keyAt("OLD", 1);
  KeyStore first = storeOf({key});
  KeyStore copy = first;
  KeyStore second;
  second.add("NEW", key);
  EXPECT_EQ(key->id(), "NEW");
  EXPECT_EQ(second.find("NEW"), key);
  // Still filed under the old id elsewhere, now carrying the new one.
  EXPECT_EQ(first.find("OLD"), key);
  EXPECT_EQ(copy.find("OLD")->id(), "NEW");
  EXPECT_EQ(first.toCSV().rfind("NEW:", 0), 0u);
}

TEST(KeyStoreCsv, ALineOfAWrongFieldCountEmptiesTheWholeStore) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::string one = lineOf("ONE", 1) + "\n", two = lineOf("TWO", 2) + "\n";
  for (const Case& c : {
           Case{one + "\n\n" + two, {"EARLIER", "ONE", "TWO"}},  // blank lines skipped
           Case{one + "a:b:c:d:e\n" + two, {}},                  // 5 fields
           Case{one + two + "x", {}},                            // one field at the end
           Case{one + lineOf("ONE", 7), {"EARLIER", "ONE"}},     // no final line end
           Case{"x:1:1:" + keyHex + "\n" + "y:2:2:" + keyHex + "\n",
                {"", "EARLIER"}},  // short lines share ""
       }) {
    KeyStore store = storeOf({keyAt("EARLIER", 0)});
    store.fromCSV(c.text);
    EXPECT_EQ(store.ids(), c.ids) << c.text;
  }
  KeyStore store;
  store.fromCSV(one + lineOf("ONE", 7) + "\n");
  EXPECT_EQ(store.find("ONE")->position(), 7);  // a later line of the same id wins
  EXPECT_EQ(KeyStore().toCSV(), "");
}

TEST(KeyStoreCsv, BadHexStopsTheReadingWithTheDecodersErrorKeepingEarlierKeys) {
  KeyStore store;
  EXPECT_THROW(store.fromCSV(lineOf("ONE", 1) + "\nBAD:2:1:ABC:::0:0:0:0:0:0:0:0:0\n" + lineOf("TWO", 2)),
               std::invalid_argument);
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"ONE"}));
}

TEST(KeyStoreJson, NullForNoKeysAndEveryShapeReadsBack) {
  EXPECT_TRUE(KeyStore().toJson(true).is_null());
  const KeyStore store = storeOf({keyAt("B", 2), keyAt("A", 1)});
  const json shown = store.toJson(true);
  ASSERT_TRUE(shown.is_array());
  EXPECT_EQ(shown[0]["id"], "A");
  EXPECT_EQ(shown[0]["keyA"], keyHex);
  EXPECT_EQ(store.toJson(false)[1]["keyC"], "********");

  struct Case {
    json value;
    std::vector<std::string> ids;
  };
  for (const Case& c : {
           Case{shown, {"A", "B"}},
           Case{json{{"z", keyAt("Z", 1)->toJson(true, 1)}, {"y", keyAt("Y", 2)->toJson(true, 2)}},
                {"Y", "Z"}},
           Case{json::array({json::parse(R"({"position": 1, "version": 1})")}), {""}},
           Case{json(), {}},
       }) {
    KeyStore loaded;
    loaded.fromJson(c.value);
    EXPECT_EQ(loaded.ids(), c.ids) << c.value.dump();
  }

  // An object is a map of keys: a lone key object's members are no keys.
  EXPECT_THROW(KeyStore().fromJson(keyAt("ONE", 1)->toJson(true, 2)), json::type_error);
  EXPECT_THROW(KeyStore().fromJson("SUK1"), json::type_error);

  KeyStore partial;
  json broken = shown;
  broken[1]["verA"] = "1";
  EXPECT_THROW(partial.fromJson(broken), json::type_error);
  EXPECT_EQ(partial.ids(), (std::vector<std::string>{"A"}));
}

TEST(KeyStoreTables, AttributesWithoutKeyValuesAndKeyValuesForTheConsole) {
  NFC::MifareSAM::KeyEntry entry;
  entry.verA = 1;
  entry.verB = 2;
  entry.verC = 3;
  entry.dfAID = 0x123456;
  entry.keyA = fromHex(keyHex);
  KeyStore store;
  store.add(std::make_shared<Key>("SUK1", 3, entry));
  const std::string table = store.toString();
  const std::string line =
      "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+-------"
      "-+------"
      "---------+-----------------+";
  EXPECT_EQ(
      table,
      line + "\n" +
          "|   # | ID        | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | "
          "ExtSET | Key Class     | Key Type        |\n" +
          line + "\n" +
          "|   3 | SUK1      | 01 | 02 | 03 | 123456 |        0 |        0 |         0 |        0 | 0000 |   "
          "  "
          "00 | Host          | TDEA DESFire4   |\n" +
          line);
  EXPECT_EQ(line.size(), 138u);
  EXPECT_EQ(table.find(keyHex), std::string::npos);

  const std::string dump = store.dumpKeys();
  EXPECT_NE(dump.find("|   3 | SUK1      | " + keyHex + " |                                  |"),
            std::string::npos);
  EXPECT_EQ(dump.substr(0, dump.find('\n')).size(), 124u);
  EXPECT_NE(dump.back(), '\n');

  TestSupport::LogCapture capture;
  store.print();
  EXPECT_NE(capture.text().find("[KeyStore] Key entries :"), std::string::npos);
  EXPECT_EQ(capture.text().find(keyHex), std::string::npos);
}

TEST_F(KeyStoreFiles, EachFormRoundTripsAndOnlyExactExtensionsAreCsvOrJson) {
  const KeyStore store = storeOf({keyAt("SUK1", 1), keyAt("MK", 0, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")});
  struct Case {
    std::string name;
    std::string storeName;
    bool plainCsv;
    bool plainJson;
  };
  for (const Case& c :
       {Case{"a.csv", "a", true, false}, Case{"a.json", "a", false, true}, Case{"a.dat", "a", false, false},
        Case{"a.CSV", "a", false, false}, Case{"a.Json", "a", false, false},
        Case{"keys", "keys", false, false}, Case{"ab.cd.dat", "ab.cd", false, false}}) {
    KeyStore saved = store;
    ASSERT_TRUE(saved.save(file(c.name))) << c.name;
    EXPECT_EQ(saved.name(), c.storeName);
    EXPECT_EQ(modeOf(file(c.name)), 0600u) << c.name;
    const std::string bytes = TestSupport::readFile(file(c.name));
    EXPECT_EQ(bytes == store.toCSV(), c.plainCsv) << c.name;
    EXPECT_EQ(bytes == store.toJson(true).dump(4), c.plainJson) << c.name;
    if (!c.plainCsv && !c.plainJson) {
      EXPECT_EQ(bytes.size() % 8, 0u);
      EXPECT_EQ(bytes.find("SUK1"), std::string::npos);
    }
    KeyStore loaded;
    ASSERT_TRUE(loaded.load(file(c.name))) << c.name;
    EXPECT_EQ(loaded.name(), c.storeName);
    EXPECT_EQ(loaded.toCSV(), store.toCSV()) << c.name;
  }
  EXPECT_EQ(KeyStore(file("a.dat").string()).toCSV(), store.toCSV());
}

// Ids of 5 and 6 characters make CSV texts of 40 and 41 bytes: no block added to whole
// blocks, zero bytes up to the next block otherwise.
TEST_F(KeyStoreFiles, TheDatFormIsTheCsvTextEncipheredWithZeroPadding) {
  for (const std::string id : {"ABCDE", "ABCDEF", "ABCDEFG"}) {
    KeyStore store;
    store.add(id, std::make_shared<Key>(5, 1));
    const std::string csv = store.toCSV();
    const auto path = file("pad.dat");
    ASSERT_TRUE(store.save(path));
    const std::size_t padded = (csv.size() + 7) / 8 * 8;
    EXPECT_EQ(TestSupport::readFile(path).size(), padded) << id;
    EXPECT_EQ(decipheredByOpenssl(path, testSecretHex), csv + std::string(padded - csv.size(), '\0')) << id;
  }
  EXPECT_EQ(std::string(":5:1::::0:0:000000:0:0:0:0:0000:00\n").size() + 5, 40u);

  // A file enciphered by openssl under the same key loads as the store's own would.
  datFileByOpenssl(file("ossl.dat"), lineOf("OSSL", 4) + "\n", testSecretHex);
  KeyStore loaded;
  ASSERT_TRUE(loaded.load(file("ossl.dat")));
  EXPECT_EQ(loaded.toCSV(), lineOf("OSSL", 4) + "\n");
}

TEST_F(KeyStoreFiles, SavingNoKeysWritesNothingExceptJsonNull) {
  KeyStore empty;
  for (const char* name : {"x.csv", "x.dat"}) {
    EXPECT_FALSE(empty.save(file(name))) << name;
    EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
  }
  ASSERT_TRUE(empty.save(file("x.json")));
  EXPECT_EQ(TestSupport::readFile(file("x.json")), "null");
  EXPECT_EQ(empty.name(), "x");
  KeyStore loaded;
  EXPECT_FALSE(loaded.load(file("x.json")));  // loaded, but no keys
}

TEST_F(KeyStoreFiles, LoadingMergesAndALaterFileWins) {
  ASSERT_TRUE(storeOf({keyAt("A", 1), keyAt("SHARED", 2)}).save(file("one.csv")));
  ASSERT_TRUE(storeOf({keyAt("B", 3), keyAt("SHARED", 9)}).save(file("two.dat")));
  KeyStore store;
  ASSERT_TRUE(store.load(file("one.csv")));
  ASSERT_TRUE(store.load(file("two.dat")));
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"A", "B", "SHARED"}));
  EXPECT_EQ(store.find("SHARED")->position(), 9);
  EXPECT_EQ(store.name(), "two");
}

TEST_F(KeyStoreFiles, ALineOfFiveFieldsLeavesTheStoreEmptyAndTheLoadFails) {
  TestSupport::writeFile(file("bad.csv"), lineOf("A", 1) + "\n\na:b:c:d:e\n" + lineOf("B", 2) + "\n");
  KeyStore store = storeOf({keyAt("EARLIER", 0)});
  EXPECT_FALSE(store.load(file("bad.csv")));
  EXPECT_TRUE(store.empty());
}

// Every refusal is a false result with a log line that names the file and shows no key bytes.
TEST_F(KeyStoreFiles, UnreadableFilesAreRefusedWithoutShowingTheirContent) {
  TestSupport::writeFile(file("empty.dat"), "");
  TestSupport::writeFile(file("odd.dat"), std::string(13, 'x'));
  TestSupport::writeFile(file("broken.json"), "[{\"keyA\": \"" + keyHex + "\", ");
  TestSupport::writeFile(file("deep.json"), std::string(5000, '[') + std::string(5000, ']'));
  TestSupport::writeFile(file("huge.json"), "[1e999, \"" + keyHex + "\"]");
  std::filesystem::create_directory(file("folder.dat"));
  struct Case {
    std::string name;
    std::string logged;
  };
  for (const Case& c : {
           Case{"missing.csv", "[KeyStore] WARNING: could not load SAM Key Store file '" +
                                   file("missing.csv").string() + "'."},
           Case{"empty.dat", "[KeyStore] ERROR: Empty file '" + file("empty.dat").string() + "'."},
           Case{"folder.dat", "[KeyStore] ERROR: "},
           Case{"odd.dat", "[KeyStore] ERROR: '" + file("odd.dat").string() +
                               "' is not a DAT file (13 bytes, not whole blocks of 8)."},
           Case{"broken.json",
                "[KeyStore] ERROR: JSON parse error in '" + file("broken.json").string() + "'"},
           Case{"deep.json", "[KeyStore] ERROR: JSON parse error in '" + file("deep.json").string() + "'"},
           Case{"huge.json", "[KeyStore] ERROR: JSON parse error in '" + file("huge.json").string() + "'"},
       }) {
    TestSupport::LogCapture capture;
    KeyStore store = storeOf({keyAt("KEPT", 1)});
    EXPECT_FALSE(store.load(file(c.name))) << c.name;
    EXPECT_NE(capture.text().find(c.logged), std::string::npos) << c.name << "\n" << capture.text();
    EXPECT_EQ(capture.text().find(keyHex), std::string::npos) << c.name;
    EXPECT_EQ(store.ids(), (std::vector<std::string>{"KEPT"})) << c.name;
  }
}

TEST_F(KeyStoreFiles, AFileEncipheredUnderAnotherKeyNeverGivesKeys) {
  ASSERT_TRUE(storeOf({keyAt("A", 1), keyAt("B", 2)}).save(file("other.dat")));
  KeyStore::setSecret(fromHex("FEDCBA9876543210FEDCBA98765432100123456789ABCDEF"));
  KeyStore store = storeOf({keyAt("KEPT", 1)});
  TestSupport::LogCapture capture;
  EXPECT_FALSE(store.load(file("other.dat")));
  EXPECT_EQ(store.loadError(), "wrong key-store secret, or not a key-store file");
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"KEPT"}));
  EXPECT_NE(capture.text().find("[KeyStore] ERROR: '" + file("other.dat").string() +
                                "' does not decipher to a key store: wrong key-store secret, or not a key-store file."),
            std::string::npos)
      << capture.text();
}

// A DAT file has no header and no checksum: what a save writes is the only structure there is
// to check. Deciphered, it is key lines (each field in its notation), each ending in a line
// end, then fewer than 8 zero bytes. Bytes that are anything else (what a file made under
// another key deciphers to) are refused whole, even where the line reader would take a made-up
// key from them.
TEST_F(KeyStoreFiles, ADatFileIsTakenOnlyWhenItDeciphersToWhatASaveWrites) {
  const std::string fifteen = lineOf("A", 1);  // A:1:1:<key>:<key>:<key>:0:0:000000:0:0:0:0:0000:00
  const auto withField = [&](std::size_t number, const std::string& value) {
    auto fields = Key::tokenize(fifteen, ":");
    fields[number] = value;
    std::string line;
    for (const auto& field : fields) line += (line.empty() ? "" : ":") + field;
    return line;
  };
  struct Case {
    const char* name;
    std::string plain;  // zero bytes up to whole blocks are added
    std::size_t keys;   // 0: refused
  };
  const std::string block(8, '\0');
  std::string wholeBlocks = fifteen;  // a longer id, up to whole blocks of 8: no fill follows
  while (wholeBlocks.size() % 8 != 0) wholeBlocks.insert(0, "X");
  for (const Case& c : {
           Case{"a whole line", fifteen + "\n", 1},
           Case{"the short form", "any:3:1:" + keyHex + "\n", 1},
           Case{"blank lines, a negative position, a hexadecimal number",
                "\n" + withField(1, "-2") + "\n\nB" + withField(2, "0x1f").substr(1) + "\n", 2},
           Case{"integer fields with a sign", withField(1, "+3") + "\n", 1},
           Case{"an octal version", withField(2, "017") + "\n", 1},
           Case{"a version of octal digits with a 9", withField(2, "019") + "\n", 0},
           Case{"a sign before a hexadecimal number", withField(1, "-0x10") + "\n", 0},
           // The line reader takes this for one key with no value at position 0.
           Case{"a made-up key", "\x93\x17:zz:\xc4\x88:\n", 0},
           Case{"no line end at the end", fifteen, 0},
           Case{"no line end at the end of whole blocks", wholeBlocks, 0},
           Case{"whole blocks with a line end", wholeBlocks.substr(1) + "\n", 1},
           Case{"a zero byte inside", fifteen + std::string("\n\0", 2) + lineOf("B", 2) + "\n", 0},
           Case{"a whole block of fill", fifteen + "\n" + std::string((8 - (fifteen.size() + 1) % 8) % 8, '\0') + block, 0},
           Case{"all zero bytes", block, 0},
           Case{"a position that is no number", withField(1, "x") + "\n", 0},
           Case{"an empty version", withField(2, "") + "\n", 0},
           Case{"a hexadecimal number without digits", withField(2, "0x") + "\n", 0},
           Case{"a SET that is not hexadecimal", withField(13, "zz00") + "\n", 0},
           Case{"an empty application", withField(8, "") + "\n", 0},
           Case{"a key of an odd length", withField(4, "ABC") + "\n", 0},
           Case{"a key that is not hexadecimal", withField(5, std::string(32, 'g')) + "\n", 0},
           Case{"a line of 14 fields", fifteen.substr(0, fifteen.rfind(':')) + "\n", 0},
           Case{"a good line, then one of the short form with a bad key", fifteen + "\nany:3:1:XY\n", 0},
           Case{"text", "This is not a key store.\n", 0},
       }) {
    SCOPED_TRACE(c.name);
    const auto path = file("case.dat");
    datFileByOpenssl(path, c.plain, testSecretHex);
    KeyStore store = storeOf({keyAt("KEPT", 7)});
    TestSupport::LogCapture capture;
    bool loaded = false;
    ASSERT_NO_THROW(loaded = store.load(path.string()));
    EXPECT_EQ(loaded, c.keys > 0);
    EXPECT_EQ(store.size(), 1 + c.keys);
    EXPECT_EQ(store.loadError(), c.keys > 0 ? "" : "wrong key-store secret, or not a key-store file");
    EXPECT_EQ(capture.text().find(keyHex), std::string::npos);
  }
}

TEST_F(KeyStoreFiles, AFailedSaveKeepsTheOldFileAndIsReported) {
  const auto path = file("keys.dat");
  ASSERT_TRUE(storeOf({keyAt("OLD", 1)}).save(path));
  const std::string before = TestSupport::readFile(path);
  std::vector<std::shared_ptr<Key>> many;
  for (int i = 0; i < 64; ++i) many.push_back(keyAt("K" + std::to_string(i), i));
  KeyStore bigger = storeOf(many);

  TestSupport::LogCapture capture;
  const bool saved = TestSupport::underFileSizeLimit(4096, [&] { return bigger.save(path.string()); });

  EXPECT_FALSE(saved);
  EXPECT_EQ(bigger.name(), "");
  EXPECT_EQ(TestSupport::readFile(path), before);
  EXPECT_EQ(TestSupport::entries(m_dir.path()), (std::vector<std::string>{"keys.dat"}));
  EXPECT_NE(capture.text().find("[KeyStore] ERROR: could not save file '" + path.string() + "'."),
            std::string::npos);
  EXPECT_FALSE(bigger.save(file("no/such/dir/keys.dat")));
}

// Ids come from lines as they are; one that is not UTF-8 has no JSON form. The save is
// refused like any other failed save, and the old file stays.
TEST_F(KeyStoreFiles, AnIdWithoutAJsonFormFailsTheJsonSaveOnly) {
  const auto path = file("keys.json");
  ASSERT_TRUE(storeOf({keyAt("OLD", 1)}).save(path));
  const std::string before = TestSupport::readFile(path);
  KeyStore store;
  store.fromCSV(lineOf("K\xff", 2));
  ASSERT_EQ(store.size(), 1u);
  TestSupport::LogCapture capture;
  bool saved = true;
  EXPECT_NO_THROW(saved = store.save(path.string()));
  EXPECT_FALSE(saved);
  EXPECT_EQ(store.name(), "");
  EXPECT_EQ(TestSupport::readFile(path), before);
  EXPECT_NE(capture.text().find("[KeyStore] ERROR: could not save file '" + path.string() + "'."),
            std::string::npos);
  EXPECT_TRUE(store.save(file("keys.dat")));
  EXPECT_EQ(KeyStore(file("keys.dat")).ids(), store.ids());
}

// The line forms (CSV, and DAT, which enciphers the same text) cannot carry an id that holds
// the field separator, a line end or a zero byte: such a file would load as no key at all.
// Their save is refused like any failed save, the old file kept; the JSON form carries them.
TEST_F(KeyStoreFiles, AnIdTheLineFormCannotHoldFailsTheCsvAndDatSaves) {
  for (const std::string& id : {std::string("A:B"), std::string("A\nB"), std::string("A\0B", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    const KeyStore store = storeOf({keyAt("FIRST", 1), keyAt(id, 2)});
    for (const char* name : {"keys.csv", "keys.dat"}) {
      const auto path = file(name);
      ASSERT_TRUE(storeOf({keyAt("OLD", 1)}).save(path));
      const std::string before = TestSupport::readFile(path);
      KeyStore saving = store;
      TestSupport::LogCapture capture;
      EXPECT_FALSE(saving.save(path.string())) << name;
      EXPECT_EQ(TestSupport::readFile(path), before) << name;
      EXPECT_NE(capture.text().find("[KeyStore] ERROR: could not save file '" + path.string() + "'."),
                std::string::npos)
          << name;
    }
    KeyStore saving = store;
    ASSERT_TRUE(saving.save(file("keys.json")));
    EXPECT_EQ(KeyStore(file("keys.json")).ids(), store.ids());
  }
}

// A save killed half-way leaves a scratch file that may hold key values in clear; the next
// save of the same file removes it.
TEST_F(KeyStoreFiles, TheNextSaveRemovesScratchFilesOfKilledSaves) {
  TestSupport::writeFile(file(".keys.csv.Ab12Cd"), lineOf("HALF", 1));
  TestSupport::writeFile(file(".other.csv.Ab12Cd"), "not ours");
  TestSupport::LogCapture capture;
  ASSERT_TRUE(storeOf({keyAt("A", 1)}).save(file("keys.csv")));
  EXPECT_EQ(TestSupport::entries(m_dir.path()), (std::vector<std::string>{".other.csv.Ab12Cd", "keys.csv"}));
  EXPECT_NE(capture.text().find("[KeyStore] WARNING: removed '" + file(".keys.csv.Ab12Cd").string() +
                                "', left by an interrupted save"),
            std::string::npos);
}

// The text entry behind load, as a fuzzer drives it: any bytes in any form give keys, false
// or one of the documented exceptions, never a crash (ASan watches).
TEST_F(KeyStoreFiles, ArbitraryContentNeverCrashesTheReaders) {
  std::mt19937 random(20261214);
  const std::vector<std::string> seeds = {
      lineOf("SEED", 1) + "\n" + lineOf("TWO", 2) + "\n",
      storeOf({keyAt("SEED", 1)}).toJson(true).dump(),
      json::array({keyAt("SEED", 1)->toJson(true, 1), keyAt("U", 2)->toJson(true, 0)}).dump(),
  };
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string content = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e)
      content[random() % content.size()] = "0123456789:.-e\"[]{}x\n\0"[random() % 22];
    if (i % 7 == 6) content.resize(random() % content.size());
    for (const char* path : {"f.csv", "f.json", "f.dat"}) {
      KeyStore store;
      try {
        accepted += store.loadContent(path, content);
      } catch (const std::invalid_argument&) {
      } catch (const json::exception&) {
      }
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_THROW(KeyStore().loadContent("f.json", R"([{"position": 1e300, "version": 1}])"),
               std::invalid_argument);
}

}  // namespace KeyStore_test
}  // namespace
