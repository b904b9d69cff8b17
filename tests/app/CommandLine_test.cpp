// ctest-labels: cli
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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

TEST(CommandLine, BadSettingEndsStartUpWithItsName) {
  struct Case {
    std::string file;
    std::string error;
  };
  for (const Case& c : {
           Case{R"({"mqtt":{"enabled":false},"tcp":{"listen_port":"1415"},"rfid":{}})",
                "ERROR: Invalid setting tcp.listen_port: "},
           Case{R"({"mqtt":{"enabled":false},"tcp":{},"rfid":{"cardTypes":{"desfire":{}}}})",
                "ERROR: Invalid setting rfid.cardTypes: key 'ultralight' not found\n"},
       }) {
    TestSupport::TempDir dir;
    const auto path = dir.path() / "bad.conf";
    TestSupport::writeFile(path, c.file);
    Program program({"-f", path.string()});
    EXPECT_EQ(program.wait(), 255);
    EXPECT_EQ(afterBanner(program.out()).rfind(c.error, 0), 0u) << program.out();
    EXPECT_EQ(TestSupport::readFile(path), c.file);
  }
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

TEST(CommandLine, KeyStoreReadingRefusesWithoutAConfiguredPassword) {
  TestSupport::TempDir dir;
  Program program({"-f", quietConfig(dir.path()), "-r", (dir.path() / "store.dat").string()});
  EXPECT_EQ(program.wait(), 1);
}

}  // namespace CommandLine_test
}  // namespace
