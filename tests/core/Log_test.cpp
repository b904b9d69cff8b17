#include "core/Log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>

#include "core/LogText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using LinuxLib::Log;

namespace {
namespace Log_test {

// Opens the log with its stderr echo and catches what reaches stderr in a file.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = Log::settings();
    m_file = m_dir.path() / "stderr";
    std::fflush(stderr);
    m_savedStderr = dup(STDERR_FILENO);
    FILE* capture = std::fopen(m_file.c_str(), "w");
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), STDERR_FILENO);
    std::fclose(capture);
  }

  void TearDown() override {
    Log::restore(m_saved);
    restore();
  }

  void restore() {
    if (m_savedStderr < 0) return;
    std::fflush(stderr);
    dup2(m_savedStderr, STDERR_FILENO);
    close(m_savedStderr);
    m_savedStderr = -1;
  }

  // The message part of every line echoed so far (syslog puts "ident: " in front).
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(m_file);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
      const std::string ident = "logtest: ";
      EXPECT_EQ(line.rfind(ident, 0), 0u) << line;
      result.push_back(line.substr(std::min(ident.size(), line.size())));
    }
    return result;
  }

  static std::string bodyOf(const std::string& line) {
    // "[" + nine characters + "] "
    return line.size() >= 12 ? line.substr(12) : line;
  }

  Log::Settings m_saved;
  TestSupport::TempDir m_dir;
  std::filesystem::path m_file;
  int m_savedStderr = -1;
};

TEST_F(LogTest, LinesCarryTheElapsedSecondsInNineColumns) {
  Log::open("logtest", true, false);
  Log::info("value %d of %s", 5, "five");
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(\[    0\.0\d\d\] value 5 of five)"))) << out[0];
}

TEST_F(LogTest, ColourWrapsOnlyTheText) {
  Log::open("logtest", true, true);
  Log::error("e");
  Log::warning("w");
  Log::info("i");
  Log::debug("d");
  Log::print(static_cast<Log::Level>(7), std::string("u"));
  const auto out = lines();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(bodyOf(out[0]), "\033[31me\033[39m");
  EXPECT_EQ(bodyOf(out[1]), "\033[33mw\033[39m");
  EXPECT_EQ(bodyOf(out[2]), "\033[39mi\033[39m");
  EXPECT_EQ(bodyOf(out[3]), "\033[35md\033[39m");
  EXPECT_EQ(bodyOf(out[4]), "u\033[39m");
  EXPECT_EQ(out[0].front(), '[');
}

TEST_F(LogTest, LevelMasksLessImportantLines) {
  Log::open("logtest", true, false);
  Log::setLevel(Log::Error);
  Log::error("e1");
  Log::warning("w1");
  Log::info("i1");
  Log::debug("d1");
  Log::setLevel(Log::Info);
  Log::error("e2");
  Log::warning("w2");
  Log::info("i2");
  Log::debug("d2");
  Log::print(Log::Info, "%s", "p2");
  std::vector<std::string> bodies;
  for (const auto& line : lines()) bodies.push_back(bodyOf(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{"e1", "e2", "w2", "i2", "p2"}));
}

TEST_F(LogTest, TextIsNeverTakenAsAFormat) {
  Log::open("logtest", true, true);
  const std::string text = "100% %s %n %d";
  Log::print(Log::Warning, text);
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(bodyOf(out[0]), "\033[33m" + text + "\033[39m");
}

// A table or box logged as one text reaches the reader as one prefixed line per row.
TEST_F(LogTest, EveryRowOfAMultiLineTextIsALineOfItsOwn) {
  Log::open("logtest", true, false);
  Log::info("Key entries :\n%s", "| a | 1 |\n| b | 2 |\n");
  Log::print(Log::Warning, std::string("\nfirst\n\nsecond"));
  Log::info("%s", "");
  std::vector<std::string> bodies;
  for (const auto& line : lines()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[    0\.0\d\d\] .*)"))) << line;
    bodies.push_back(bodyOf(line));
  }
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"Key entries :", "| a | 1 |", "| b | 2 |", "first", "second", ""}));
}

// The module tag that opens a text goes on each of its rows; a row holding the tag alone only
// introduced the box below it.
TEST_F(LogTest, EveryRowOfAMultiLineTextCarriesItsModuleTag) {
  Log::open("logtest", true, false);
  Log::info("[SAMManager] \n%s", "+---+\n| a |\n+---+\n");
  Log::info("[KeyStore] Key entries :\n| b |");
  Log::info("no tag [x] \nsecond");
  std::vector<std::string> bodies;
  for (const auto& line : lines()) bodies.push_back(bodyOf(line));
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "[SAMManager] +---+", "[SAMManager] | a |", "[SAMManager] +---+",
                        "[KeyStore] Key entries :", "[KeyStore] | b |", "no tag [x] ", "second"}));
}

// With the echo on standard error a line already reaches a person: the console copy
// (about 29 KB/s where no system logger runs) would only slow every caller down.
TEST(LogOptions, TheConsoleCopyIsLeftOutWhenLinesAreEchoedToStandardError) {
  EXPECT_EQ(Log::syslogOptions(true) & LOG_CONS, 0);
  EXPECT_NE(Log::syslogOptions(true) & LOG_PERROR, 0);
  EXPECT_NE(Log::syslogOptions(false) & LOG_CONS, 0);
  EXPECT_EQ(Log::syslogOptions(false) & LOG_PERROR, 0);
}

TEST_F(LogTest, LogfmtPrefixHasUtcTimeAndLevelName) {
  Log::open("logtest", true, false);
  Log::setLogfmt(true);
  const time_t before = time(nullptr);
  Log::warning("careful");
  const time_t after = time(nullptr);
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(out[0], match,
                               std::regex(R"(ts=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) level=warn careful)")))
      << out[0];
  struct tm parsed {};
  std::istringstream(match[1].str()) >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%S");
  const time_t stamp = timegm(&parsed);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(LogTest, RestorePutsBackEchoLevelAndPrefix) {
  Log::open("logtest", false, false);
  Log::setLevel(Log::Warning);
  const Log::Settings quiet = Log::settings();
  Log::open("other", true, true);
  Log::setLevel(Log::Debug);
  Log::setLogfmt(true);
  Log::restore(quiet);
  Log::warning("to syslog only");
  Log::open("logtest", true, false);
  const Log::Settings echoing = Log::settings();
  Log::restore(quiet);
  Log::restore(echoing);
  Log::info("masked");
  Log::warning("echoed");
  const auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(\[    0\.0\d\d\] echoed)"))) << out[0];
}

TEST_F(LogTest, CaptureEndsWithTheLogAsBefore) {
  Log::open("logtest", true, false);
  Log::setLevel(Log::Warning);
  {
    TestSupport::LogCapture capture;
    Log::debug("caught");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"caught"});
  }
  Log::info("masked");
  Log::warning("echoed");
  std::vector<std::string> bodies;
  for (const auto& line : lines()) bodies.push_back(bodyOf(line));
  EXPECT_EQ(bodies, std::vector<std::string>{"echoed"});
}

TEST_F(LogTest, CaptureOfANeverOpenedLogLeavesNoEcho) {
  Log::restore(Log::Settings{});
  {
    TestSupport::LogCapture capture;
    Log::info("caught");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"caught"});
  }
  Log::info("after the capture");
  EXPECT_TRUE(lines().empty());
}

TEST(LogLevels, Names) {
  EXPECT_EQ(Log::levelToStr(Log::Error), "error");
  EXPECT_EQ(Log::levelToStr(Log::Warning), "warn");
  EXPECT_EQ(Log::levelToStr(Log::Info), "info");
  EXPECT_EQ(Log::levelToStr(Log::Debug), "debug");
  EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(9)), "<unknown-level(9)>");
  EXPECT_EQ(Log::Level::Warning, 1);
}

TEST(LogText, OutsideTextIsCutToAnExcerptWithItsLength) {
  using LinuxLib::LogText;
  struct Case {
    std::string text;
    std::size_t shown;
    std::string excerpt;
  };
  const Case cases[] = {
      {"", 64, ""},
      {"short", 64, "short"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(1048576, 'a'), 64, std::string(64, 'a') + "... (1048576 bytes)"},
      {"abcdef", 3, "abc... (6 bytes)"},
      // A line of its own could pass for one the service wrote.
      {"x\nERROR forged\r\t\x01\x7f", 64, "x\\nERROR forged\\r\\t\\x01\\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText::excerpt(c.text, c.shown), c.excerpt) << c.text.substr(0, 20);
}

TEST(LogText, PersonalDataIsMasked) {
  EXPECT_EQ(LinuxLib::LogText::personal("Jane Doe"), "********");
  EXPECT_EQ(LinuxLib::LogText::personal(""), "");
}

}  // namespace Log_test
}  // namespace
