/*
 * Exercises a flat store of Variant values under slash-separated keys, kept in SQLite or JSON
 * files. Most tests fill a store with storeOf(), save it into the fixture's directory and judge
 * the result from outside, with the sqlite3 tool or by the file's text, mode and neighbours,
 * before loading it back. Loading adds to what a store holds and replaces equal keys. The failure
 * tests break a save or a load on purpose and check that the old file or the old settings survive.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/SettingStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using LinuxLib::SettingStore;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using nlohmann::json;

namespace {
namespace setting_store_test {

// Runs the sqlite3 command-line tool on a database; its output.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // Error messages are merged into the output so that a failed command shows up in the comparison.
  // The SQL stands in double quotes for the shell, so it may contain single quotes but no double
  // quotes or dollar signs.
  const std::string command = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// A file that cannot be opened gives an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const std::filesystem::path& path) {
  // Zeroed first, so a failed stat() yields mode 0, which matches no expected mode. The mask drops
  // the file type and keeps the permission bits.
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The C++ type of each literal decides the Variant's type, so 1 and 1u are different settings to
// the tests that check types.
SettingStore storeOf(std::initializer_list<std::pair<const std::string, Variant>> entries) {
  SettingStore store;
  store.load(VariantMap::Entries(entries));
  return store;
}

class SettingStoreFiles : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return m_dir.path() / name; }

  // gtest builds a new fixture for each test, so each starts in its own directory. Tests that
  // count directory entries rely on this.
  TestSupport::TempDir m_dir;
};

TEST(SettingStore, SharesTheVariantMapKeyModel) {
  SettingStore store;
  store.set("mqtt/url", "tcp://127.0.0.1:1883");
  // A nested map is flattened into one key per leaf, here mqtt/tls/ca and mqtt/tls/on. get() on
  // the common prefix gathers them into a map again.
  store.set("mqtt/tls", Variant(VariantMap(VariantMap::Entries{{"on", true}, {"ca", "x.pem"}})));
  store["mqtt/id"] = 4;
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"mqtt/id", "mqtt/tls/ca", "mqtt/tls/on", "mqtt/url"}));
  EXPECT_EQ(store.get("mqtt/tls").toString(), R"({"ca":"x.pem","on":true})");
  EXPECT_TRUE(store.exists("mqtt/url"));
  // A mere prefix of other keys does not count as a setting.
  EXPECT_FALSE(store.exists("mqtt"));
  // merge() keeps values that are already there, so mqtt/id stays 4 and only mqtt/qos is new.
  // fromMap() overwrites, which is why the same entry then gives 9.
  store.merge(VariantMap(VariantMap::Entries{{"mqtt/id", 9}, {"mqtt/qos", 1}}));
  EXPECT_EQ(store.get("mqtt/id"), Variant(4));
  store.fromMap(VariantMap(VariantMap::Entries{{"mqtt/id", 9}}));
  EXPECT_EQ(store.toMap()["mqtt/id"], Variant(9));
  EXPECT_EQ(store.toMap().size(), 5u);
}

TEST(SettingStore, JsonFormAppendsToArrays) {
  struct Case {
    SettingStore store;
    const char* json;
  };
  // Numeric parts below the top level append to an array in key order and are not used as
  // positions. Keys sort as text, so l/10 comes before l/2 and gives [0,1,10,2], and a lone x/5
  // becomes the first element. At the top level a number stays a member name, as "0" does.
  const Case cases[] = {
      {storeOf({{"a/b", 1}, {"a/c", "x"}}), R"({"a":{"b":1,"c":"x"}})"},
      {storeOf({{"l/0", 1}, {"l/1", 2}}), R"({"l":[1,2]})"},
      {storeOf({{"x/5", 9}}), R"({"x":[9]})"},
      {storeOf({{"l/0", 0}, {"l/1", 1}, {"l/10", 10}, {"l/2", 2}}), R"({"l":[0,1,10,2]})"},
      {storeOf({{"0/a", true}, {"n", Variant()}, {"d", 0.25}}), R"({"0":{"a":true},"d":0.25,"n":null})"},
      {storeOf({}), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.store.toJson(), json::parse(c.json));
  }
  try {
    storeOf({{"a", 1}, {"a/b", 2}}).toJson();
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    // Raised because a already holds the number 1 when a/b needs it to be an object.
    EXPECT_EQ(e.id, 305);
  }
  try {
    storeOf({{"a/b", 1}, {"a/b/0", 2}}).toJson();
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    // Raised because a/b holds a number when a/b/0 tries to append to it.
    EXPECT_EQ(e.id, 308);
  }
}

TEST(SettingStore, FromJsonAddsWithoutCounts) {
  SettingStore store = storeOf({{"keep", 1}, {"a", 2}});
  // Only leaves become keys, so the empty array e leaves no trace, while the null at l/1/k is kept
  // as an empty Variant.
  store.fromJson(json::parse(R"({"a":"x","l":[true,{"k":null}],"e":[]})"));
  EXPECT_EQ(store.toMap(),
            VariantMap(VariantMap::Entries{{"a", "x"}, {"keep", 1}, {"l/0", true}, {"l/1/k", Variant()}}));
  SettingStore root;
  root.fromJson(json::parse("[7]"));
  EXPECT_EQ(root.keys(), (std::vector<std::string>{"0"}));
}

TEST(SettingStore, TableMasksSecrets) {
  // Keys ending in "pass" or "password" are masked, in capitals too; "passwordHint" does not end
  // that way. The key column is 14 characters wide, the length of "unset/password", so changing
  // that key shifts the expected rows below.
  const SettingStore store = storeOf({{"mqtt/password", "hunter2"},
                                      {"ftp/PASS", "s3cret"},
                                      {"ftp/user", "ann"},
                                      {"unset/password", Variant()}});
  const std::string table = store.toString();
  EXPECT_EQ(table.find("hunter2"), std::string::npos);
  EXPECT_EQ(table.find("s3cret"), std::string::npos);
  EXPECT_NE(table.find("| ftp/user       : ann        |"), std::string::npos) << table;
  EXPECT_NE(table.find("| mqtt/password  : ********   |"), std::string::npos) << table;
  EXPECT_NE(table.find("| SETTING        | VALUE      |"), std::string::npos) << table;
  EXPECT_TRUE(SettingStore::isSecret("samServer/password"));
  EXPECT_TRUE(SettingStore::isSecret("keypass"));
  EXPECT_FALSE(SettingStore::isSecret("passwordHint"));
  store.print();
}

TEST_F(SettingStoreFiles, FormIsChosenByExtension) {
  const SettingStore store = storeOf({{"a", 1}});
  for (const char* name : {"settings.sqlite", "config.db", "s.sqlite3"}) {
    ASSERT_TRUE(store.save(file(name))) << name;
    EXPECT_EQ(sqlite(file(name), "SELECT key, value, type FROM settings;"), "a|1|2\n") << name;
  }
  ASSERT_TRUE(store.save(file("settings.json")));
  EXPECT_EQ(json::parse(fileText(file("settings.json"))), json::parse(R"({"a":1})"));
  // An unknown extension is refused before anything is created, unless the caller names the form.
  // Loading follows the same rule.
  EXPECT_FALSE(store.save(file("settings.txt")));
  EXPECT_FALSE(std::filesystem::exists(file("settings.txt")));
  EXPECT_TRUE(store.save(file("settings.txt"), SettingStore::FileType::JSON));
  SettingStore loaded;
  EXPECT_FALSE(loaded.load(file("settings.txt")));
  EXPECT_TRUE(loaded.load(file("settings.txt"), SettingStore::FileType::JSON));
  EXPECT_TRUE(loaded.load(file("config.db")));
  EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"a"}));
}

TEST_F(SettingStoreFiles, SqliteTableHoldsExactlyTheSettings) {
  const auto db = file("settings.db");
  // Five old rows against three new settings: a save that only added or replaced rows would leave
  // more than three.
  sqlite(db,
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);"
         "INSERT INTO settings VALUES ('o1','1',2),('o2','2',2),('o3','3',2),('o4','4',2),('o5','5',2);");
  const SettingStore store = storeOf({{"mqtt/url", "tcp://h:1883"}, {"mqtt/qos", 1u}, {"it's", 0.5}});
  ASSERT_TRUE(store.saveSQLite(db));
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM settings;"), "3\n");
  // The type column tells apart values that look alike as text: 1u is stored as 1 with type 3,
  // while the plain int 1 in the tests above has type 2. The quote in "it's" shows that keys
  // cannot break the SQL.
  EXPECT_EQ(sqlite(db, "SELECT key, value, type FROM settings ORDER BY key;"),
            "it's|0.5|4\nmqtt/qos|1|3\nmqtt/url|tcp://h:1883|1\n");
  EXPECT_EQ(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='settings';"),
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)\n");

  // mqtt/qos is in both places and takes the file's 1u, while other is only in memory and stays.
  SettingStore loaded = storeOf({{"other", true}, {"mqtt/qos", 2u}});
  ASSERT_TRUE(loaded.loadSQLite(db));
  EXPECT_EQ(loaded.toMap(),
            VariantMap(VariantMap::Entries{
                {"it's", 0.5}, {"mqtt/qos", 1u}, {"mqtt/url", "tcp://h:1883"}, {"other", true}}));
}

TEST_F(SettingStoreFiles, FilesAreCreatedForTheOwnerOnly) {
  const SettingStore store = storeOf({{"mqtt/password", "hunter2"}});
  ASSERT_TRUE(store.saveSQLite(file("new.db")));
  ASSERT_TRUE(store.saveJSON(file("new.json")));
  EXPECT_EQ(modeOf(file("new.db")), 0600u);
  EXPECT_EQ(modeOf(file("new.json")), 0600u);
}

// A save that cannot commit (another connection is reading the table) rolls back: the
// old rows stay.
TEST_F(SettingStoreFiles, FailedSqliteSaveKeepsTheOldSettings) {
  const auto db = file("settings.db");
  ASSERT_TRUE(storeOf({{"old/a", 1}, {"old/b", 2}}).saveSQLite(db));
  {
    SQLite::Database reader(db.string());
    SQLite::Transaction reading(reader);
    SQLite::Statement count(reader, "SELECT count(*) FROM settings");
    // The transaction takes its read lock with this first step, not when it begins, and holds it
    // to the end of the block. The save inside the block therefore cannot commit.
    ASSERT_TRUE(count.executeStep());
    EXPECT_FALSE(storeOf({{"new", 3}}).saveSQLite(db));
  }
  EXPECT_EQ(sqlite(db, "SELECT key, value FROM settings ORDER BY key;"), "old/a|1\nold/b|2\n");
}

TEST_F(SettingStoreFiles, SqliteErrorsAreReportedNotThrown) {
  SettingStore store = storeOf({{"keep", 1}});
  EXPECT_FALSE(store.loadSQLite(file("missing.db")));
  // SQLite does not read a file on opening it, so the bad header shows only when a statement runs.
  // Both loading and saving have to handle that late error.
  std::ofstream(file("text.db")) << "not a database at all, just some text that is long enough";
  EXPECT_FALSE(store.loadSQLite(file("text.db")));
  EXPECT_FALSE(store.saveSQLite(file("text.db")));
  EXPECT_FALSE(store.saveSQLite(file("no/such/dir.db")));
  sqlite(file("empty.db"), "CREATE TABLE other (x);");
  EXPECT_FALSE(store.loadSQLite(file("empty.db")));
  // The table is well formed, but the loader does not accept the row's type, so the whole load
  // fails and t is not added.
  sqlite(file("odd.db"),
         "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);"
         "INSERT INTO settings VALUES ('t','x',42);");
  EXPECT_FALSE(store.loadSQLite(file("odd.db")));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"keep"}));
}

TEST_F(SettingStoreFiles, JsonFileIsReplacedWhole) {
  const auto path = file("settings.json");
  // The old content is much longer than the new, so writing over it without truncating would leave
  // a tail of x characters.
  std::ofstream(path) << std::string(4096, 'x');
  const SettingStore store = storeOf({{"a/b", 1}, {"a/c", "x"}});
  ASSERT_TRUE(store.saveJSON(path));
  EXPECT_EQ(fileText(path), "{\n    \"a\": {\n        \"b\": 1,\n        \"c\": \"x\"\n    }\n}");
  // A second, independent parser confirms that the file is valid JSON.
  const std::string command = TestSupport::systemPython() + " -m json.tool " + path.string() + " > /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);

  SettingStore loaded = storeOf({{"z", 0}});
  ASSERT_TRUE(loaded.loadJSON(path));
  EXPECT_EQ(loaded.keys(), (std::vector<std::string>{"a/b", "a/c", "z"}));
  EXPECT_FALSE(store.saveJSON(file("no/such/dir.json")));
}

// A save that runs out of room half-way (here: the process may not write files past 64 bytes)
// keeps the old file whole and leaves no scratch file beside it.
TEST_F(SettingStoreFiles, FailedJsonSaveKeepsTheOldFile) {
  const auto path = file("settings.json");
  ASSERT_TRUE(storeOf({{"old", 1}}).saveJSON(path));
  const std::string before = fileText(path);
  const SettingStore bigger = storeOf({{"new/a", std::string(200, 'a')}, {"new/b", 2}});

  // The first value alone has 200 characters, so the text cannot fit within the 64-byte limit.
  const bool savedWhole = TestSupport::underFileSizeLimit(64, [&] { return bigger.saveJSON(path); });

  // The three checks belong together: the failure is reported, the old text is intact and
  // settings.json is the only entry.
  EXPECT_FALSE(savedWhole);
  EXPECT_EQ(fileText(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST_F(SettingStoreFiles, HostileJsonFilesGiveClearErrors) {
  SettingStore store;
  EXPECT_FALSE(store.loadJSON(file("missing.json")));
  std::ofstream(file("truncated.json")) << R"({"a":[1,2)";
  // A missing file returns false, but a file with bad content throws, so callers have to handle
  // both.
  EXPECT_THROW(store.loadJSON(file("truncated.json")), json::parse_error);
  // The brackets balance, so this is valid JSON refused for its depth alone. Code that recursed
  // once per level could run out of stack.
  std::ofstream(file("deep.json")) << std::string(100000, '[') << std::string(100000, ']');
  EXPECT_THROW(store.loadJSON(file("deep.json")), std::invalid_argument);
  EXPECT_TRUE(store.keys().empty());
}

// Settings with no JSON form (keys mixing a value with a sub-path, text that is not UTF-8)
// are reported, not thrown, and leave the file as it was.
TEST_F(SettingStoreFiles, SettingsWithoutAJsonFormAreNotSaved) {
  const auto path = file("settings.json");
  ASSERT_TRUE(storeOf({{"old", 1}}).saveJSON(path));
  const std::string before = fileText(path);
  // Each case fails for its own reason: a would be both text and an object, l both an array and an
  // object with member x, and \xe9 on its own is not valid UTF-8.
  const std::pair<const char*, SettingStore> cases[] = {
      {"value and sub-path", storeOf({{"a", "x"}, {"a/b", "y"}})},
      {"array and member", storeOf({{"l/0", 1}, {"l/x", 2}})},
      {"not UTF-8", storeOf({{"name", "caf\xe9"}})},
  };
  for (const auto& [what, store] : cases) {
    SCOPED_TRACE(what);
    // A new capture for each case, so a message from an earlier one cannot satisfy the check.
    TestSupport::LogCapture log;
    // Starts as true so that an exception, which would skip the assignment, also fails the check
    // below.
    bool saved = true;
    EXPECT_NO_THROW(saved = store.saveJSON(path));
    EXPECT_FALSE(saved);
    EXPECT_NE(log.text().find("[Settings] saveJSON(): settings cannot be written as JSON to '" + path.string() + "': "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(fileText(path), before);
    EXPECT_EQ(TestSupport::entries(path.parent_path()), std::vector<std::string>{"settings.json"});
  }
}

// Text holding a number beyond the double range is kept as text and reads back the same.
TEST_F(SettingStoreFiles, TextThatIsNotJsonIsSavedAsText) {
  const auto path = file("settings.json");
  // Both texts look like JSON objects. The second even parses, but its member name contains a
  // slash, so unfolding it would come back as the key t/2/_sik and not as the text t.
  const SettingStore store = storeOf({{"s", R"({"a":1e400})"}, {"t", R"({"2/_sik":6})"}});
  ASSERT_TRUE(store.saveJSON(path));
  SettingStore loaded;
  ASSERT_TRUE(loaded.loadJSON(path));
  EXPECT_EQ(loaded.toMap(), store.toMap());
}

// Files whose member names are not single key parts are refused whole, the store unchanged.
TEST_F(SettingStoreFiles, FilesWithSlashesInMemberNamesAreRefused) {
  // Once loaded, a member named "a/b" could not be told from member b inside an object a.
  for (const char* text : {R"({"a":"x","a/b":"y"})", R"({"l":[1],"l/x":2})", R"({"2/_sik":6})"}) {
    SCOPED_TRACE(text);
    std::ofstream(file("odd.json"), std::ios::trunc) << text;
    SettingStore store = storeOf({{"keep", 1}});
    EXPECT_THROW(store.loadJSON(file("odd.json")), std::invalid_argument);
    EXPECT_EQ(store.keys(), std::vector<std::string>{"keep"});
  }
}

// A save killed mid-write (here by the signal of the file-size limit) leaves its hidden
// scratch file; the next save removes it, and nothing that only looks like one: other
// names, a directory, a scratch file a save in progress holds.
TEST_F(SettingStoreFiles, NextSaveRemovesScratchFilesOfKilledSaves) {
  const auto path = file("settings.json");
  const SettingStore big = storeOf({{"a", std::string(100000, 'a')}});
  // The limits and the fatal signal stay in the child, so the test process itself can go on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit noCore{0, 0};
    const rlimit small{4096, 4096};
    // SIGXFSZ dumps core by default; a zero limit prevents the core file.
    setrlimit(RLIMIT_CORE, &noCore);
    setrlimit(RLIMIT_FSIZE, &small);
    // An ignored signal would be inherited across fork(), and the write would then merely fail
    // instead of killing the process.
    std::signal(SIGXFSZ, SIG_DFL);
    big.saveJSON(path);
    // Reached only if the signal did not come, which the status check then reports. _exit() keeps
    // the child from running the test program's exit handlers.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const auto left = TestSupport::entries(m_dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".settings.json.", 0), 0u) << left[0];

  // Each name misses the scratch pattern in one respect: another target, a dash in the suffix,
  // five or seven characters instead of six, a trailing tilde, or no leading dot.
  const std::vector<std::string> lookAlikes = {".other.json.abc123",     ".settings.json.ab-123",
                                               ".settings.json.abc12",   ".settings.json.abc1234",
                                               ".settings.json.abc123~", "settings.json.abc123"};
  for (const auto& name : lookAlikes) TestSupport::writeFile(file(name), "keep");
  // The name fits the pattern, so only the file type protects this one.
  std::filesystem::create_directory(file(".settings.json.dir123"));
  TestSupport::writeFile(file(".settings.json.Busy42"), "being written");
  const int busy = ::open(file(".settings.json.Busy42").c_str(), O_RDONLY | O_CLOEXEC);
  // Here both name and type fit, and the lock alone marks the file as in use. flock() locks belong
  // to the open file, so this one also blocks a save in the same process that opens the file
  // again.
  ASSERT_EQ(flock(busy, LOCK_EX), 0);

  TestSupport::LogCapture log;
  ASSERT_TRUE(storeOf({{"a", 1}}).saveJSON(path));
  ::close(busy);
  std::vector<std::string> expected = lookAlikes;
  expected.insert(expected.end(), {".settings.json.Busy42", ".settings.json.dir123", "settings.json"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TestSupport::entries(m_dir.path()), expected);
  EXPECT_NE(log.text().find("removed '" + file(left[0]).string() + "', left by an interrupted save"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(json::parse(fileText(path)), json::parse(R"({"a":1})"));
}

// A first SQLite save that cannot write its pages (file-size limit) leaves no file behind.
TEST_F(SettingStoreFiles, FailedFirstSqliteSaveLeavesNoFile) {
  // SQLite pages are at least 512 bytes, so not even the first one fits within 64.
  const bool saved =
      TestSupport::underFileSizeLimit(64, [&] { return storeOf({{"a", 1}}).saveSQLite(file("new.db")); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(TestSupport::entries(m_dir.path()), std::vector<std::string>{});
}

}  // namespace setting_store_test
}  // namespace
