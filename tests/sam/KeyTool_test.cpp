// The key tool: key normalisation, derivation recomputed with the openssl command, key
// templates and their errors, the password of -r and the master-key dialogue, also over a
// pseudo terminal through a driver that runs the tool as the program will.
// ctest-labels: crypto
#include "Korvel/SAM/KeyTool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "Korvel/SAM/KeyStore.h"
#include "Korvel/SAM/KeyTemplate.h"
#include "tests/support/ChildModes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

namespace {
namespace KeyTool_test {

using json = nlohmann::json;
using RFID::Key;
using RFID::KeyStore;
using TestSupport::fromHex;
using TestSupport::toHex;

// Twenty-four bytes, the three 8-byte DES keys that openssl's -des-ede3 takes. The tests that
// encipher or decipher a store file by command use a secret of the same size.
const std::string testSecretHex = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
// Chosen together with fixedHex so that their XOR is easy to recognise: 00^F0 = F0, 11^F1 = E0,
// and so on down to FF^FF = 00, which gives F0E0D0C0B0A090807060504030201000 in the tests that
// combine both as seeds.
const std::string masterHex = "00112233445566778899AABBCCDDEEFF";
const std::string fixedHex = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";

// Brings the output of openssl kdf, byte pairs with colons between them and a line end, to the
// plain form of toHex, so that the two compare as strings. The cast is needed because std::isspace
// is undefined for negative char values.
std::string withoutColonsAndBlanks(const std::string& text) {
  std::string result;
  for (char c : text)
    if (c != ':' && !std::isspace(static_cast<unsigned char>(c))) result += c;
  return result;
}

// RFC 5869 HKDF-SHA-256 by the openssl command; the texts are plain words in these tests.
std::string hkdfByOpenssl(const std::string& keyHex, const std::string& salt, const std::string& info) {
  // Asks for as many bytes as the input key has, so a 16-byte key gives 16 bytes. Salt and info
  // stand unquoted in the shell command, so a test may only pass texts without blanks or shell
  // characters.
  return withoutColonsAndBlanks(TestSupport::runShell(
      "openssl kdf -keylen " + std::to_string(keyHex.size() / 2) + " -kdfopt digest:SHA256 -kdfopt hexkey:" +
      keyHex + " -kdfopt salt:" + salt + " -kdfopt info:" + info + " HKDF"));
}

// SHA-256 of the bytes by the openssl command, upper-case hex.
std::string sha256ByOpenssl(const std::string& bytes) {
  // The bytes travel through a file rather than the command line, so key bytes such as 00 or a
  // quote reach openssl unchanged.
  TestSupport::TempDir dir;
  TestSupport::writeFile(dir.path() / "in", bytes);
  const std::string out =
      TestSupport::runShell("openssl dgst -sha256 -hex '" + (dir.path() / "in").string() + "'");
  // The digest follows the last '=' of the output line. The file's path stands before it, so
  // searching from the end keeps an '=' in the path from cutting at the wrong place.
  std::string digest = withoutColonsAndBlanks(out.substr(out.rfind('=') + 1));
  // openssl dgst prints lower-case digits, while the values compared with toHex here are upper
  // case.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digest;
}

// The check value is the first three bytes of the SHA-256 over the key's bytes, not over its hex
// text, hence the conversion before hashing.
std::string kcvByOpenssl(const std::string& keyHex) {
  const auto key = fromHex(keyHex);
  return sha256ByOpenssl(std::string(key.begin(), key.end())).substr(0, 6);
}

// A console over strings: what the operator types, and what the tool shows.
struct ScriptedConsole {
  // With nothing typed the input is at its end from the start, so a test that passes no text also
  // shows that the tool gets by without an answer.
  explicit ScriptedConsole(const std::string& typed = "") : in(typed) {}
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  // Must stay the last member: members are initialised in the order of declaration, and the
  // console is built from the three streams above it.
  KST::Console console{in, out, err};
};

// An empty text stands for a key value that is not given, which the tool may then derive.
json keyObject(const std::string& id, int position, const std::string& keyA = "",
               const std::string& keyB = "", const std::string& keyC = "") {
  // Starts from the JSON that Key itself writes, so the object has the members the template parser
  // expects, and then overwrites only what the tests vary.
  json key = Key(id, position, NFC::MifareSAM::KeyEntry{}).toJson(true, 2);
  key["keyA"] = keyA;
  key["keyB"] = keyB;
  key["keyC"] = keyC;
  key["verA"] = 1;
  return key;
}

// The SAM master entry: an AES-128 host key, as host authentication needs.
json masterObject(const std::string& id) {
  // Position 0 is what makes an entry the master entry; the id is free and only feeds the
  // derivation as its info text.
  json key = keyObject(id, 0);
  // Without this the entry keeps the default type, TDEA DESFire4, and the tool refuses it as a
  // master key, as the case "a DES master key" shows.
  key["SET"] = "2000";
  return key;
}

json psamKeys() {
  // One entry for each way a key can go: MK is filled from the master key, SUK1 has no key A and
  // is derived although key B is given, FIX has all three values and is kept, and NEG at position
  // -1 stays empty without stopping the file from being written.
  return json::array({masterObject("MK"), keyObject("SUK1", 1, "", fixedHex),
                      keyObject("FIX", 2, fixedHex, masterHex, fixedHex), keyObject("NEG", -1)});
}

class KeyTool : public ::testing::Test {
 protected:
  // The secret is held by the KeyStore class, not by a store object, and some tests replace it.
  // Setting it before each test keeps them independent of the order they run in.
  void SetUp() override { KeyStore::setSecret(fromHex(testSecretHex)); }
  std::string file(const std::string& name) const { return (m_dir.path() / name).string(); }
  // The name without its extension becomes the start of the output files' names: tmpl.json with a
  // SAM called PSAM gives tmpl-psam.dat in the same directory.
  std::string writeTemplate(const json& content, const std::string& name = "tmpl.json") const {
    TestSupport::writeFile(file(name), content.dump(2));
    return file(name);
  }
  static json templateOf(const std::string& masterKey, json sams) {
    return json{{"masterKey", masterKey}, {"salt", "s4lt"}, {"sams", std::move(sams)}};
  }

  TestSupport::TempDir m_dir;
};

TEST(KeyNormalisation, HexIsAlignedRightAndOtherTextIsHashed) {
  struct Case {
    std::string text;
    int length;
    std::string expected;
  };
  // Hexadecimal text is padded with zeros on the left, so the odd "123" becomes ...0123. Any other
  // character, even the x of "0x12" or a blank, turns the whole text into a pass phrase, of which
  // the first 16 bytes of the SHA-256 are used. At length 20 those 16 bytes are aligned right as
  // well, behind four zero bytes.
  for (const Case& c : {
           Case{"1234", 16, "00000000000000000000000000001234"},
           Case{"123", 16, "00000000000000000000000000000123"},
           Case{"abc", 16, "00000000000000000000000000000ABC"},
           Case{"", 16, "00000000000000000000000000000000"},
           Case{"1", 4, "00000001"},
           Case{masterHex + "AABB", 16, masterHex + "AABB"},  // longer stays longer
           Case{"pass phrase", 16, sha256ByOpenssl("pass phrase").substr(0, 32)},
           Case{"0x12", 16, sha256ByOpenssl("0x12").substr(0, 32)},
           Case{"12 34", 16, sha256ByOpenssl("12 34").substr(0, 32)},
           Case{"x", 20, "00000000" + sha256ByOpenssl("x").substr(0, 32)},
       }) {
    EXPECT_EQ(toHex(KST::normalizeKey(c.text, c.length)), c.expected) << c.text;
  }
  // Empty text counts as hexadecimal, which is why it normalises to zeros above instead of to the
  // hash of nothing.
  EXPECT_TRUE(KST::isHexadecimal(""));
  EXPECT_TRUE(KST::isHexadecimal("09afAF"));
  EXPECT_FALSE(KST::isHexadecimal("0x1"));
  EXPECT_FALSE(KST::isHexadecimal("12 34"));
}

TEST(KeyDerivation, MasterEntryAndKeysMatchHkdfRecomputedByOpenssl) {
  auto master = std::make_shared<Key>("MK", 0, NFC::MifareSAM::KeyEntry{});
  // Key A takes the master key unchanged. B and C are derived from it with salts that differ only
  // in the number, and with the entry's id as info, so another id or template salt gives other
  // values.
  KST::deriveMasterKey(fromHex(masterHex), master, "s4lt");
  EXPECT_EQ(toHex(master->data(Key::A)), masterHex);
  EXPECT_EQ(toHex(master->data(Key::B)), hkdfByOpenssl(masterHex, "msk-1-s4lt", "MK"));
  EXPECT_EQ(toHex(master->data(Key::C)), hkdfByOpenssl(masterHex, "msk-2-s4lt", "MK"));

  auto key = std::make_shared<Key>("SUK1", 1, NFC::MifareSAM::KeyEntry{});
  // A value already present does not survive deriveKey: the loop below expects the derived one at
  // index 1 too.
  key->setData(fromHex(fixedHex), Key::B);
  KST::deriveKey(master, key, "s4lt");
  for (int which : {0, 1, 2}) {
    // Each value comes from the master entry's value of the same index, so A, B and C form three
    // separate chains: index 2 uses the master's key C and the salt "key-2-s4lt".
    EXPECT_EQ(toHex(key->data(which)),
              hkdfByOpenssl(toHex(master->data(which)), "key-" + std::to_string(which) + "-s4lt", "SUK1"))
        << which;
  }

  // Values the template gave are kept in the master entry; a zero master value derives nothing.
  auto given = std::make_shared<Key>("MK", 0, NFC::MifareSAM::KeyEntry{});
  given->setData(fromHex(fixedHex), Key::B);
  // Sixteen zero bytes are a given value, not a missing one, so deriveMasterKey leaves them alone
  // and deriveKey then meets a zero master value.
  given->setData(std::vector<uint8_t>(16, 0), Key::C);
  KST::deriveMasterKey(fromHex(masterHex), given, "s4lt");
  EXPECT_EQ(toHex(given->data(Key::B)), fixedHex);
  auto untouched = std::make_shared<Key>("K", 3, NFC::MifareSAM::KeyEntry{});
  // A marker of a single byte: had anything been derived or cleared at this index, it could not
  // still read AA.
  untouched->setData(fromHex("AA"), Key::C);
  KST::deriveKey(given, untouched, "s4lt");
  EXPECT_EQ(toHex(untouched->data(Key::C)), "AA");
  EXPECT_EQ(toHex(untouched->data(Key::B)), hkdfByOpenssl(fixedHex, "key-1-s4lt", "K"));
}

TEST_F(KeyTool, CreateWritesOneDatFilePerSamWithDerivedValues) {
  const auto path = writeTemplate(templateOf(masterHex, {{"PSAM", psamKeys()}, {"Other", psamKeys()}}));
  ScriptedConsole io;
  TestSupport::LogCapture log;
  ASSERT_EQ(KST::create(path, "", io.console), 0) << io.err.str();
  const std::string out = io.out.str();
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix:
  // the line about the template must come before everything else.
  EXPECT_EQ(out.rfind("Reading Key Storage template file : " + path + "\n", 0), 0u);
  // The table's border follows the heading directly, so the two are checked as one piece.
  EXPECT_NE(out.find("Deriving keys for SAM : PSAM\n+-----+"), std::string::npos);
  EXPECT_NE(out.find("Saving file : " + file("tmpl-psam.dat") + "\n"), std::string::npos);
  EXPECT_LT(out.find("tmpl-other.dat"), out.find("tmpl-psam.dat"));  // SAMs in name order
  EXPECT_EQ(out.find(masterHex), std::string::npos);
  EXPECT_EQ(io.err.str(), "");

  struct stat st {};
  ASSERT_EQ(::stat(file("tmpl-psam.dat").c_str(), &st), 0);
  // The file holds key values, so only its owner may read or write it, whatever the umask of the
  // test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const KeyStore store(file("tmpl-psam.dat"));
  // NEG is in the file although it has no values; an empty entry before position 0 is not an
  // error.
  ASSERT_EQ(store.ids(), (std::vector<std::string>{"FIX", "MK", "NEG", "SUK1"}));
  const auto mk = store.find("MK");
  EXPECT_EQ(toHex(mk->data(Key::A)), masterHex);
  EXPECT_EQ(toHex(mk->data(Key::B)), hkdfByOpenssl(masterHex, "msk-1-s4lt", "MK"));
  EXPECT_EQ(toHex(mk->data(Key::C)), hkdfByOpenssl(masterHex, "msk-2-s4lt", "MK"));
  const auto suk = store.find("SUK1");  // its template key B is replaced
  for (int which : {0, 1, 2})
    EXPECT_EQ(toHex(suk->data(which)),
              hkdfByOpenssl(toHex(mk->data(which)), "key-" + std::to_string(which) + "-s4lt", "SUK1"));
  EXPECT_EQ(toHex(store.find("FIX")->data(Key::A)), fixedHex);  // given whole: kept
  EXPECT_EQ(toHex(store.find("FIX")->data(Key::B)), masterHex);
  EXPECT_EQ(toHex(store.find("FIX")->data(Key::C)), fixedHex);
  EXPECT_TRUE(store.find("NEG")->data(Key::A).empty());  // before the master entry: never derived

  // No key value in any log line, given or derived.
  const std::string logged = log.text();
  EXPECT_NE(logged.find("[KeyStore] Saving to DAT file : " + file("tmpl-psam.dat")), std::string::npos);
  // Empty values are skipped because searching for an empty string succeeds at position 0, which
  // would fail the check for NEG.
  for (const auto& key : store.keys())
    for (int which : {0, 1, 2})
      if (!key->data(which).empty()) {
        EXPECT_EQ(logged.find(toHex(key->data(which))), std::string::npos);
      }
}

TEST_F(KeyTool, OutputFilesLieBesideTheTemplateAndAMasterKeyTextReplacesTheTemplates) {
  std::filesystem::create_directory(file("conf.d"));
  // The template has no extension but its directory has a dot. Cutting at the last dot of the
  // whole path would give "conf", so this shows that only the file name is looked at.
  const auto path = writeTemplate(templateOf(masterHex, {{"PSAM", psamKeys()}}), "conf.d/tmpl");
  ScriptedConsole io;
  // The key text given here goes through the same normalisation as the template's, so "1234" ends
  // up padded to 16 bytes, and masterHex from the template must not appear.
  ASSERT_EQ(KST::create(path, "1234", io.console), 0) << io.err.str();
  const KeyStore store(file("conf.d/tmpl-psam.dat"));
  EXPECT_EQ(toHex(store.find("MK")->data(Key::A)), "00000000000000000000000000001234");
}

TEST_F(KeyTool, AZeroMasterKeyOffersANewOne) {
  // "00" normalises to sixteen zero bytes, the same as an empty text, and so leads to the
  // question.
  const auto path = writeTemplate(templateOf("00", {{"PSAM", json::array({masterObject("MK")})}}));
  {
    // Declining keeps the zero key. The file is still written because the SAM has no entry besides
    // the master entry; with further keys to derive the same answer fails, as the test after this
    // one shows.
    ScriptedConsole io("n\n");
    ASSERT_EQ(KST::create(path, "", io.console), 0) << io.err.str();
    EXPECT_NE(io.out.str().find("WARN: Master key is empty or 0. Generate a new one? "), std::string::npos);
    EXPECT_EQ(toHex(KeyStore(file("tmpl-psam.dat")).find("MK")->data(Key::A)), std::string(32, '0'));
  }
  {
    // The answer, the seed count and the two seeds are read from one input in this order. The new
    // key is the XOR of the seeds.
    ScriptedConsole io("Yes\n2\n" + masterHex + "\n" + fixedHex + "\n");
    ASSERT_EQ(KST::create(path, "", io.console), 0) << io.err.str();
    const std::string joined = toHex(KeyStore(file("tmpl-psam.dat")).find("MK")->data(Key::A));
    EXPECT_EQ(joined, "F0E0D0C0B0A090807060504030201000");
  }
}

// Keys that would go into a SAM without a value, and files that cannot be written, make
// the tool end non-zero; the other SAMs' files are still written.
TEST_F(KeyTool, CreateFailsWhenAnySamFileIsNotWritten) {
  // A directory takes the place of the output file, which makes saving fail even for root, whom
  // file permissions would not stop. The file inside keeps it from being removed like an empty
  // directory.
  std::filesystem::create_directory(file("tmpl-blocked.dat"));
  TestSupport::writeFile(file("tmpl-blocked.dat/x"), "");
  // Three SAMs fail for different reasons and one is good, so the result code, the three messages
  // and the one written file show that a failure does not end the loop over the SAMs.
  const json sams = {{"GOOD", psamKeys()},
                     {"NOMASTER", json::array({keyObject("SUK1", 1)})},
                     {"a/b", psamKeys()},
                     {"BLOCKED", psamKeys()}};
  {
    ScriptedConsole io;
    EXPECT_EQ(KST::create(writeTemplate(templateOf(masterHex, sams)), "", io.console), KST::fileNotWritten);
    const std::string err = io.err.str();
    EXPECT_NE(err.find("ERROR: SAM 'NOMASTER' has no master entry (no key at position 0)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("ERROR: SAM name 'a/b' cannot be part of a file name"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: could not save file : " + file("tmpl-blocked.dat")), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(file("tmpl-good.dat")));
    EXPECT_FALSE(std::filesystem::exists(file("tmpl-nomaster.dat")));
    // The slash must not be taken as a directory separator: neither a directory tmpl-a nor a file
    // in it may appear.
    EXPECT_FALSE(std::filesystem::exists(file("tmpl-a")));
  }
  {
    // A zero master key kept: other keys' key A would stay empty.
    ScriptedConsole io("n\n");
    // The empty text normalises to a zero key, and nothing is derived from a zero master value.
    // SUK1 has no key A of its own, so it would go into the SAM empty; FIX, given whole, is not
    // the one named.
    EXPECT_EQ(KST::create(writeTemplate(templateOf("", {{"ZERO", psamKeys()}})), "", io.console),
              KST::fileNotWritten);
    EXPECT_NE(io.err.str().find("ERROR: key 'SUK1' of SAM 'ZERO' has an empty key value"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file("tmpl-zero.dat")));
  }
  {
    // A master key made from no seed at all is empty.
    ScriptedConsole io("y\n-1\n");
    // The count -1 asks for no seeds, and the XOR over none is an empty key, not a zero one. The
    // master entry then has no key A, so the tool already stops at MK.
    EXPECT_EQ(KST::create(writeTemplate(templateOf("0", {{"NOSEED", psamKeys()}})), "", io.console),
              KST::fileNotWritten);
    EXPECT_NE(io.err.str().find("ERROR: key 'MK' of SAM 'NOSEED' has an empty key value"), std::string::npos);
  }
}

// An entry a SAM would refuse makes no file: personalising from it would change the SAM's
// master key and mode, then stop at that entry. The message names the entry.
TEST_F(KeyTool, EntriesASamWouldRefuseMakeNoFile) {
  // Changes only the SET text of an entry: the expected messages show that "2800" makes it AES192
  // and that "3800" gives key type 7.
  const auto withType = [](json key, const char* set) {
    key["SET"] = set;
    return key;
  };
  struct Case {
    const char* what;
    json keys;
    std::string error;
  };
  // The name refers to the text, not to a key: it is the common start of the messages about FIX,
  // and the letter of the faulty value follows.
  const std::string keyA = "key entry 'FIX' (position 2): key ";
  // In the first two cases key A is given and the others are left out. They are not filled in by
  // derivation, as key A marks the entry as given, so the tool reports B or C as empty.
  for (const Case& c : {
           Case{"key A alone", json::array({masterObject("MK"), keyObject("FIX", 2, fixedHex)}),
                keyA +
                    "B is empty, but an entry of type TDEA DESFire4 holds keys A, B and C of 16 bytes each"},
           Case{"key C missing", json::array({masterObject("MK"), keyObject("FIX", 2, fixedHex, fixedHex)}),
                keyA + "C is empty"},
           Case{"short key B",
                json::array({masterObject("MK"), keyObject("FIX", 2, fixedHex, "00112233", fixedHex)}),
                keyA + "B has 4 bytes"},
           Case{
               "a 24-byte type with 16-byte keys",
               json::array({masterObject("MK"), withType(keyObject("FIX", 2, fixedHex, fixedHex), "2800")}),
               keyA +
                   "A has 16 bytes, but an entry of type AES192 holds keys A and B of 24 bytes and no key C"},
           Case{"key type 7", json::array({masterObject("MK"), withType(keyObject("FIX", 2), "3800")}),
                "key entry 'FIX' (position 2): key type 7 is none a SAM knows"},
           Case{"a DES master key", json::array({keyObject("MK", 0)}),
                "key entry 'MK' (position 0): the SAM master key authenticates the host, which takes an "
                "AES key of class Host, not type TDEA DESFire4 of class Host"},
       }) {
    SCOPED_TRACE(c.what);
    // Clears the output name, so the check at the end of the loop speaks about this case and not
    // about a file from an earlier one.
    std::filesystem::remove(file("tmpl-psam.dat"));
    ScriptedConsole io;
    EXPECT_EQ(KST::create(writeTemplate(templateOf(masterHex, {{"PSAM", c.keys}})), "", io.console),
              KST::fileNotWritten);
    const std::string err = io.err.str();
    EXPECT_NE(err.find("ERROR: SAM 'PSAM': " + c.error), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(file("tmpl-psam.dat")));
  }
  // The 24-byte types take keys A and B of 24 bytes and no key C.
  const std::string long24 = fixedHex + "0011223344556677";
  ScriptedConsole io;
  // The counterpart to the refused cases: the same check must let an entry through when its
  // lengths fit its type, here A and B of 48 hex digits each and C left empty.
  json keys = json::array({masterObject("MK"), keyObject("LONG", 2, long24, long24)});
  keys[1]["SET"] = "1800";
  EXPECT_EQ(KST::create(writeTemplate(templateOf(masterHex, {{"PSAM", keys}})), "", io.console), 0)
      << io.err.str();
}

TEST_F(KeyTool, TemplateErrorsNameThePlaceButNeverQuoteTheText) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Thirty-eight digits that occur in no message by chance, so finding them in the error output
  // means that the template's text was quoted.
  const std::string secret = "C0FFEE" + fixedHex;
  // The columns count from 1 and point at the last character read. In the first case x follows two
  // blanks, "salt" in quotes, a colon and a blank: 2 + 6 + 1 + 1 + 1 = 11. In the second the text
  // ends early: 15 characters up to the opening quote, 38 digits and the closing quote make 54.
  for (const Case& c : {
           Case{"{\n  \"masterKey\": \"" + secret + "\",\n  \"salt\": x" + secret + "\n}",
                "syntax error at line 3, column 11"},
           Case{"{\"masterKey\": \"" + secret + "\"", "syntax error at line 1, column 54"},
           Case{"", "syntax error at line 1, column 1"},
           Case{"{\"masterKey\": \"" + secret + "\", \"salt\": 1e999}", "a number too large for JSON"},
           Case{"{\"salt\": \"s\"}", "key 'masterKey' not found"},
           Case{"{\"masterKey\": \"" + secret + "\"}", "key 'salt' not found"},
           Case{"{\"masterKey\": 5, \"salt\": \"s\"}", "type must be string, but is number"},
           Case{"[\"" + secret + "\"]", "cannot use at() with array"},
           Case{"{\"masterKey\": \"1\", \"salt\": \"s\", \"sams\": []}",
                "\"sams\" must be an object of key lists"},
           Case{
               "{\"masterKey\": \"1\", \"salt\": \"s\", \"sams\": {\"P\": [{\"keyA\": \"" + secret + "\"}]}}",
               "key 'id' not found"},
           Case{"{\"masterKey\": \"1\", \"salt\": \"s\", \"sams\": {\"P\": [[\"" + secret + "\"]]}}",
                "a key array needs 15 elements, not 1"},
           Case{std::string(300, '[') + std::string(300, ']'), "JSON nested deeper than 256 levels"},
       }) {
    TestSupport::writeFile(file("bad.json"), c.text);
    ScriptedConsole io;
    EXPECT_EQ(KST::create(file("bad.json"), "", io.console), KST::templateUnreadable) << c.text;
    const std::string err = io.err.str();
    EXPECT_EQ(err.rfind("ERROR: Could not parse JSON file : ", 0), 0u) << err;
    // The reason must end the message, so nothing of the parser's own text, which could quote the
    // input, may follow it.
    EXPECT_TRUE(err.ends_with(c.reason + "\n")) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
  ScriptedConsole io;
  // A file that cannot be opened gives the same result code as one that cannot be parsed. The line
  // about reading appears first, so the operator sees which path was tried.
  EXPECT_EQ(KST::create(file("missing.json"), "", io.console), KST::templateUnreadable);
  EXPECT_EQ(io.err.str(), "ERROR: Could not parse JSON file : cannot open '" + file("missing.json") + "'\n");
  EXPECT_EQ(io.out.str(), "Reading Key Storage template file : " + file("missing.json") + "\n");
}

TEST_F(KeyTool, TemplatesOfAnyKeyFormParse) {
  // A SAM's keys may come as a list or as an object. In the object the member names do not matter:
  // "two" has no id and is stored under the empty id, not under "two".
  json sams = {{"B", json::array({keyObject("MK", 0)})},
               {"A",
                {{"one", Key("K1", 1, NFC::MifareSAM::KeyEntry{}).toJson(true, 1)},
                 {"two", json::parse(R"({"position": 0, "version": 3, "data": "AB"})")}}}};
  KST::Template parsed;
  // Only the last extension goes: "keys.v2.json" keeps its ".v2", and the dot in "dir.v1" is left
  // alone.
  KST::parseTemplate(templateOf("pass phrase", sams).dump(), "dir.v1/keys.v2.json", parsed);
  EXPECT_EQ(parsed.name, "dir.v1/keys.v2");
  EXPECT_EQ(toHex(parsed.masterKey), sha256ByOpenssl("pass phrase").substr(0, 32));
  EXPECT_EQ(parsed.salt, "s4lt");
  ASSERT_EQ(parsed.sams.size(), 2u);
  EXPECT_EQ(parsed.sams.at("A").ids(), (std::vector<std::string>{"", "K1"}));
  EXPECT_EQ(parsed.sams.at("B").ids(), (std::vector<std::string>{"MK"}));
  KST::Template noSams;
  // A template without "sams" is valid and gives no SAMs, while "sams" of the wrong type is an
  // error.
  KST::parseTemplate(R"({"masterKey": "", "salt": ""})", "t", noSams);
  EXPECT_EQ(noSams.name, "t");
  EXPECT_TRUE(noSams.sams.empty());
}

// An inotify watch tells whether the key-store file was opened at all.
class OpenWatch {
 public:
  // The watch has to exist before the call under test, since inotify reports only what happens
  // after it was added. Non-blocking mode lets opened() return at once when there is no event.
  explicit OpenWatch(const std::string& path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(m_fd); }
  bool opened() const {
    char buffer[4096];
    // Reading takes the events out of the queue, so ask once per watch: a second call would only
    // see later opens.
    return ::read(m_fd, buffer, sizeof buffer) > 0;
  }

 private:
  int m_fd;
};

TEST_F(KeyTool, ReadShowsTheKeysOnlyToTheRightPassword) {
  KeyStore store;
  store.add(std::make_shared<Key>(1, 2, fromHex(masterHex)));
  ASSERT_TRUE(store.save(file("ks.dat")));
  const std::string password = "s3cret-pw";
  {
    // Created after the store was saved, so the opening done by save() is not counted.
    OpenWatch watch(file("ks.dat"));
    ScriptedConsole io("wrong\n");
    EXPECT_EQ(KST::read(file("ks.dat"), password, io.console), 1);
    EXPECT_EQ(io.err.str(), "ERROR: Wrong password\n");
    EXPECT_EQ(io.out.str(), "Reading key store file : " + file("ks.dat") + "\nEnter password : ");
    // The password is compared before the file is touched, so a wrong one gives no hint whether
    // the file exists or can be read.
    EXPECT_FALSE(watch.opened());
  }
  // Nothing typed, one character short, a trailing blank and other letter case: the comparison is
  // exact and the line is not trimmed.
  for (const std::string typed : {"", "s3cret-p", "s3cret-pw ", "S3CRET-PW"}) {
    ScriptedConsole io(typed + "\n");
    EXPECT_EQ(KST::read(file("ks.dat"), password, io.console), 1) << typed;
  }
  {
    OpenWatch watch(file("ks.dat"));
    ScriptedConsole io("");
    // An empty configured password must not mean that pressing Enter is enough. The tool refuses
    // before it prompts, so there is no input that could match.
    EXPECT_EQ(KST::read(file("ks.dat"), "", io.console), 1);
    EXPECT_EQ(io.err.str(), "ERROR: No operator password is configured\n");
    EXPECT_EQ(io.out.str().find("Enter password"), std::string::npos);
    EXPECT_FALSE(watch.opened());
  }
  {
    OpenWatch watch(file("ks.dat"));
    ScriptedConsole io(password + "\n");
    EXPECT_EQ(KST::read(file("ks.dat"), password, io.console), 0) << io.err.str();
    EXPECT_TRUE(watch.opened());
    EXPECT_EQ(io.out.str(), "Reading key store file : " + file("ks.dat") +
                                "\nEnter password : " + store.toString() + "\n" + store.dumpKeys() + "\n");
    EXPECT_NE(io.out.str().find(masterHex), std::string::npos);
  }
  {
    ScriptedConsole io(password + "\n");
    // Unlike the password errors, a failure to load is written to the output stream, right behind
    // the prompt.
    EXPECT_EQ(KST::read(file("none.dat"), password, io.console), 1);
    EXPECT_TRUE(io.out.str().ends_with("ERROR: Failed to load file : cannot open it: No such file or directory\n"))
        << io.out.str();
  }
}

// A key store shown under another key-store secret would be keys that exist nowhere. Both a
// store of the tool's own and bytes the line reader takes for a key (one with no value at
// position 0) are refused, and no table is shown.
TEST_F(KeyTool, ReadRefusesAFileThatDoesNotDecipherToAKeyStore) {
  KeyStore store;
  store.add(std::make_shared<Key>(1, 2, fromHex(masterHex)));
  ASSERT_TRUE(store.save(file("theirs.dat")));
  const std::string madeUp = "\x93\x17:zz:\xc4\x88:\n";
  // The text has 10 bytes, so six zero bytes fill it up to 16, two DES blocks. With -nopad openssl
  // accepts only whole blocks.
  TestSupport::writeFile(file("made-up.plain"), madeUp + std::string(16 - madeUp.size(), '\0'));
  const std::string otherKey = "FEDCBA9876543210FEDCBA98765432100123456789ABCDEF";
  TestSupport::runShell("openssl enc -des-ede3 -nopad -K " + otherKey + " -in '" + file("made-up.plain") +
                        "' -out '" + file("made-up.dat") + "'");
  // Switched only after theirs.dat was saved, so that file is under the fixture's secret while
  // made-up.dat deciphers properly under the new one. Swapping the order would make theirs.dat
  // readable.
  KeyStore::setSecret(fromHex(otherKey));
  for (const char* name : {"theirs.dat", "made-up.dat"}) {
    ScriptedConsole io("pw\n");
    // A value read() is not expected to return, so the check below cannot pass on an unassigned
    // result.
    int result = -1;
    ASSERT_NO_THROW(result = KST::read(file(name), "pw", io.console)) << name;
    EXPECT_EQ(result, 1) << name;
    EXPECT_EQ(io.out.str(), "Reading key store file : " + file(name) +
                                "\nEnter password : ERROR: Failed to load file : wrong key-store secret, or not a "
                                "key-store file\n")
        << name;
  }
}

TEST_F(KeyTool, RunDispatchesTheOptionsAndAppliesTheKeyStoreKey) {
  const std::string otherKey = "FEDCBA9876543210FEDCBA98765432100123456789ABCDEF";
  const auto path = writeTemplate(templateOf(masterHex, {{"PSAM", psamKeys()}}));
  ScriptedConsole io;
  // The settings' key replaces the secret that SetUp() installed, before the store is written. The
  // openssl command below can decipher the file only if that happened.
  ASSERT_EQ(KST::run('k', path, KST::Settings{"", fromHex(otherKey)}, io.console), 0);
  const std::string plain = TestSupport::runShell("openssl enc -d -des-ede3 -nopad -K " + otherKey +
                                                  " -in '" + file("tmpl-psam.dat") + "'");
  // Keys are written in id order, so FIX comes first, and its given key A appears unchanged in the
  // plain text.
  EXPECT_EQ(plain.rfind("FIX:2:1:" + fixedHex + ":", 0), 0u);

  ScriptedConsole reader("pw\n");
  // An empty key-store key leaves the current secret alone. The file is under otherKey, so reading
  // works only because the earlier run set it and this one did not reset it.
  EXPECT_EQ(KST::run('r', file("tmpl-psam.dat"), KST::Settings{"pw", {}}, reader.console), 0);
  ScriptedConsole generator("1\n" + masterHex + "\n");
  EXPECT_EQ(KST::run('m', "", KST::Settings{}, generator.console), 0);
  EXPECT_NE(generator.out.str().find("| KEY      | " + masterHex), std::string::npos);
  try {
    KST::run('x', "", KST::Settings{}, io.console);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid option.");
  }
  // Sixteen bytes are refused as a key-store key, where the 24 bytes used above are taken.
  EXPECT_THROW(KST::run('m', "", KST::Settings{"", fromHex(masterHex)}, io.console), std::invalid_argument);
}

TEST(MasterKeyDialogue, SeedsShowOnlyTheirCheckValues) {
  const std::string seed1 = masterHex;
  const std::string seed2 = fixedHex;
  const std::string key = "F0E0D0C0B0A090807060504030201000";
  ScriptedConsole io("2\n" + seed1 + "\n" + seed2 + "\n");
  EXPECT_EQ(toHex(KST::genMasterKey(16, io.console)), key);
  const std::string line = "+----------+----------------------------------+--------+\n";
  // The prompts run on in one line because a string stream does not echo the operator's line ends.
  // The seed rows leave the value column blank and show only the check value; the resulting key is
  // the one value shown.
  EXPECT_EQ(io.out.str(), "# of seeds (default=3) : Seed #1  : Seed #2  : " + line +
                              "|          | Value                            | KCV    |\n" + line +
                              "| Seed # 1 |                                  | " + kcvByOpenssl(seed1) +
                              " |\n" + "| Seed # 2 |                                  | " +
                              kcvByOpenssl(seed2) + " |\n" + line + "| KEY      | " + key + " | " +
                              kcvByOpenssl(key) + " |\n" + line);
  // Column widths 10, 34 and 8, four plus signs and the line end: 52 + 4 + 1 = 57.
  EXPECT_EQ(line.size(), 57u);
}

TEST(MasterKeyDialogue, SeedCountsAndSeedsOfTheWrongLength) {
  struct Case {
    std::string typed;
    std::size_t seeds;
    std::string key;
  };
  const std::string zero(32, '0');
  // An empty line, 0 and unreadable text all fall back to three seeds, while a negative count
  // means none. The keys are the XOR of the seeds: 1^2^3 = 0, 1^2^4 = 7 and 1^1^1 = 1.
  for (const Case& c : {
           Case{"\n1\n2\n3\n", 3, "00000000000000000000000000000000"},
           Case{"0\n1\n2\n4\n", 3, "00000000000000000000000000000007"},
           Case{"junk\n1\n1\n1\n", 3, "00000000000000000000000000000001"}, Case{"-1\n", 0, ""},
           Case{"1\n" + masterHex + "00\n" + masterHex + "\n", 1, masterHex},  // 17 bytes: asked again
       }) {
    ScriptedConsole io(c.typed);
    EXPECT_EQ(toHex(KST::genMasterKey(16, io.console)), c.key) << c.typed;
    std::size_t rows = 0;
    // Counts the table rows only: the prompts also contain "Seed #", but without the bar in front.
    for (std::size_t at = io.out.str().find("| Seed #"); at != std::string::npos;
         at = io.out.str().find("| Seed #", at + 1))
      ++rows;
    EXPECT_EQ(rows, c.seeds) << c.typed;
    // A shorter key is aligned right in the 32-character column, so the empty key of the "-1" case
    // shows as 32 blanks.
    EXPECT_NE(io.out.str().find("| KEY      | " + std::string(32 - c.key.size(), ' ') + c.key + " | "),
              std::string::npos);
  }
  ScriptedConsole again("1\n" + masterHex + "00\n" + masterHex + "\n");
  KST::genMasterKey(16, again.console);
  EXPECT_EQ(again.err.str(),
            "ERROR: a seed must give 16 bytes (at most 32 hexadecimal digits); type it again\n");
  const std::string shown = again.out.str();
  // The refused 17-byte seed begins with the same 32 digits as the accepted one, so a second
  // occurrence would mean that a typed seed was shown.
  EXPECT_EQ(shown.find(masterHex), shown.rfind(masterHex));  // once: in the key row

  ScriptedConsole ended("2\n" + masterHex + "\n");
  // Input that ends before all seeds are in must not give a key made from fewer seeds than the
  // operator asked for.
  EXPECT_THROW(KST::genMasterKey(16, ended.console), std::runtime_error);
}

// Reads what the tool writes on the terminal until the text appears or 10 s pass.
class Terminal {
 public:
  // This process keeps the slave side open as well as the master side. The terminal and its
  // settings therefore outlive the child, and reading the master does not fail between the child's
  // exit and closeSlave().
  Terminal() {
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  }
  ~Terminal() {
    ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }
  int slave() const { return m_slave; }
  // Setting the descriptor to -1 also tells readSome() that silence now means the end, and keeps
  // the destructor from closing it twice.
  void closeSlave() {
    ::close(m_slave);
    m_slave = -1;
  }
  // Searches only behind the previous match, so successive calls check the order of the output as
  // well. Each pass waits at most 200 ms, so the deadline is looked at even when nothing arrives.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_seen.find(text, m_consumed) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
    }
    // Moves past the match, so the same text must appear again before a later call can succeed.
    m_consumed = m_seen.find(text, m_consumed) + text.size();
    return true;
  }
  // The text needs its own line end: a terminal in line mode hands over input only once the line
  // is complete.
  void type(const std::string& text) {
    ASSERT_EQ(::write(m_master, text.data(), text.size()), ssize_t(text.size()));
  }
  // Everything shown until the other side closes.
  const std::string& rest() {
    // Call closeSlave() first. While this process holds the slave side, a quiet terminal counts as
    // still running and the loop would not end. The result is everything since the start,
    // including what waitFor() has already matched.
    while (readSome()) {
    }
    return m_seen;
  }

 private:
  bool readSome() {
    pollfd p{m_master, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready == 0) return m_slave >= 0;  // quiet: the tool may still write while it runs
    if (ready < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    // On Linux reading the master fails with EIO once the last slave descriptor is closed, so an
    // error here is the normal end of the output.
    if (n <= 0) return false;
    m_seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int m_master = -1;
  int m_slave = -1;
  std::string m_seen;
  std::size_t m_consumed = 0;
};

// The tool as a child process on the terminal's other side.
std::unique_ptr<TestSupport::ChildProcess> startTool(
    Terminal& terminal, const std::vector<std::pair<std::string, std::string>>& settings) {
  // The child inherits the environment as it is when it starts, so the variables must be set
  // before it is created.
  for (const auto& [name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
  // This program again, in its key-tool mode (see main below).
  auto tool = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{"/proc/self/exe"},
                                                          terminal.slave());
  // Taken back at once, so that a later child does not start with the option or password of this
  // one.
  for (const auto& [name, value] : settings) ::unsetenv(name.c_str());
  return tool;
}

TEST(KeyToolOnATerminal, SeedsAreNotEchoedAndTheEchoComesBack) {
  const std::string seed1 = masterHex;
  const std::string seed2 = "my share of the key";
  Terminal terminal;
  const auto tool = startTool(terminal, {{"TESSAN_KST_OPTION", "m"}});

  ASSERT_TRUE(terminal.waitFor("# of seeds (default=3) : "));
  terminal.type("2\n");
  // The counterpart to the seeds: it shows that the terminal does echo, so their absence further
  // down is the tool's doing.
  ASSERT_TRUE(terminal.waitFor("2"));  // the count is echoed
  ASSERT_TRUE(terminal.waitFor("Seed #1  : "));
  terminal.type(seed1 + "\n");
  ASSERT_TRUE(terminal.waitFor("Seed #2  : "));
  terminal.type(seed2 + "\n");
  ASSERT_TRUE(terminal.waitFor("| KEY      | "));
  EXPECT_EQ(tool->wait(), 0);
  // The settings belong to the terminal, not to the process, so what the tool left behind can
  // still be read after it has ended, as long as the slave side is open.
  termios settings{};
  ASSERT_EQ(::tcgetattr(terminal.slave(), &settings), 0);
  EXPECT_TRUE(settings.c_lflag & ECHO);
  terminal.closeSlave();

  const std::string shown = terminal.rest();
  EXPECT_EQ(shown.find(seed1), std::string::npos) << shown;
  EXPECT_EQ(shown.find(seed2), std::string::npos) << shown;
  // The second seed is no hexadecimal text, so it counts as a pass phrase and enters the key as
  // the first 16 bytes of its SHA-256. Its check value is taken over those bytes, not over the
  // typed text.
  const std::string hashed = sha256ByOpenssl(seed2).substr(0, 32);
  std::string key;
  // Recomputes the key byte by byte as the XOR of both seeds.
  for (std::size_t i = 0; i < 16; ++i)
    key += toHex({static_cast<uint8_t>(fromHex(seed1)[i] ^ fromHex(hashed)[i])});
  EXPECT_NE(shown.find("| KEY      | " + key + " | " + kcvByOpenssl(key) + " |"), std::string::npos) << shown;
  EXPECT_NE(shown.find("| Seed # 2 |                                  | " + kcvByOpenssl(hashed) + " |"),
            std::string::npos)
      << shown;
}

TEST(KeyToolOnATerminal, ThePasswordIsNotEchoed) {
  TestSupport::TempDir dir;
  const std::string path = (dir.path() / "ks.dat").string();
  // Only this process gets the secret this way. The child starts with its own state, so it needs
  // the same value through TESSAN_KST_KEYSTOREKEY to decipher the file.
  KeyStore::setSecret(fromHex(testSecretHex));
  KeyStore store;
  store.add(std::make_shared<Key>(1, 2, fromHex(masterHex)));
  ASSERT_TRUE(store.save(path));
  const std::string password = "operator-pw";
  Terminal terminal;
  const auto tool = startTool(terminal, {{"TESSAN_KST_OPTION", "r"},
                                         {"TESSAN_KST_ARGUMENT", path},
                                         {"TESSAN_KST_PASSWORD", password},
                                         {"TESSAN_KST_KEYSTOREKEY", testSecretHex}});
  ASSERT_TRUE(terminal.waitFor("Enter password : "));
  terminal.type(password + "\n");
  // The key value shows that the password was accepted, so the check that it never appeared is not
  // made on a run that stopped early.
  ASSERT_TRUE(terminal.waitFor(masterHex));
  EXPECT_EQ(tool->wait(), 0);
  terminal.closeSlave();
  EXPECT_EQ(terminal.rest().find(password), std::string::npos) << terminal.rest();
}

}  // namespace KeyTool_test
}  // namespace

namespace {
namespace KeyTool_test {

// The terminal tests' child: the key tool on this program's own standard streams, as the
// program will run it, with the option, argument, password and key-store key from the
// environment. A mode of this program rather than a test, so that no test run lists it.
int runKeyTool(const std::string& option) {
  // An unset variable reads as empty text; std::getenv returns a null pointer then, from which a
  // std::string must not be built.
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  const std::string keyStoreKey = setting("TESSAN_KST_KEYSTOREKEY");
  // Taking the first character relies on the caller having ruled out an empty option. An empty
  // key-store key is passed on as no bytes, which leaves the secret as it is.
  return KST::run(option[0], setting("TESSAN_KST_ARGUMENT"),
                  KST::Settings{setting("TESSAN_KST_PASSWORD"),
                                keyStoreKey.empty() ? KST::Bytes{} : fromHex(keyStoreKey)});
}

// The variable exists for its initialiser, which registers the mode during start-up, before main()
// runs; nothing reads its value, hence the attribute.
[[maybe_unused]] const bool kRunsTheKeyTool = TestSupport::registerChildMode([]() -> std::optional<int> {
  const char* option = std::getenv("TESSAN_KST_OPTION");
  // Without the variable, or with an empty one, the mode declines, as in an ordinary test run.
  // Only startTool() sets it, for the child it starts.
  if (option == nullptr || *option == '\0') return std::nullopt;
  return runKeyTool(option);
});

}  // namespace KeyTool_test
}  // namespace
