// ctest-labels: cli
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/Shell.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {
namespace CommandLine_test {

using AppTest::Program;
using namespace std::chrono_literals;

const std::regex bannerLine(R"(ORVO Korvel v1\.6\.1-2-v00791or \((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\)\n)");

std::string afterBanner(const std::string& out) {
  std::smatch match;
  if (!std::regex_search(out, match, bannerLine) || match.position(0) != 0) return "no banner: " + out;
  return match.suffix();
}

// A configuration with neither service nor reader, for runs that must not reach the network.
std::string quietConfig(const std::filesystem::path& dir) {
  const auto path = dir / "quiet.conf";
  TestSupport::writeFile(path, R"({"mqtt":{"enabled":false},"tcp":{},"rfid":{"device":")" + (dir / "no-reader").string() + R"("}})");
  return path.string();
}

TEST(CommandLine, HelpPrintsTheBannerTheEighteenLinesAndAnEmptyLine) {
  Program program({"-h"});
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(afterBanner(program.out()),
            "A sockets server for managing ORVO DESFire EV1 cards (Product ID#3).\n"
            "Usage:\n"
            "  tessan [options] /path/to/rfid/device\n"
            "Options:\n"
            "  -h, --help    : Print this screen and exit.\n"
            "  -V, --version : Print version and exit.\n"
            "  -v, --verbose : Print debug messages.\n"
            "  -g, --global  : Listen on any TCP address, not just localhost.\n"
            "  -p, --port    : Listen on the specified TCP port. Default is 1415.\n"
            "  -b, --baud    : Specifies serial port baud rate (in case of serial device).\n"
            "  -f, --config  : Specifies configuration file. Default is ./tessan.conf.\n"
            "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.\n"
            "  -c, --color   : Use colors for log messages. Default is OFF.\n"
            "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM personalizaton.\n"
            "  -r, --read    : Reads a key store file and outputs its contents.\n"
            "  -m, --msk     : Generate a master key.\n"
            "Example:\n"
            "  tessan -v /dev/rfid\n"
            "\n");
}

TEST(CommandLine, VersionPrintsOnlyTheBanner) {
  for (const char* option : {"-V", "--version"}) {
    Program program({option});
    EXPECT_EQ(program.wait(), 0);
    EXPECT_EQ(afterBanner(program.out()), "");
  }
}

// Unknown options, missing arguments and numbers that are not numbers all end the program.
TEST(CommandLine, BadOptionsEndWithInvalidOptionAnd255) {
  const std::vector<std::vector<std::string>> cases = {
      {"-x"},      {"--nonsense"}, {"-f"},          {"-p", "abc"}, {"-p", "12x"}, {"-p", "70000"}, {"-b", ""},
      {"-b", "fast"}, {"-p", "-2"},   {"-p", "0"},     {"-b", "0"},   {"-p", "65536"}, {"--port", "0"}};
  for (const auto& arguments : cases) {
    Program program(arguments);
    EXPECT_EQ(program.wait(), 255) << arguments[0];
    EXPECT_EQ(afterBanner(program.out()), "ERROR: Invalid option.\n") << arguments[0];
    if (arguments.size() == 1) {
      EXPECT_NE(program.err().find("tessan:"), std::string::npos) << program.err();
    }
  }
}

// A key template of one SAM with its master entry, as the README gives it.
std::string keyTemplate(const std::filesystem::path& dir) {
  const auto path = dir / "keys.json";
  TestSupport::writeFile(path, R"({"masterKey": "00112233445566778899AABBCCDDEEFF", "salt": "demo",
    "sams": {"PSAM": [["MSK", 0, "", "", "", 0, 1, 2, "000000", 0, 0, 0, 255, "2000", "00"],
                      ["PICC1", 1, "", "", "", 0, 1, 2, "a9c002", 1, 0, 0, 255, "0000", "01"]]}})");
  return path.string();
}

const std::string keyStoreSecret = "000102030405060708090A0B0C0D0E0F1011121314151617";

// The program run through the shell with what is typed on its standard input; everything it
// wrote, then "[exit N]".
std::string typedTo(const std::vector<std::string>& arguments, const std::string& typed) {
  std::string command = "printf '%s\\n' '" + typed + "' | '" + AppTest::programPath().string() + "'";
  for (const auto& argument : arguments) command += " '" + argument + "'";
  return TestSupport::runShell(command + " 2>&1; echo \"[exit $?]\"");
}

TEST(CommandLine, BadSettingEndsStartUpWithItsName) {
  struct Case {
    std::string file;
    std::string error;
  };
  for (const Case& c : {
           Case{R"({"mqtt":{"enabled":false},"tcp":{"listen_port":"1415"},"rfid":{}})",
                "ERROR: Invalid setting tcp.listen_port: "},
           Case{R"({"mqtt":{"enabled":false},"tcp":{},"rfid":{"cardTypes":{"ultralight":5}}})",
                "ERROR: Invalid setting rfid.cardTypes.ultralight: type must be string or array, but is number\n"},
           Case{R"({"mqtt":{"enabled":false,"base":5}})", "ERROR: Invalid setting mqtt.base: type must be string, but is number\n"},
       }) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / "bad.conf";
    TestSupport::writeFile(path, c.file);
    Program program({"-e", "-f", path.string()});
    EXPECT_EQ(program.wait(), 255);
    EXPECT_EQ(afterBanner(program.out()).rfind(c.error, 0), 0u) << program.out();
    // The log says it too: a service started by a script or a supervisor has only its log.
    EXPECT_NE(program.err().find("] " + c.error), std::string::npos) << program.err();
    EXPECT_EQ(TestSupport::readFile(path), c.file);
  }
}

// A file that cannot be used whole ends start-up naming why, on the terminal and in the log,
// and is left as it is: the service never runs on part of it.
TEST(CommandLine, AFileThatCannotBeUsedWholeEndsStartUpNamingWhy) {
  struct Case {
    std::string file;
    std::string cause;
  };
  for (const Case& c : {Case{R"({"mqtt":{"enabled":false},"tcp":{},"rfid":[]})", "its \"rfid\" is not a JSON object"},
                        Case{R"({"mqtt":{"enabled":false},"rfid":{"device":"/dev/ttyACM0"})", "syntax error at line 1, column 58"},
                        Case{"", "it is empty"}}) {
    SCOPED_TRACE(c.file);
    TestSupport::TempDir dir;
    const auto path = dir.path() / "tessan.conf";
    TestSupport::writeFile(path, c.file);
    Program program({"-e", "-f", path.string()});
    EXPECT_EQ(program.wait(), 255);
    const std::string error = "ERROR: Cannot read the configuration file '" + path.string() + "': " + c.cause + "\n";
    EXPECT_EQ(afterBanner(program.out()), error);
    EXPECT_NE(program.err().find("] " + error), std::string::npos) << program.err();
    EXPECT_EQ(program.err().find("Creating configuration file"), std::string::npos) << program.err();
    EXPECT_EQ(TestSupport::readFile(path), c.file);
  }
}

// A file without "tcp", and with only "desfire" in "cardTypes": the service runs on the rest of
// the file (the reader it names) and on the defaults of what it leaves out.
TEST(CommandLine, APartialFileRunsOnItsOwnSettingsAndTheDefaults) {
  TestSupport::TempDir dir;
  const auto path = dir.path() / "tessan.conf";
  const std::string reader = (dir.path() / "reader").string();
  TestSupport::writeFile(path, R"({"mqtt":{"enabled":false},"rfid":{"device":")" + reader +
                                   R"(","cardTypes":{"desfire":{"000003":"OrvoDESv1"}}}})");
  Program program({"-e", "-f", path.string()});
  const auto row = [&](const std::string& name, const std::string& value) {
    const std::regex line("\\| " + name + " +: " + value + " +\\|");
    return std::regex_search(program.err(), line);
  };
  EXPECT_TRUE(TestSupport::eventually([&] { return row("tcp\\.listen_port", "1415"); })) << program.out() << program.err();
  EXPECT_TRUE(row("rfid\\.device", "\"" + reader + "\"")) << program.err();
  EXPECT_TRUE(row("rfid\\.cardTypes\\.ultralight\\[0\\]", "\"OrvoLUC\"")) << program.err();
  EXPECT_TRUE(row("rfid\\.cardTypes\\.desfire\\.000003", "\"OrvoDESv1\"")) << program.err();
  EXPECT_FALSE(row("rfid\\.cardTypes\\.desfire\\.A9C002", ".*")) << program.err();
  // The reader is not there: the only error is the card manager's, opening it.
  EXPECT_EQ(program.err().find("[Config] ERROR"), std::string::npos) << program.err();
  EXPECT_TRUE(TestSupport::eventually([&] { return program.err().find("[Korvel] ERROR (100)") != std::string::npos; }))
      << program.err();
  EXPECT_TRUE(program.running()) << program.out();
  program.kill(SIGTERM);
}

// The key-store secret's error says what it takes.
TEST(CommandLine, AKeyStoreSecretOfAWrongLengthIsRefusedSayingTheLengthItTakes) {
  TestSupport::TempDir dir;
  const auto path = dir.path() / "short-secret.conf";
  TestSupport::writeFile(path, R"({"keys":{"keyStoreSecret":"00112233445566778899AABBCCDDEEFF"}})");
  Program program({"-f", path.string(), "-k", keyTemplate(dir.path())});
  EXPECT_EQ(program.wait(), 255);
  EXPECT_EQ(afterBanner(program.out()),
            "ERROR: Invalid setting keys.keyStoreSecret: a key of 16 bytes is not allowed; it takes 24 bytes (48 "
            "hexadecimal digits), or an empty text\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys-psam.dat"));
}

TEST(CommandLine, OverridesStayInMemoryAndTheFileKeepsItsValues) {
  TestSupport::TempDir dir;
  const std::string path = quietConfig(dir.path());
  const std::string before = TestSupport::readFile(path);
  Program program({"-e", "-v", "-p", "2000", "-g", "-b", "9600", "-f", path, (dir.path() / "other-reader").string()});
  // The table shows the file's values, printed before the overrides.
  EXPECT_TRUE(TestSupport::eventually([&] { return program.err().find("tcp.listen_port ") != std::string::npos; }))
      << program.err();
  EXPECT_TRUE(program.running()) << program.out() << program.err();
  program.kill(SIGTERM);
  EXPECT_EQ(TestSupport::readFile(path), before);
  EXPECT_NE(program.err().find(": 1415 "), std::string::npos);
}

// With -e every line reaches standard error, the two logged before the options are read
// included, in their order (without a system logger they would go to the console instead).
TEST(CommandLine, EchoOptionCoversTheLinesLoggedBeforeTheOptionsAreRead) {
  TestSupport::TempDir dir;
  Program program({"-v", "-e", "-f", quietConfig(dir.path())});
  ASSERT_TRUE(TestSupport::eventually([&] {
    return program.err().find("Loading configuration from") != std::string::npos;
  })) << program.err();
  program.kill(SIGTERM);
  const std::string err = program.err();
  const auto banner = err.find("ORVO Korvel v1.6.1-2-v00791or (");
  const auto appPath = err.find("Changed to application path : " +
                                std::filesystem::canonical(AppTest::programPath()).parent_path().string());
  ASSERT_NE(banner, std::string::npos) << err;
  ASSERT_NE(appPath, std::string::npos) << err;
  EXPECT_LT(banner, appPath);
  EXPECT_LT(appPath, err.find("Loading configuration from"));
  EXPECT_EQ(err.rfind("ORVO Korvel v"), banner) << "each line once";
}

TEST(CommandLine, RelativeConfigurationPathIsTakenFromTheProgramsDirectory) {
  TestSupport::TempDir cwd;
  const std::string name = "relative-" + std::to_string(::getpid()) + ".conf";
  const auto expected = AppTest::programPath().parent_path() / name;
  std::filesystem::remove(expected);
  // Neither broker nor reader: the default file asks for a broker; this one is made first.
  TestSupport::writeFile(expected, R"({"mqtt":{"enabled":false},"tcp":{},"rfid":{"device":"/nonexistent/reader"}})");
  Program program({"-e", "-f", name}, cwd.path());
  ASSERT_TRUE(TestSupport::eventually([&] { return program.err().find("Loading configuration from") != std::string::npos; }));
  program.kill(SIGTERM);
  EXPECT_EQ(program.err().find("Could not load JSON file"), std::string::npos) << program.err();
  EXPECT_FALSE(std::filesystem::exists(cwd.path() / name));
  std::filesystem::remove(expected);
}

// The key tool acts the moment its option is read: later options are never looked at.
TEST(CommandLine, KeyToolRunsBeforeAnyConfigurationIsRead) {
  TestSupport::TempDir dir;
  const auto laterConfig = dir.path() / "never.conf";
  Program program({"-v", "-k", (dir.path() / "no-template.json").string(), "-f", laterConfig.string()});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(laterConfig));
}

// The file -f names holds the key-store secret and the operator password: the key tool never
// works on the defaults in its place, and never writes a file when it cannot read it.
TEST(CommandLine, KeyToolEndsOnAConfigurationItCannotReadNamingItAndWritingNothing) {
  TestSupport::TempDir dir;
  const std::string secretText = "\"keyStoreSecret\": \"" + keyStoreSecret + "\"";
  TestSupport::writeFile(dir.path() / "broken.conf", "{\"keys\": {" + secretText + ",");
  TestSupport::writeFile(dir.path() / "array.conf", "[{\"keys\": {" + secretText + "}}]");
  TestSupport::writeFile(dir.path() / "keys-text.conf", R"({"keys": "change-me"})");
  std::filesystem::create_directory(dir.path() / "folder.conf");
  struct Case {
    const char* file;
    std::string cause;
  };
  const std::string keys = keyTemplate(dir.path());
  for (const Case& c : {Case{"secret.cnf", "No such file or directory"},  // misspelt
                        Case{"folder.conf", "Is a directory"},
                        Case{"broken.conf", "syntax error at line 1, column "},
                        Case{"array.conf", "it is not a JSON object"},
                        Case{"keys-text.conf", "its \"keys\" is not a JSON object"}}) {
    const std::string config = (dir.path() / c.file).string();
    const std::string error = "ERROR: Cannot read the configuration file '" + config + "': " + c.cause;
    for (const std::vector<std::string>& tool : {std::vector<std::string>{"-k", keys},
                                                 {"-r", (dir.path() / "keys-psam.dat").string()}, {"-m"}}) {
      SCOPED_TRACE(std::string(c.file) + " " + tool[0]);
      std::vector<std::string> arguments = {"-f", config};
      arguments.insert(arguments.end(), tool.begin(), tool.end());
      Program program(arguments);
      EXPECT_EQ(program.wait(), 255);
      const std::string out = afterBanner(program.out());
      EXPECT_EQ(out.rfind(error, 0), 0u) << out;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      EXPECT_EQ(out.find(keyStoreSecret.substr(0, 16)), std::string::npos) << out;
      EXPECT_EQ(program.err(), "");
      EXPECT_EQ(TestSupport::entries(dir.path()),
                (std::vector<std::string>{"array.conf", "broken.conf", "folder.conf", "keys-text.conf", "keys.json"}));
    }
  }
  // Relative to the program's folder, where the program works: the error gives the whole path.
  Program program({"-f", "no-such-" + std::to_string(::getpid()) + ".conf", "-k", keys});
  EXPECT_EQ(program.wait(), 255);
  EXPECT_NE(program.out().find("'" + (std::filesystem::canonical(AppTest::programPath()).parent_path() /
                                      ("no-such-" + std::to_string(::getpid()) + ".conf"))
                                         .string() +
                               "': No such file or directory"),
            std::string::npos)
      << program.out();
}

// The warning about the built-in key-store secret goes where the operator looks, and a key
// store made under one secret is refused under another, no table shown.
TEST(CommandLine, KeyToolSaysWhenItWorksOnTheBuiltInSecretAndRefusesAnotherSecretsStore) {
  TestSupport::TempDir dir;
  const std::string keys = keyTemplate(dir.path());
  const auto builtIn = dir.path() / "built-in.conf";
  TestSupport::writeFile(builtIn, R"({"keys": {"keyToolPassword": "change-me"}})");
  const auto own = dir.path() / "own.conf";
  TestSupport::writeFile(own, R"({"keys": {"keyToolPassword": "change-me", "keyStoreSecret": ")" + keyStoreSecret +
                                  R"("}})");
  const std::string warning = "WARNING: no key-store secret is configured";

  Program underBuiltIn({"-f", builtIn.string(), "-k", keys});
  EXPECT_EQ(underBuiltIn.wait(), 0) << underBuiltIn.out() << underBuiltIn.err();
  EXPECT_NE(underBuiltIn.err().find(warning + " (\"keys\".\"keyStoreSecret\" of the file given with -f): the "
                                              "key-store files are enciphered with the built-in one"),
            std::string::npos)
      << underBuiltIn.err();
  const std::string store = (dir.path() / "keys-psam.dat").string();
  const std::string shownUnderBuiltIn = typedTo({"-f", builtIn.string(), "-r", store}, "change-me");
  EXPECT_NE(shownUnderBuiltIn.find("|   0 | MSK       |"), std::string::npos) << shownUnderBuiltIn;
  EXPECT_NE(shownUnderBuiltIn.find(warning), std::string::npos);
  EXPECT_TRUE(shownUnderBuiltIn.ends_with("[exit 0]\n"));

  // Bytes the line reader would take for a key with no value at position 0, as a file made
  // under another secret may decipher to.
  const auto madeUp = dir.path() / "made-up.plain";
  TestSupport::writeFile(madeUp, std::string("\x93\x17:zz:\xc4\x88:\n\0\0\0\0\0\0", 16));
  const std::string other = (dir.path() / "other.dat").string();
  TestSupport::runShell("openssl enc -des-ede3 -nopad -K " + keyStoreSecret + " -in '" + madeUp.string() +
                        "' -out '" + other + "'");
  for (const std::string& file : {store, other}) {
    SCOPED_TRACE(file);
    const std::string underOwn = typedTo({"-f", own.string(), "-r", file}, "change-me");
    EXPECT_EQ(underOwn.find(warning), std::string::npos) << underOwn;
    EXPECT_NE(underOwn.find("ERROR: Failed to load file : wrong key-store secret, or not a key-store file\n"),
              std::string::npos)
        << underOwn;
    EXPECT_EQ(underOwn.find("| ID"), std::string::npos) << underOwn;
    EXPECT_TRUE(underOwn.ends_with("[exit 1]\n")) << underOwn;
  }
}

TEST(CommandLine, KeyStoreReadingRefusesWithoutAConfiguredPassword) {
  TestSupport::TempDir dir;
  Program program({"-f", quietConfig(dir.path()), "-r", (dir.path() / "store.dat").string()});
  EXPECT_EQ(program.wait(), 1);
}

}  // namespace CommandLine_test
}  // namespace
