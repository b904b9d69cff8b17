// ctest-labels: mqtt tcp
// scripts/run as a newcomer uses it: started in a terminal's process group (on the programs of
// this build, BUILD_DIR), the lines it prints typed as they are, then stopped the ways a person
// stops it: Ctrl-C (SIGINT to the whole group), closing the terminal (SIGHUP to the group) or
// a SIGTERM to the script. Every way ends every process it started and keeps what was written
// to the card, which the next run reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestSupport.h"

namespace {
namespace run_script_test {

using namespace std::chrono_literals;

// scripts/run in a process group of its own writing to a terminal, as a terminal's foreground
// job does.
class RunScript {
 public:
  RunScript(const std::filesystem::path& runDir, const std::string& mode,
            const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> variables = env;
    variables["RUN_DIR"] = runDir.string();
    variables.emplace("BUILD_DIR", TESSAN_BINARY_DIR);

    const std::string script = (TestSupport::sourceDir() / "scripts/run").string();
    std::vector<std::string> arguments = {"bash", script};
    if (!mode.empty()) arguments.push_back(mode);

    // A pseudo terminal passing the bytes as they are, so the output reads as written.
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    if (::openpty(&m_terminal, &terminal, nullptr, &raw, nullptr) != 0)
      throw std::runtime_error("no terminal");
    ::fcntl(m_terminal, F_SETFL, O_NONBLOCK);
    ::fcntl(m_terminal, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    TestSupport::ChildSetup setup;
    setup.input = TestSupport::ChildStream::file("/dev/null", O_RDONLY);
    setup.output = setup.error = TestSupport::ChildStream::descriptor(terminal);
    setup.environment = TestSupport::environmentWith(variables);
    // A group of its own; the stop signals at their defaults, as a terminal's job has them
    // (a shell cannot trap a signal that was ignored when it started).
    setup.ownProcessGroup = true;
    setup.defaultSignals = {SIGINT, SIGTERM, SIGHUP};
    // Should this test process end first, the script stops everything it started.
    setup.parentDeathSignal = SIGTERM;
    try {
      m_pid = TestSupport::spawnChild(arguments, setup);
    } catch (...) {
      ::close(terminal);
      ::close(m_terminal);
      throw;
    }
    ::close(terminal);
  }
  ~RunScript() {
    if (!groupGone()) ::kill(-m_pid, SIGKILL);
    ended(30s);
    if (m_terminal >= 0) ::close(m_terminal);
  }
  RunScript(const RunScript&) = delete;
  RunScript& operator=(const RunScript&) = delete;

  // What it wrote to its terminal so far.
  std::string output() {
    char buffer[4096];
    ssize_t count;
    while (m_terminal >= 0 && (count = ::read(m_terminal, buffer, sizeof buffer)) > 0)
      m_text.append(buffer, size_t(count));
    return m_text;
  }
  // The terminal goes away: every later write of the run fails.
  void hangUp() {
    output();
    ::close(m_terminal);
    m_terminal = -1;
  }
  // Once it printed all its lines: tessan has reached the broker and its card manager runs.
  bool started() {
    const std::string last = "Ctrl-C stops";
    return TestSupport::eventually([&] { return output().find(last) != std::string::npos || ended(0s); },
                                   120s) &&
           output().find(last) != std::string::npos;
  }
  // The printed line after the comment that starts with `marker` ("# 2.").
  std::string line(const std::string& marker) {
    const std::string text = output();
    const auto comment = text.find("  " + marker);
    if (comment == std::string::npos) return "";
    const auto start = text.find('\n', comment) + 1;
    const std::string line = text.substr(start, text.find('\n', start) - start);
    const auto first = line.find_first_not_of(' ');
    return first == std::string::npos ? "" : line.substr(first);
  }
  void signal(int signal, bool group) { ::kill(group ? -m_pid : m_pid, signal); }
  bool ended(std::chrono::milliseconds limit) {
    return TestSupport::eventually(
        [&] {
          if (m_status >= 0) return true;
          int status = 0;
          if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
          m_status = status;
          return true;
        },
        limit);
  }
  // No process of the group is left (the broker, the reader, the service).
  bool groupGone() const { return ::kill(-m_pid, 0) == -1 && errno == ESRCH; }
  // Once ended: its exit code, 128 + the signal that ended it.
  int exitCode() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status); }

 private:
  int m_terminal = -1;
  std::string m_text;
  pid_t m_pid = -1;
  int m_status = -1;
};

// One printed line run as typed, through bash (its printf takes \x escapes); the output with
// the exit code at the end.
std::string typed(const std::string& line) {
  TestSupport::TempDir dir;
  TestSupport::writeFile(dir.path() / "line", line + "\n");
  return TestSupport::runShell("bash '" + (dir.path() / "line").string() + "' 2>&1; echo \"[exit $?]\"");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The card read through the printed read line, once the service found the card.
std::string readCard(RunScript& script) {
  std::string answer;
  TestSupport::eventually(
      [&] { return (answer = typed(script.line("# 3."))).find("\"completed\":true") != std::string::npos; },
      60s);
  return answer;
}

TEST(RunScript, EveryWayOfStoppingItEndsEverythingAndKeepsTheCard) {
  TestSupport::TempDir run;
  struct Stop {
    const char* how;
    int signal;
    bool group;
    bool hangUp;  // the terminal is gone first
  };
  const Stop stops[] = {{"Ctrl-C", SIGINT, true, false},
                        {"the terminal closing", SIGHUP, true, true},
                        {"SIGTERM to the script", SIGTERM, false, false}};
  int balance = 1000;  // sim/examples/orvodesv2-card.json
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.how);
    RunScript script(run.path(), "");
    ASSERT_TRUE(script.started()) << script.output();
    EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
    const std::string read = readCard(script);
    EXPECT_NE(read.find("\"balance\":" + std::to_string(balance) + ","), std::string::npos) << read;

    balance -= 100;
    const std::string write =
        replaced(script.line("# 4."), "\"balance\":900", "\"balance\":" + std::to_string(balance));
    const std::string written = typed(write);
    ASSERT_NE(written.find("\"completed\":true"), std::string::npos) << write << "\n" << written;

    if (stop.hangUp) script.hangUp();
    script.signal(stop.signal, stop.group);
    EXPECT_TRUE(script.ended(60s)) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
        << "a process of the run is left";
  }
  RunScript script(run.path(), "");
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  const std::string read = readCard(script);
  EXPECT_NE(read.find("\"balance\":" + std::to_string(balance) + ","), std::string::npos) << read;
}

std::string balanceOf(const std::string& read) {
  static const std::regex balance("\"balance\":([0-9]+),");
  std::smatch match;
  return std::regex_search(read, match, balance) ? match[1].str() : "no balance in: " + read;
}

// A second start on a run folder in use, in either mode, ends at once and touches nothing of
// the first run: the first keeps serving through its FIFO and its reader, and a write it
// answered is on the card after it stopped.
TEST(RunScript, ASecondStartOnAFolderInUseEndsAtOnceAndTheFirstKeepsItsWrite) {
  TestSupport::TempDir run;
  const std::string folder = std::filesystem::canonical(run.path()).string();
  {
    RunScript first(run.path(), "");
    ASSERT_TRUE(first.started()) << first.output();
    EXPECT_EQ(typed(first.line("# 2.")), "[exit 0]\n");
    EXPECT_EQ(balanceOf(readCard(first)), "1000");  // sim/examples/orvodesv2-card.json
    const std::string write = replaced(first.line("# 4."), "\"balance\":900", "\"balance\":555");
    const std::string written = typed(write);
    ASSERT_NE(written.find("\"completed\":true"), std::string::npos) << write << "\n" << written;

    for (const char* mode : {"", "tcp"}) {
      SCOPED_TRACE(std::string("second start: scripts/run ") + mode);
      RunScript second(run.path(), mode);
      ASSERT_TRUE(second.ended(30s)) << second.output();
      EXPECT_NE(second.exitCode(), 0);
      EXPECT_NE(second.output().find("run: the run folder " + folder + " is in use"), std::string::npos)
          << second.output();
      EXPECT_NE(second.output().find("RUN_DIR="), std::string::npos) << second.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return second.groupGone(); }, 30s));
    }

    // The first run's FIFO still takes the reader's commands: the card leaves and comes back.
    EXPECT_TRUE(std::filesystem::is_fifo(run.path() / "control"));
    EXPECT_TRUE(std::filesystem::exists(run.path() / "reader"));
    const std::string control = (run.path() / "control").string();
    EXPECT_EQ(typed("echo 'remove 0' > '" + control + "'; sleep 1; echo 'place 0' > '" + control + "'"),
              "[exit 0]\n");
    EXPECT_TRUE(std::filesystem::is_fifo(run.path() / "control"));
    EXPECT_EQ(balanceOf(readCard(first)), "555");
    first.signal(SIGINT, true);
    EXPECT_TRUE(first.ended(60s)) << first.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return first.groupGone(); }, 30s));
  }
  EXPECT_FALSE(std::filesystem::exists(run.path() / "control"));
  RunScript next(run.path(), "");
  ASSERT_TRUE(next.started()) << next.output();
  EXPECT_EQ(typed(next.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(next)), "555");
}

// A start that cannot work ends within seconds and says why: a build folder without the
// programs is named before anything starts; a service that ends on a setting a user added to
// tessan.conf (which the run keeps) ends the wait at once, its last lines shown and the cause
// in its log.
TEST(RunScript, AStartThatCannotWorkEndsAtOnceSayingWhy) {
  {
    SCOPED_TRACE("BUILD_DIR without the programs");
    TestSupport::TempDir run;
    TestSupport::TempDir build;
    RunScript script(run.path(), "", {{"BUILD_DIR", build.path().string()}});
    ASSERT_TRUE(script.ended(30s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    for (const char* program : {"/src/app/tessan", "/sim/tessan-readersim"})
      EXPECT_NE(output.find("run:   " + std::filesystem::canonical(build.path()).string() + program + "\n"),
                std::string::npos)
          << output;
    EXPECT_NE(output.find("BUILD_DIR=" + build.path().string()), std::string::npos) << output;
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(run.path() / "mosquitto.log")) << "something was started";
  }
  for (const char* port : {"14x5", "70000", "0"}) {
    SCOPED_TRACE(std::string("TCP_PORT=") + port);
    TestSupport::TempDir run;
    RunScript script(run.path(), "tcp", {{"TCP_PORT", port}});
    ASSERT_TRUE(script.ended(30s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    EXPECT_NE(script.output().find(std::string("run: TCP_PORT=") + port + " is not a port number (1 to 65535)"),
              std::string::npos)
        << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(run.path() / "mosquitto.log")) << "something was started";
  }
  {
    SCOPED_TRACE("a setting the service refuses");
    // A run folder whose path holds a space: the files whose last lines are shown are named whole.
    TestSupport::TempDir top;
    const std::filesystem::path runDir = top.path() / "run folder";
    std::filesystem::create_directory(runDir);
    TestSupport::writeFile(runDir / "tessan.conf",
                           R"({"tcp": {"localonly": "yes"}, "keys": {"keyToolPassword": "mine"}})");
    RunScript script(runDir, "");
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_NE(output.find("run: tessan ended (exit status 255)"), std::string::npos) << output;
    EXPECT_NE(output.find("ERROR: Invalid setting tcp.localonly: "), std::string::npos) << output;
    EXPECT_NE(output.find("run: == " + (std::filesystem::canonical(runDir) / "tessan.log").string() + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(TestSupport::readFile(runDir / "tessan.log").find("ERROR: Invalid setting tcp.localonly: "),
              std::string::npos);
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    const auto conf = nlohmann::json::parse(TestSupport::readFile(runDir / "tessan.conf"));
    EXPECT_EQ(conf["tcp"]["localonly"], "yes");
    EXPECT_EQ(conf["keys"]["keyToolPassword"], "mine");
    EXPECT_EQ(conf["rfid"]["device"], (std::filesystem::canonical(runDir) / "reader").string());
  }
}

// "scripts/run tcp": the OrvoDESv1 card over TCP, driven by the printed lines; a credit made
// over TCP is on the card after Ctrl-C and a new start.
TEST(RunScript, TcpModeServesTheOrvoDESv1CardAndKeepsItsCredit) {
  TestSupport::TempDir run;
  const std::string port = std::to_string(TestSupport::freeLoopbackPort());
  // The lines stay 2 s for the answers; a sanitizer build on a loaded machine may take longer.
  const auto host = [](const std::string& line) { return typed(replaced(line, "sleep 2)", "sleep 8)")); };
  const auto compact = [](std::string text) { return std::regex_replace(text, std::regex("\\s+"), ""); };
  const std::string ack = "03d004ff29";
  const std::string cardFound = ack + "47c104" + "04522c926b1d80" + "03";
  {
    RunScript script(run.path(), "tcp", {{"TCP_PORT", port}});
    ASSERT_TRUE(script.started()) << script.output();
    ASSERT_NE(script.line("# 1.").find("TCP:127.0.0.1:" + port), std::string::npos) << script.output();
    EXPECT_EQ(compact(host(script.line("# 1."))).substr(0, 2 * 20), cardFound + "000003e8")
        << script.output();
    EXPECT_EQ(compact(host(script.line("# 2."))), ack + "03c304ff36[exit0]");
    const std::string info = compact(host(script.line("# 3.")));
    EXPECT_EQ(info.substr(0, 2 * 20), ack + "6dc404" + "04522c926b1d80" + "03" + "000005dc") << info;
    script.signal(SIGINT, true);
    EXPECT_TRUE(script.ended(60s)) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
  RunScript script(run.path(), "tcp", {{"TCP_PORT", port}});
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(compact(host(script.line("# 1."))).substr(0, 2 * 20), cardFound + "000005dc");
}

}  // namespace run_script_test
}  // namespace
