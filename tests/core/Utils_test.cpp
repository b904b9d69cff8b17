/*
 * Checks helpers for paths, wildcards, files, processes and bytes against fixed tables and against
 * what the system itself reports, such as fnmatch and canonical paths. Tests that touch files work
 * in a temporary directory of their own, so they do not depend on one another. Many cases pin down
 * what happens at the edges: empty input, missing files, links that lead elsewhere, and names that
 * a shell would interpret. The working directory is shared by the whole process, so the test that
 * changes it also puts it back.
 */
#include "core/Utils.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/TestSupport.h"

using LinuxLib::Utils;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

namespace {
namespace Utils_test {

// The temporary stream closes at the end of the statement, so the content is in the file on
// return. Binary mode keeps the bytes as given.
void writeFile(const fs::path& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(UtilsPath, NamesAndExtensions) {
  // Both slash and backslash separate. Without a separator the directory is the whole input, as
  // for "a.txt"; with a trailing one the name is empty. Only the last dot of the name starts the
  // extension, so "b.tar.gz" gives ".gz".
  const struct {
    const char* path;
    const char* name;
    const char* directory;
    const char* extension;
  } cases[] = {
      {"C:\\dir\\a.txt", "a.txt", "C:\\dir", ".txt"},
      {"a.txt", "a.txt", "a.txt", ".txt"},
      {"/opt/keys/store.json", "store.json", "/opt/keys", ".json"},
      {"archive", "archive", "archive", ""},
      {"dir.v2/file", "file", "dir.v2", ""},  // a dot in a directory name is no extension
      {"/opt/keys/", "", "/opt/keys", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::getFilenameFromFilepath(c.path), c.name) << c.path;
    EXPECT_EQ(Utils::getPathFromFilepath(c.path), c.directory) << c.path;
    EXPECT_EQ(Utils::getFileExtension(c.path), c.extension) << c.path;
  }
  // Replaces the extension if the name has one and appends otherwise. The dot in "dir.v2" belongs
  // to a directory and stays untouched.
  EXPECT_EQ(Utils::changeFileExt("a/b.txt", ".json"), "a/b.json");
  EXPECT_EQ(Utils::changeFileExt("archive", ".bak"), "archive.bak");
  EXPECT_EQ(Utils::changeFileExt("dir.v2/file", ".bak"), "dir.v2/file.bak");
}

TEST(UtilsPath, CombineUsesExactlyOneSlash) {
  // With an empty first part the leading slash of the second is dropped, so "/x" becomes the
  // relative "x". With an empty second part the first comes back unchanged, with or without its
  // slash.
  const struct {
    const char* first;
    const char* second;
    const char* joined;
  } cases[] = {{"/opt/keys", "/x.dat", "/opt/keys/x.dat"},
               {"/opt/keys/", "x.dat", "/opt/keys/x.dat"},
               {"/opt/keys", "x.dat", "/opt/keys/x.dat"},
               {"", "/x", "x"},
               {"", "x", "x"},
               {"a", "", "a"},
               {"a/", "", "a/"}};
  for (const auto& c : cases)
    EXPECT_EQ(Utils::combinePath(c.first, c.second), c.joined) << c.first << " + " << c.second;
}

TEST(UtilsMatch, Wildcards) {
  // The pattern must cover the whole text. A star may stand for nothing and also spans slashes and
  // a leading dot, a question mark needs exactly one character, case counts, and a backslash is an
  // ordinary character. In "aXbXc" the three stars of "*X*X*" take a, b and c.
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"key01.dat", "*.dat", true}, {"a/b/c", "a/*", true}, {"ab", "ab*c", false},  {"ab", "ab?", false},
      {"ab", "ab*", true},          {"", "*", true},        {"x", "", false},       {"", "", true},
      {"abc", "a?c", true},         {"Key", "key", false},  {"a\\b", "a\\b", true}, {".hidden", "*", true},
      {"aXbXc", "*X*X*", true},     {"abc", "**c", true},   {"abc", "*?", true},    {"", "?", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utils::match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

TEST(UtilsMatch, AgreesWithFnmatchWithoutEscapes) {
  // A fixed seed draws the same cases on each run, so a failure can be repeated.
  std::mt19937 random(1973);
  const std::string textAlphabet = "ab/.\\";
  const std::string patternAlphabet = "ab/.\\*?";
  auto draw = [&](const std::string& alphabet, std::size_t maxLength) {
    // The length runs from 0 to maxLength, so empty texts and patterns are tried too. The small
    // alphabets make real matches likely.
    std::string result(random() % (maxLength + 1), ' ');
    for (char& c : result) c = alphabet[random() % alphabet.size()];
    return result;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = draw(textAlphabet, 8);
    const std::string pattern = draw(patternAlphabet, 6);
    // FNM_NOESCAPE makes the backslash an ordinary character. Without FNM_PATHNAME and FNM_PERIOD,
    // wildcards also match slashes and leading dots, which is the rule expected of match().
    const bool expected = fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0;
    ASSERT_EQ(Utils::match(text, pattern), expected) << "'" << text << "' ~ '" << pattern << "'";
  }
}

TEST(UtilsMatch, ManyStarsStayCheap) {
  // A backtracking matcher needs about 2^40 steps here.
  const std::string text(200, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_TRUE(Utils::match(text, pattern));
  // The text has no b, so this must fail. It is the costly case, as a naive matcher would try
  // every way of spreading the stars before giving up.
  EXPECT_FALSE(Utils::match(text, pattern + "b"));
}

TEST(UtilsFiles, ListingKeepsVisibleMatchingEntriesOfOneKind) {
  TestSupport::TempDir dir;
  const std::string root = dir.path().string();
  writeFile(dir.path() / "a.dat");
  writeFile(dir.path() / ".hidden.dat");
  writeFile(dir.path() / "b.txt");
  fs::create_directory(dir.path() / "d.dat");
  // The target does not exist, so this entry counts neither as a file nor as a directory and must
  // be absent from both listings.
  fs::create_symlink("missing", dir.path() / "dangling.dat");

  EXPECT_EQ(Utils::listFiles(root, "*.dat"), std::list<std::string>{root + "/a.dat"});
  auto all = Utils::listFiles(root);
  // Sorted because a directory is read in no particular order.
  all.sort();
  EXPECT_EQ(all, (std::list<std::string>{root + "/a.dat", root + "/b.txt"}));
  // The trailing slash on root must not turn into a double slash in the results.
  EXPECT_EQ(Utils::listDirectories(root + "/", "*.dat"), std::list<std::string>{root + "/d.dat"});

  // The list passed in is added to, not cleared, so the earlier entry stays in front.
  std::list<std::string> out{"kept"};
  EXPECT_TRUE(Utils::listFilesInDir(root, out, "b*"));
  EXPECT_EQ(out, (std::list<std::string>{"kept", root + "/b.txt"}));
  // A missing directory is reported as false here, while the form that returns a list just gives
  // an empty one.
  EXPECT_FALSE(Utils::listFilesInDir(root + "/none", out, ""));
  EXPECT_FALSE(Utils::listDirectoriesInDir(root + "/none", out, ""));
  EXPECT_TRUE(Utils::listFiles(root + "/none").empty());
}

TEST(UtilsFiles, MakePathCreatesParentsAndTakesNamesLiterally) {
  TestSupport::TempDir dir;
  const fs::path nested = dir.path() / "a" / "b" / "c";
  EXPECT_TRUE(Utils::makePath(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  // A directory that already exists counts as success, also with a trailing slash.
  EXPECT_TRUE(Utils::makePath(nested.string()));
  EXPECT_TRUE(Utils::makePath(nested.string() + "/"));
  EXPECT_TRUE(Utils::pathExists(nested.string()));

  writeFile(dir.path() / "file");
  // A regular file in the way is a failure, both as a parent and as the last component.
  EXPECT_FALSE(Utils::makePath((dir.path() / "file" / "sub").string()));
  EXPECT_FALSE(Utils::makePath((dir.path() / "file").string()));

  // Quotes, spaces, a semicolon and a command substitution in one name. It must become a single
  // directory of exactly this name.
  const fs::path odd = dir.path() / "it's \"q\" $(touch pwned); x";
  EXPECT_TRUE(Utils::makePath(odd.string()));
  EXPECT_TRUE(fs::is_directory(odd));
  // A relative path, since a command run through a shell would have left its file in the working
  // directory. The next check looks for a name cut at the quote or space.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.path() / "it's"));
}

TEST(UtilsFiles, RemovePathStaysInsideTheTree) {
  TestSupport::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  writeFile(outside / "precious");
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "x" / "y");
  writeFile(tree / "x" / "y" / "file");
  writeFile(tree / ".hidden");
  // Two links lead out of the tree, one to a directory and one to a file. Removal must delete the
  // links themselves and not follow them.
  fs::create_directory_symlink(outside, tree / "x" / "link");
  fs::create_symlink(outside / "precious", tree / "filelink");

  EXPECT_TRUE(Utils::removePath(tree.string()));
  // symlink_status does not follow links, so a link left under this name would be noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::is_directory(outside / "keep"));

  // A link given directly is removed as a link.
  fs::create_directory_symlink(outside, dir.path() / "direct");
  EXPECT_TRUE(Utils::removePath((dir.path() / "direct").string()));
  EXPECT_TRUE(fs::exists(outside / "precious"));

  // A path that is already gone counts as removed, and a plain file is accepted as well as a
  // directory.
  EXPECT_TRUE(Utils::removePath((dir.path() / "never-there").string()));
  EXPECT_TRUE(Utils::removePath((outside / "precious").string()));
  EXPECT_FALSE(fs::exists(outside / "precious"));
}

TEST(UtilsFiles, SingleFileOperations) {
  TestSupport::TempDir dir;
  const std::string file = (dir.path() / "f.bin").string();
  // The zero byte in the middle would cut the content short if it were handled as a C string.
  const Bytes content{0x0A, 0x20, 0x00, 0x0D, 0x0A, 0xFF, 0x1A};
  writeFile(file, std::string(content.begin(), content.end()));
  EXPECT_EQ(Utils::readFile(file), content);
  EXPECT_TRUE(Utils::readFile(file + ".none").empty());
  EXPECT_TRUE(Utils::fileExists(file));
  // pathExists() accepts directories only, so a regular file gives false.
  EXPECT_FALSE(Utils::pathExists(file));
  EXPECT_TRUE(Utils::pathExists(dir.path().string()));

  const std::string link = (dir.path() / "link").string();
  // The stored target is relative. readSymlink() returns that text as it is, while realPath()
  // resolves it to the full path of the file.
  fs::create_symlink("f.bin", link);
  EXPECT_TRUE(Utils::isSymlink(link));
  EXPECT_FALSE(Utils::isSymlink(file));
  EXPECT_EQ(Utils::readSymlink(link), "f.bin");
  // Something that is not a link comes back unchanged, as does a path that realPath() cannot
  // resolve.
  EXPECT_EQ(Utils::readSymlink(file), file);
  EXPECT_EQ(Utils::realPath(link), fs::canonical(file).string());
  EXPECT_EQ(Utils::realPath("/no/such/path"), "/no/such/path");

  const std::string moved = (dir.path() / "g.bin").string();
  EXPECT_TRUE(Utils::moveFile(file, moved));
  EXPECT_FALSE(Utils::fileExists(file));
  // The source has gone with the first move, so the second has nothing to move.
  EXPECT_FALSE(Utils::moveFile(file, moved));
  EXPECT_TRUE(Utils::deleteFile(moved));
  EXPECT_FALSE(Utils::deleteFile(moved));
}

TEST(UtilsProcess, DirectoriesAndProcessId) {
  const std::string before = fs::current_path().string();
  EXPECT_EQ(Utils::getCurrPath(), before);
  // /proc/self/exe is a link to the running program, which gives the expected directory without
  // relying on Utils.
  const std::string app = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(Utils::getAppPath(), app);
  EXPECT_EQ(Utils::changeToAppPath(), app);
  EXPECT_EQ(fs::current_path().string(), app);
  EXPECT_EQ(Utils::changeToPath("/no/such/dir"), "");
  // Goes back to the starting directory, so that tests run later in this process are not affected.
  EXPECT_EQ(Utils::changeToPath(before), before);
  EXPECT_EQ(Utils::getProcessId(), std::to_string(getpid()));
}

TEST(UtilsProcess, ExecuteRunsAnArgumentVectorWithoutAShell) {
  // Each element arrives as one argument: the space does not split it, and the substitution,
  // semicolon and backquotes are printed as text.
  EXPECT_EQ(Utils::execute({"printf", "%s|%s", "a b", "$(echo injected); `id`"}),
            "a b|$(echo injected); `id`");
  // More than the usual 64 KiB pipe buffer, so the output has to be read while the program is
  // still running. The zero bytes must also count towards the size.
  EXPECT_EQ(Utils::execute({"head", "-c", "100000", "/dev/zero"}).size(), 100000u);
  EXPECT_EQ(Utils::execute({"false"}), "");
  EXPECT_EQ(Utils::execute({"/no/such/program"}), "");
  EXPECT_EQ(Utils::execute({"echo hi"}), "");  // one argument is one program name
  EXPECT_EQ(Utils::execute({}), "");
}

TEST(UtilsBytes, DecimalDigitsAndSerialEncoding) {
  // One decimal digit per byte, highest first, not two packed into one: 1234 gives 1, 2, 3, 4.
  // Zero still gives one digit, and a negative number gives none.
  EXPECT_EQ(Utils::decToBCD(1234), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Utils::decToBCD(0), (Bytes{0}));
  EXPECT_EQ(Utils::decToBCD(100), (Bytes{1, 0, 0}));
  EXPECT_EQ(Utils::decToBCD(-5), Bytes{});

  // Highest byte first, whatever the byte order of the machine, and as many bytes as the type has.
  // The value -2 is 0xFFFFFFFE in two's complement.
  EXPECT_EQ(Utils::serialEncode<int>(0x01020304), (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(Utils::serialEncode<int>(-2), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(Utils::serialEncode<int>(0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Utils::serialEncode<uint16_t>(0xABCD), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(Utils::serialEncode<int64_t>(0x0102030405060708), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(UtilsBytes, DumpLinesUpTheTextColumn) {
  std::ostringstream out;
  // Unusual settings on purpose of the check: dump() has to print lower-case, zero-filled hex
  // regardless and leave the caller's flags and fill character as they were.
  out << std::uppercase << std::setfill('*');
  const auto flags = out.flags();
  Utils::dump({'A', 'B', 0x00}, out, 4, true);
  // Three bytes take 3 characters each, 9 in all. The missing fourth is padded with 3 more, so the
  // separator starts at column 12 as on a full line. The zero byte shows as a dot.
  EXPECT_EQ(out.str(), "41 42 00     | AB.\n");
  EXPECT_EQ(out.flags(), flags);
  EXPECT_EQ(out.fill(), '*');

  Bytes twenty(20);
  // Values 0x30 to 0x43: 16 fill the first line and the 4 from 0x40 on, "@ABC", go to the second.
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(0x30 + i);
  std::ostringstream two;
  Utils::dump(twenty, two, 16, true);
  std::istringstream lines(two.str());
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, rest));
  // The short line is padded, so both separators must start at the same column, 16 times 3 = 48.
  EXPECT_EQ(first.find(" | "), second.find(" | "));
  EXPECT_EQ(first, "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  | 0123456789:;<=>?");
  EXPECT_EQ(second.substr(second.find(" | ")), " | @ABC");

  std::ostringstream plain;
  Utils::dump({0xAB, 0x01}, plain, 16, false);
  // Without the text column there is no padding, but the space after the last byte stays.
  EXPECT_EQ(plain.str(), "ab 01 \n");
  std::ostringstream none;
  Utils::dump({}, none, 16, true);
  // Empty input writes nothing, not even a line break.
  EXPECT_EQ(none.str(), "");
}

TEST(UtilsBytes, PrintVectorBreaksEvery16Bytes) {
  // One byte more than a full line: values 0 to 15 fill the first, and 16 stands alone on the
  // second as hex 10. The size in the heading is decimal.
  Bytes seventeen(17);
  for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<unsigned char>(i);
  std::ostringstream out;
  Utils::printVector(seventeen, out);
  EXPECT_EQ(out.str(), "Size : 17\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 \n");
}

}  // namespace Utils_test
}  // namespace
