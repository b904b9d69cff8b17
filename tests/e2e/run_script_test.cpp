// ctest-labels: mqtt tcp
// scripts/run as a newcomer uses it: started in a terminal's process group (on the programs of
// this build, BUILD_DIR, or on the release programs scripts/run builds), the lines it prints
// typed as they are, then stopped the ways a person stops it: Ctrl-C (SIGINT to the whole
// group), closing the terminal (SIGHUP to the group) or a SIGTERM to the script. Every way ends
// every process it started and keeps what was written to the card, which the next run reads
// back. Beside that: its hold on the run folder (under any path, against another user), what it
// writes in a user's tessan.conf, and the starts it refuses; where the programs do not matter,
// on stand-ins (StandInBuild).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/Config.h"
#include "tests/support/ChildProcess.h"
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
  // `launcher`: a command the script runs through (its arguments end with the command to run).
  RunScript(const std::filesystem::path& runDir, const std::string& mode,
            const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& launcher = {}) {
    std::map<std::string, std::string> variables = env;
    variables["RUN_DIR"] = runDir.string();
    variables.emplace("BUILD_DIR", TestSupport::binaryDir().string());

    const std::string script = (TestSupport::sourceDir() / "scripts/run").string();
    std::vector<std::string> arguments = {"bash", script};
    if (!mode.empty()) arguments.push_back(mode);
    arguments.insert(arguments.begin(), launcher.begin(), launcher.end());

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
  // The command of the printed control line that sends `command` to the reader ("remove 0"),
  // as printed: the line holds one for taking the card away and one for putting it back.
  std::string controlLine(const std::string& command) {
    const std::string text = output();
    const std::string label = "Take the card away and put it back:";
    const auto at = text.find(label);
    if (at == std::string::npos) return "";
    std::istringstream commands(text.substr(at + label.size(), text.find('\n', at) - at - label.size()));
    std::string part;
    while (std::getline(commands, part, ';')) {
      const auto first = part.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      part = part.substr(first, part.find_last_not_of(' ') + 1 - first);
      if (part.rfind("echo '" + command + "' > ", 0) == 0) return part;
    }
    return "";
  }
  void signal(int signal, bool group) { ::kill(group ? -m_pid : m_pid, signal); }
  // The script's process, which holds the run folder.
  pid_t pid() const { return m_pid; }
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

// "scripts/run tcp" on a TCP port that was free a moment ago, and on another when the run says
// that one was taken meanwhile (never talking to whoever took it). `port` receives its port.
std::unique_ptr<RunScript> startTcpRun(const std::filesystem::path& runDir, std::string& port) {
  std::unique_ptr<RunScript> script;
  port = std::to_string(TestSupport::startOnFreePort([&](uint16_t candidate) {
    script.reset();
    script = std::make_unique<RunScript>(runDir, "tcp",
                                         std::map<std::string, std::string>{{"TCP_PORT", std::to_string(candidate)}});
    script->started();
    return script->output().find("is in use; TCP_PORT=N scripts/run tcp takes another") == std::string::npos;
  }));
  return script;
}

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

// The answer of the printed read line once it holds `expected`; the last answer when none did
// within the limit.
std::string readUntil(RunScript& script, const std::string& expected) {
  std::string answer;
  TestSupport::eventually([&] { return (answer = typed(script.line("# 3."))).find(expected) != std::string::npos; },
                          60s);
  return answer;
}

// The card read through the printed read line, once the service found the card.
std::string readCard(RunScript& script) { return readUntil(script, "\"completed\":true"); }

std::string balanceOf(const std::string& read) {
  static const std::regex balance("\"balance\":([0-9]+),");
  std::smatch match;
  return std::regex_search(read, match, balance) ? match[1].str() : "no balance in: " + read;
}

// The error code of a typed request's answer (its first line); -1 for an answer without one.
int errorCodeOf(const std::string& answer) {
  const auto json = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (!json.is_object() || !json.contains("error") || !json["error"].is_object()) return -1;
  return json["error"].value("code", -1);
}

// Started, the search enabled and the card (sim/examples/orvodesv2-card.json, balance 1000)
// written through the printed lines: its balance becomes `balance`.
void startWithAWrite(RunScript& script, int balance) {
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(script)), "1000");
  const std::string write =
      replaced(script.line("# 4."), "\"balance\":900", "\"balance\":" + std::to_string(balance));
  const std::string written = typed(write);
  ASSERT_NE(written.find("\"completed\":true"), std::string::npos) << write << "\n" << written;
}

// Stopped with Ctrl-C; its exit code, once everything it started has ended.
int stopped(RunScript& script) {
  script.signal(SIGINT, true);
  EXPECT_TRUE(script.ended(60s)) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
  return script.exitCode();
}

// The balance an OrvoDESv2 card file holds (its application A9C002's value file 6), as the
// reader saved it; -1 when the file holds none.
int balanceInCardFile(const std::filesystem::path& card) {
  const auto state = nlohmann::json::parse(TestSupport::readFile(card), nullptr, false);
  const nlohmann::json::json_pointer balance("/applications/A9C002/files/6/value");
  if (state.is_discarded() || !state.contains(balance) || !state.at(balance).is_number_integer()) return -1;
  return state.at(balance).get<int>();
}

// How a refused start names the run that holds the folder: its script's process and this user
// ("(process 1234, user root").
std::string holderNamed(const RunScript& holder) {
  const passwd* user = ::getpwuid(::geteuid());
  return "(process " + std::to_string(holder.pid()) + ", user " +
         (user ? std::string(user->pw_name) : std::to_string(::geteuid()));
}

// A start refused at once: it ended with an error, said `said` and left no process behind.
void expectRefused(RunScript& start, const std::string& said) {
  ASSERT_TRUE(start.ended(30s)) << start.output();
  EXPECT_NE(start.exitCode(), 0);
  EXPECT_NE(start.output().find(said), std::string::npos) << start.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return start.groupGone(); }, 30s));
}

// What a start refused on `folder` says of the run `holder` that holds it.
std::string inUseBy(const std::string& folder, const RunScript& holder) {
  return "run: the run folder " + folder + " is in use by another scripts/run " + holderNamed(holder);
}

// Why this machine lets no test mount a file system in a mount namespace of its own, or "" when
// it does (as root, where CI runs).
std::string whyNoMounts() {
  TestSupport::TempDir dir;
  const std::string answer = TestSupport::runShell("unshare -m --propagation private mount -t tmpfs tmpfs '" +
                                                   dir.path().string() + "' 2>&1; echo \"[exit $?]\"");
  return answer.find("[exit 0]") != std::string::npos ? "" : "mounting is not allowed here: " + answer;
}

// Runs the script in a mount namespace of its own, after `mounts` (sh, given `paths` as $1, $2,
// ...) made its mounts there; the mounts end with the script.
std::vector<std::string> withMounts(const std::string& mounts, const std::vector<std::string>& paths) {
  std::vector<std::string> launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                       mounts + " && shift " + std::to_string(paths.size()) + " && exec \"$@\"",
                                       "sh"};
  launcher.insert(launcher.end(), paths.begin(), paths.end());
  return launcher;
}

// A build folder of stand-ins, for starts whose programs do not matter: the reader makes its
// device link and waits to be stopped, a short sleep at a time (which no stop as it starts
// leaves behind), ending with 0 as the reader does once it saved its card; the service ends at
// once with exit status 3, or runs `service` (sh, given the service's arguments). A start gets as
// far as starting the service, its folder and settings made, then ends.
class StandInBuild {
 public:
  explicit StandInBuild(const std::string& service = "exit 3\n") {
    program("sim/tessan-readersim",
            "while [ $# -gt 0 ]; do [ \"$1\" = --link ] && ln -s /dev/null \"$2\"; shift; done\n"
            "trap 'exit 0' INT TERM HUP\nwhile :; do sleep 0.2; done\n");
    program("src/app/tessan", service);
  }
  std::map<std::string, std::string> env() const { return {{"BUILD_DIR", m_dir.path().string()}}; }
  // What a start on these programs that got as far as the service says.
  static constexpr const char* reachedTheService = "run: tessan ended (exit status 3)";

 private:
  void program(const std::string& name, const std::string& body) {
    const std::filesystem::path path = m_dir.path() / name;
    std::filesystem::create_directories(path.parent_path());
    TestSupport::writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  TestSupport::TempDir m_dir;
};

// Python code that every Python program of a start runs first (a sitecustomize on PYTHONPATH),
// to make a fault or a moment where the programs do not offer one.
class PythonHook {
 public:
  explicit PythonHook(const std::string& code) {
    TestSupport::writeFile(m_dir.path() / "sitecustomize.py", code);
  }
  // `env` with the hook.
  std::map<std::string, std::string> env(std::map<std::string, std::string> env) const {
    env["PYTHONPATH"] = m_dir.path().string();
    return env;
  }

 private:
  TestSupport::TempDir m_dir;
};

// The printed lines in the order a newcomer types them: everything published (bounded to its
// first message, a retained one), the search enabled, the card read and written, taken
// away through the printed control line (a read then answers "Card not present", 200) and put
// back (read again, the write on it); then Ctrl-C, which ends everything.
void typeThePrintedLines(RunScript& script, const std::string& base, int balance, int written) {
  const std::string published = typed(script.line("# 1.") + " -C 1 -W 30");
  EXPECT_EQ(published.rfind(base + "/", 0), 0u) << script.line("# 1.") << "\n" << published;
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n") << script.line("# 2.");
  EXPECT_EQ(balanceOf(readCard(script)), std::to_string(balance)) << script.line("# 3.");
  const std::string write =
      replaced(script.line("# 4."), "\"balance\":900", "\"balance\":" + std::to_string(written));
  const std::string answer = typed(write);
  ASSERT_NE(answer.find("\"completed\":true"), std::string::npos) << write << "\n" << answer;

  const std::string remove = script.controlLine("remove 0");
  ASSERT_FALSE(remove.empty()) << script.output();
  EXPECT_EQ(typed(remove), "[exit 0]\n") << remove;
  const std::string absent = readUntil(script, "\"code\":200");
  EXPECT_EQ(errorCodeOf(absent), 200) << remove << "\n" << absent;
  const std::string place = script.controlLine("place 0");
  EXPECT_EQ(typed(place), "[exit 0]\n") << place;
  EXPECT_EQ(balanceOf(readCard(script)), std::to_string(written));

  script.signal(SIGINT, true);
  EXPECT_TRUE(script.ended(60s)) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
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
    EXPECT_EQ(script.exitCode(), 128 + stop.signal) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
        << "a process of the run is left";
  }
  RunScript script(run.path(), "");
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  const std::string read = readCard(script);
  EXPECT_NE(read.find("\"balance\":" + std::to_string(balance) + ","), std::string::npos) << read;
}

// A second start on a run folder in use, in either mode and through a symbolic link, ends at
// once naming the run that holds it (its process and user), and touches nothing of the first:
// the first keeps serving through its FIFO and its reader, and a write it answered is on the
// card after it stopped.
TEST(RunScript, ASecondStartOnAFolderInUseEndsAtOnceAndTheFirstKeepsItsWrite) {
  TestSupport::TempDir run;
  const std::string folder = std::filesystem::canonical(run.path()).string();
  TestSupport::TempDir elsewhere;
  std::filesystem::create_directory_symlink(run.path(), elsewhere.path() / "link");
  {
    RunScript first(run.path(), "");
    ASSERT_NO_FATAL_FAILURE(startWithAWrite(first, 555));

    struct Second {
      const char* what;
      std::filesystem::path runDir;
      const char* mode;
    };
    for (const Second& start : {Second{"the same path", run.path(), ""}, Second{"the same path, tcp", run.path(), "tcp"},
                                Second{"a symbolic link to it", elsewhere.path() / "link", ""}}) {
      SCOPED_TRACE(std::string("second start: ") + start.what);
      RunScript second(start.runDir, start.mode);
      expectRefused(second, inUseBy(folder, first) + ");");
      EXPECT_NE(second.output().find("RUN_DIR="), std::string::npos) << second.output();
    }

    // The first run's FIFO still takes the reader's commands: the card leaves and comes back.
    EXPECT_TRUE(std::filesystem::is_fifo(run.path() / "control"));
    EXPECT_TRUE(std::filesystem::exists(run.path() / "reader"));
    const std::string control = (run.path() / "control").string();
    EXPECT_EQ(typed("echo 'remove 0' > '" + control + "'; sleep 1; echo 'place 0' > '" + control + "'"),
              "[exit 0]\n");
    EXPECT_TRUE(std::filesystem::is_fifo(run.path() / "control"));
    EXPECT_EQ(balanceOf(readCard(first)), "555");
    EXPECT_EQ(stopped(first), 128 + SIGINT);
  }
  for (const char* made : {"control", "reader", "run.lock"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(run.path() / made))) << made << " is left";
  RunScript next(run.path(), "");
  ASSERT_TRUE(next.started()) << next.output();
  EXPECT_EQ(typed(next.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(next)), "555");
}

// PATH as ours, but without `program`: each folder holding it replaced by a folder in `scratch`
// of links to everything else in it.
std::string pathWithout(const std::string& program, const std::filesystem::path& scratch) {
  const char* ours = std::getenv("PATH");
  std::istringstream folders(ours ? ours : "/usr/bin:/bin");
  std::string path;
  std::string folder;
  for (int replaced = 0; std::getline(folders, folder, ':');) {
    std::filesystem::path kept = folder;
    std::error_code error;
    if (!folder.empty() && std::filesystem::exists(kept / program, error)) {
      kept = scratch / std::to_string(replaced++);
      std::filesystem::create_directories(kept);
      for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename() != program)
          std::filesystem::create_symlink(entry.path(), kept / entry.path().filename(), error);
    }
    path += (path.empty() ? "" : ":") + kept.string();
  }
  return path;
}

// A file's mode as `ls` and `chmod` write it ("1777").
std::string modeOf(const std::filesystem::path& path) {
  std::ostringstream octal;
  octal << std::oct << static_cast<unsigned>(std::filesystem::status(path).permissions());
  return octal.str();
}

// A TCP socket listening on a free loopback port while it lives.
class LoopbackListener {
 public:
  LoopbackListener() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int reuse = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    m_address.sin_family = AF_INET;
    m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof m_address;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&m_address), size) != 0 || ::listen(m_fd, 1) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &size) != 0) {
      ::close(m_fd);
      throw std::runtime_error("no listener");
    }
  }
  ~LoopbackListener() { ::close(m_fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return m_fd; }
  const sockaddr_in& address() const { return m_address; }
  uint16_t port() const { return ntohs(m_address.sin_port); }

 private:
  int m_fd;
  sockaddr_in m_address{};
};

// A start that cannot work ends within seconds and says why. What is missing (a build folder
// without the programs, a command, a port number, a free port) is named before anything is made or started:
// an existing run folder is left as it was, mode included, and one that did not exist is not
// made. A service that refuses a setting a user added to tessan.conf ends the wait at once:
// the file (a link to the user's own) holds every byte it held before the start, keeping its
// mode and link, and one line names the file and, in the service's words, the setting.
TEST(RunScript, AStartThatCannotWorkEndsAtOnceSayingWhy) {
  TestSupport::TempDir build;
  const std::string emptyBuild = std::filesystem::canonical(build.path()).string();
  TestSupport::TempDir scratch;
  const LoopbackListener taken;
  const std::string takenPort = std::to_string(taken.port());
  struct Case {
    std::string what;
    std::string mode;
    std::map<std::string, std::string> env;
    bool folderExists;  // mode 750
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const std::vector<Case> cases = {
      {"BUILD_DIR without the programs", "", {{"BUILD_DIR", build.path().string()}}, true,
       {"run:   " + emptyBuild + "/src/app/tessan\n", "run:   " + emptyBuild + "/sim/tessan-readersim\n",
        "BUILD_DIR=" + build.path().string()},
       {}},
      // Not a build folder's fault: no hint to build one.
      {"no mosquitto", "", {{"PATH", pathWithout("mosquitto", scratch.path())}}, false,
       {"run:   mosquitto (no such command; scripts/install-deps installs it)\n"}, {"BUILD_DIR"}},
      {"TCP_PORT=14x5", "tcp", {{"TCP_PORT", "14x5"}}, true, {"run: TCP_PORT=14x5 is not a port number (1 to 65535)"}, {}},
      {"TCP_PORT=70000", "tcp", {{"TCP_PORT", "70000"}}, false, {"run: TCP_PORT=70000 is not a port number (1 to 65535)"}, {}},
      {"TCP_PORT=0", "tcp", {{"TCP_PORT", "0"}}, false, {"run: TCP_PORT=0 is not a port number (1 to 65535)"}, {}},
      {"a TCP port another program listens on", "tcp", {{"TCP_PORT", takenPort}}, true,
       {"run: TCP port " + takenPort + " is in use; TCP_PORT=N scripts/run tcp takes another\n"}, {}},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.what);
    TestSupport::TempDir top;
    const std::filesystem::path runDir = top.path() / "run";
    if (refused.folderExists) {
      std::filesystem::create_directory(runDir);
      std::filesystem::permissions(runDir, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }
    RunScript script(runDir, refused.mode, refused.env);
    ASSERT_TRUE(script.ended(30s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    for (const std::string& text : refused.said) EXPECT_NE(output.find(text), std::string::npos) << output;
    for (const std::string& text : refused.unsaid) EXPECT_EQ(output.find(text), std::string::npos) << output;
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    if (refused.folderExists) {
      EXPECT_EQ(modeOf(runDir), "750");
      EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{});
    } else {
      EXPECT_FALSE(std::filesystem::exists(runDir)) << "the run folder was made";
    }
  }
  {
    SCOPED_TRACE("a setting the service refuses");
    // A run folder whose path holds a space: the file is named whole.
    TestSupport::TempDir top;
    const std::filesystem::path runDir = top.path() / "run folder", own = top.path() / "settings.json";
    std::filesystem::create_directory(runDir);
    const std::string text = "{\"tcp\": {\"localonly\": \"yes\"},\n \"keys\": {\"keyToolPassword\": \"mine\"}}\n";
    TestSupport::writeFile(own, text);
    std::filesystem::permissions(own, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
    std::filesystem::create_symlink("../settings.json", runDir / "tessan.conf");
    RunScript script(runDir, "");
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_NE(output.find("run: tessan refused a setting in " +
                          (std::filesystem::canonical(runDir) / "tessan.conf").string() +
                          ", which is left as it was: Invalid setting tcp.localonly: "),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("run: =="), std::string::npos) << output;
    EXPECT_EQ(output.find("SETTING"), std::string::npos) << output;
    EXPECT_NE(TestSupport::readFile(runDir / "tessan.log").find("ERROR: Invalid setting tcp.localonly: "),
              std::string::npos);
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    EXPECT_TRUE(TestSupport::readFile(own) == text) << TestSupport::readFile(own);
    EXPECT_EQ(modeOf(own), "640");
    EXPECT_EQ(std::filesystem::read_symlink(runDir / "tessan.conf"), "../settings.json");
    EXPECT_FALSE(std::filesystem::exists(runDir / "tessan.conf.kept"));
  }
}

// "scripts/run tcp": the OrvoDESv1 card over TCP, driven by the printed lines; a credit made
// over TCP is on the card after Ctrl-C and a new start.
TEST(RunScript, TcpModeServesTheOrvoDESv1CardAndKeepsItsCredit) {
  TestSupport::TempDir run;
  std::string port;
  // The lines stay 2 s for the answers; a sanitizer build on a loaded machine may take longer.
  const auto host = [](const std::string& line) { return typed(replaced(line, "sleep 2)", "sleep 8)")); };
  const auto compact = [](std::string text) { return std::regex_replace(text, std::regex("\\s+"), ""); };
  const std::string ack = "03d004ff29";
  const std::string cardFound = ack + "47c104" + "04522c926b1d80" + "03";
  {
    const auto started = startTcpRun(run.path(), port);
    RunScript& script = *started;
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
  const auto again = startTcpRun(run.path(), port);
  ASSERT_TRUE(again->started()) << again->output();
  EXPECT_EQ(compact(host(again->line("# 1."))).substr(0, 2 * 20), cardFound + "000005dc");
}

// The printed lines typed as they are printed, the control line included (the reader takes
// its commands from the FIFO, so the card really leaves): with the defaults, and with a run
// folder and a base topic whose names hold blanks, which the lines quote as a shell needs.
TEST(RunScript, ThePrintedLinesWorkAsTyped) {
  struct Case {
    const char* what;
    const char* folder;
    const char* base;  // in tessan.conf before the start; nullptr: the default
  };
  const Case cases[] = {{"the defaults", "run", nullptr},
                        {"a folder and a base topic with blanks", "run folder", "depot 7/rfid"}};
  for (const Case& run : cases) {
    SCOPED_TRACE(run.what);
    TestSupport::TempDir top;
    const std::filesystem::path runDir = top.path() / run.folder;
    if (run.base) {
      std::filesystem::create_directory(runDir);
      TestSupport::writeFile(runDir / "tessan.conf", nlohmann::json{{"mqtt", {{"base", run.base}}}}.dump());
    }
    RunScript script(runDir, "");
    ASSERT_TRUE(script.started()) << script.output();
    typeThePrintedLines(script, run.base ? run.base : "orvo/rfid", 1000, 777);  // sim/examples/orvodesv2-card.json
    EXPECT_EQ(TestSupport::entries(top.path()), std::vector<std::string>{run.folder}) << "a line wrote elsewhere";
  }
}

// What the README has a newcomer do, on the programs scripts/run builds (the release preset's,
// in build/release of the source tree, as scripts/run builds them): the printed lines typed as
// they are, the card taken away and put back, Ctrl-C; the write is in the run folder's card
// file, which the next run reads. Without those programs the test is skipped saying how to
// build them, or fails where they must be there (TESSAN_REQUIRE_RELEASE=1).
TEST(RunScript, TheReadmeWalkThroughOnTheReleaseProgramsKeepsTheWrite) {
  const std::filesystem::path release = TestSupport::sourceDir() / "build" / "release";
  std::string missing;
  for (const char* program : {"src/app/tessan", "sim/tessan-readersim"})
    if (::access((release / program).c_str(), X_OK) != 0) missing += " " + (release / program).string();
  if (!missing.empty()) {
    const std::string why = "the release programs are missing:" + missing +
                            "; build them as scripts/run does: cmake --preset release && "
                            "cmake --build --preset release --target tessan tessan-readersim";
    const char* required = std::getenv("TESSAN_REQUIRE_RELEASE");
    if (required && std::string(required) == "1") FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::map<std::string, std::string> programs = {{"BUILD_DIR", release.string()}};
  TestSupport::TempDir run;
  {
    RunScript script(run.path(), "", programs);
    ASSERT_TRUE(script.started()) << script.output();
    ASSERT_NO_FATAL_FAILURE(typeThePrintedLines(script, "orvo/rfid", 1000, 900));
  }
  RunScript next(run.path(), "", programs);
  ASSERT_TRUE(next.started()) << next.output();
  EXPECT_EQ(typed(next.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(next)), "900");
  next.signal(SIGINT, true);
  EXPECT_TRUE(next.ended(60s)) << next.output();
}

// The run folder deleted while in use and made again (as a user who deletes it "to start
// again" does): the run still holds the folder's path, so a second start there ends at once
// and makes nothing, and the write the first run answered is in the card file the folder holds
// once that run has stopped.
TEST(RunScript, AFolderDeletedInUseStaysHeldAndItsRunKeepsItsWrite) {
  TestSupport::TempDir top;
  const std::filesystem::path runDir = top.path() / "run";
  RunScript first(runDir, "");
  ASSERT_NO_FATAL_FAILURE(startWithAWrite(first, 333));
  std::filesystem::remove_all(runDir);
  std::filesystem::create_directory(runDir);
  RunScript second(runDir, "");
  expectRefused(second, inUseBy((std::filesystem::canonical(top.path()) / "run").string(), first) + ");");
  EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{});
  EXPECT_EQ(stopped(first), 128 + SIGINT) << first.output();
  EXPECT_EQ(balanceInCardFile(runDir / "card.json"), 333);
}

// A folder the run makes is owner-only, and only that folder: the folders above it that it
// makes (build/ on a first run) are made as any other. An existing folder keeps its mode (one
// every user may read and search, here), while everything the run makes in it is owner-only:
// the card's and the SAM's keys, the settings, the logs.
TEST(RunScript, AnExistingFolderKeepsItsModeAndWhatTheRunMakesIsPrivate) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool exists;
    const char* mode;
  };
  const Case cases[] = {{"an existing folder others may read", true, "755"},
                        {"a folder the run makes", false, "700"}};
  const mode_t umask = ::umask(0);
  ::umask(umask);
  std::ostringstream made;
  made << std::oct << (0777 & ~umask);
  for (const Case& folder : cases) {
    SCOPED_TRACE(folder.what);
    TestSupport::TempDir top;
    const fs::path runDir = top.path() / (folder.exists ? "run" : "build/run");
    if (folder.exists) {
      fs::create_directory(runDir);
      fs::permissions(runDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    {
      RunScript script(runDir, "");
      ASSERT_TRUE(script.started()) << script.output();
      EXPECT_EQ(modeOf(runDir), folder.mode);
      std::error_code error;
      for (fs::recursive_directory_iterator entry(runDir, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->is_symlink()) continue;
        const fs::perms others = entry->status().permissions() & (fs::perms::group_all | fs::perms::others_all);
        EXPECT_TRUE(others == fs::perms::none) << entry->path() << " has mode " << modeOf(entry->path());
      }
      script.signal(SIGINT, true);
      EXPECT_TRUE(script.ended(60s)) << script.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    }
    EXPECT_EQ(modeOf(runDir), folder.mode);
    if (!folder.exists) {
      EXPECT_EQ(modeOf(runDir.parent_path()), made.str());
    }
  }
}

// Closing a terminal signals its job twice (the terminal's hang-up, then the shell's), and
// the broker takes a hang-up for "reload": whatever further signals come while the run stops,
// it stops everything it started.
TEST(RunScript, HangUpsWhileItStopsStillEndEverything) {
  TestSupport::TempDir run;
  RunScript script(run.path(), "");
  ASSERT_TRUE(script.started()) << script.output();
  script.hangUp();
  EXPECT_TRUE(TestSupport::eventually(
      [&] {
        script.signal(SIGHUP, true);
        return script.ended(20ms);
      },
      60s));
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
}

// A user's own "cardTypes" in tessan.conf: kept by "scripts/run"; replaced by "scripts/run
// tcp" (whose service needs its own), which says so and shows what it replaced; and that
// one is removed by the next "scripts/run". A user's own TCP port is replaced by TCP_PORT's
// (1415 without it) likewise, saying so.
TEST(RunScript, AUsersCardTypesAreKeptOrTheReplacementIsSaid) {
  TestSupport::TempDir run;
  const nlohmann::json own = {{"ultralight", {"OrvoLUC"}}, {"desfire", {{"A9C002", "OrvoDESv2"}}}};
  TestSupport::writeFile(
      run.path() / "tessan.conf",
      nlohmann::json{{"rfid", {{"cardTypes", own}}}, {"tcp", {{"listen_port", 2000}}}}.dump());
  std::string tcpPort;
  const auto cardTypes = [&] {
    const auto rfid = nlohmann::json::parse(TestSupport::readFile(run.path() / "tessan.conf"))["rfid"];
    return rfid.contains("cardTypes") ? rfid["cardTypes"] : nlohmann::json();
  };
  const auto runOnce = [&](const std::string& mode) {
    const auto started =
        mode == "tcp" ? startTcpRun(run.path(), tcpPort) : std::make_unique<RunScript>(run.path(), mode);
    RunScript& script = *started;
    EXPECT_TRUE(script.started()) << script.output();
    script.signal(SIGINT, true);
    EXPECT_TRUE(script.ended(60s)) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    return script.output();
  };
  runOnce("");
  EXPECT_EQ(cardTypes(), own);
  const std::string tcp = runOnce("tcp");
  const std::string said = "run: \"rfid\" \"cardTypes\" in " +
                          (std::filesystem::canonical(run.path()) / "tessan.conf").string() +
                          " replaced by the one the TCP service needs; it held:\nrun:   ";
  const auto at = tcp.find(said);
  ASSERT_NE(at, std::string::npos) << tcp;
  const auto start = at + said.size();
  EXPECT_EQ(nlohmann::json::parse(tcp.substr(start, tcp.find('\n', start) - start), nullptr, false), own) << tcp;
  EXPECT_EQ(cardTypes()["desfire"], (nlohmann::json{{"000003", "OrvoDESv1"}}));
  EXPECT_NE(tcp.find("run: \"tcp\" \"listen_port\" in " +
                     (std::filesystem::canonical(run.path()) / "tessan.conf").string() + " replaced by " +
                     tcpPort + " (TCP_PORT=N scripts/run tcp takes another); it held: 2000\n"),
            std::string::npos)
      << tcp;
  runOnce("");
  EXPECT_EQ(cardTypes(), nlohmann::json());
}

// A local port that only a closed connection holds (TIME-WAIT), for a minute after its close.
class TimeWaitPort {
 public:
  TimeWaitPort() {
    LoopbackListener listener;
    m_port = listener.port();
    sockaddr_in address = listener.address();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("no connection");
    const int served = ::accept(listener.fd(), nullptr, nullptr);
    // The side on the port closes first, so it is the one that waits.
    ::close(served);
    char byte;
    while (::read(client, &byte, 1) > 0) {
    }
    ::close(client);
  }
  uint16_t port() const { return m_port; }
  // Nothing but TIME-WAIT holds it: a bind without SO_REUSEADDR fails, one with it succeeds.
  bool onlyTimeWaitHolds() const {
    return !bindable(false) && bindable(true);
  }

 private:
  bool bindable(bool reuse) const {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = reuse ? 1 : 0;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
  }
  uint16_t m_port = 0;
};

// A TCP port that only a closed connection holds is taken, as the service binds it.
TEST(RunScript, APortThatOnlyTimeWaitHoldsIsTaken) {
  TimeWaitPort port;
  ASSERT_TRUE(TestSupport::eventually([&] { return port.onlyTimeWaitHolds(); }, 10s));
  TestSupport::TempDir run;
  RunScript script(run.path(), "tcp", {{"TCP_PORT", std::to_string(port.port())}});
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_NE(script.line("# 1.").find("TCP:127.0.0.1:" + std::to_string(port.port())), std::string::npos)
      << script.output();
  script.signal(SIGINT, true);
  EXPECT_TRUE(script.ended(60s)) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// A tessan.conf that starts with a UTF-8 byte-order mark, which the program reads, is taken,
// and the settings in it stay.
TEST(RunScript, AConfWithAByteOrderMarkIsTaken) {
  TestSupport::TempDir run;
  TestSupport::writeFile(run.path() / "tessan.conf", "\xEF\xBB\xBF{\"keys\": {\"keyToolPassword\": \"mine\"}}\n");
  RunScript script(run.path(), "");
  ASSERT_TRUE(script.started()) << script.output();
  const auto conf = nlohmann::json::parse(TestSupport::readFile(run.path() / "tessan.conf"));
  EXPECT_EQ(conf["keys"]["keyToolPassword"], "mine");
  script.signal(SIGINT, true);
  EXPECT_TRUE(script.ended(60s)) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// The run folder given to a second start through a bind mount (in a mount namespace of the
// second start's own) is the folder in use, whatever file in it was deleted (a "run.lock" as
// runs used to leave): the start ends at once naming the first run and the path it uses, and
// the first keeps its write.
TEST(RunScript, AFolderInUseThroughABindMountIsHeld) {
  if (const std::string why = whyNoMounts(); !why.empty()) GTEST_SKIP() << why;
  TestSupport::TempDir top;
  const std::filesystem::path runDir = top.path() / "run", other = top.path() / "other";
  std::filesystem::create_directory(other);
  const std::string folder = (std::filesystem::canonical(top.path()) / "run").string();
  {
    RunScript first(runDir, "");
    ASSERT_NO_FATAL_FAILURE(startWithAWrite(first, 444));
    std::error_code none;
    std::filesystem::remove(runDir / "run.lock", none);
    RunScript second(other, "", {}, withMounts("mount --bind \"$1\" \"$2\"", {runDir.string(), other.string()}));
    expectRefused(second,
                  inUseBy(std::filesystem::canonical(other).string(), first) + ", which uses it as " + folder + ");");
    EXPECT_EQ(stopped(first), 128 + SIGINT) << first.output();
  }
  EXPECT_EQ(balanceInCardFile(runDir / "card.json"), 444);
}

// A run folder renamed while a run uses it is still that run's: a start on its new name ends
// naming the run, and the run writes the card back into it there, saying where it is. Deleted
// while in use, the folder takes the card with it: the run says the write is lost and ends
// with an error.
TEST(RunScript, AFolderRenamedInUseKeepsTheWriteAndOneDeletedSaysItIsLost) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool renamed;  // else deleted
  };
  for (const Case& c : {Case{"renamed", true}, Case{"deleted", false}}) [&] {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path runDir = top.path() / "run", moved = top.path() / "moved";
    const std::string canonicalTop = fs::canonical(top.path()).string();
    RunScript first(runDir, "");
    ASSERT_NO_FATAL_FAILURE(startWithAWrite(first, 444));
    if (!c.renamed) {
      fs::remove_all(runDir);
      EXPECT_EQ(stopped(first), 1) << first.output();
      EXPECT_NE(first.output().find("run: the reader could not write the card back (exit status 1); what was "
                                    "written to it in this run is lost:\nrun:   tessan-readersim: card 0 not saved: "
                                    "cannot write state file " + canonicalTop + "/run/card.json: No such file or directory"),
                std::string::npos)
          << first.output();
      return;
    }
    fs::rename(runDir, moved);
    RunScript second(moved, "");
    expectRefused(second, inUseBy(canonicalTop + "/moved", first) + ");");
    EXPECT_EQ(stopped(first), 128 + SIGINT) << first.output();
    EXPECT_NE(first.output().find("run: the run folder " + canonicalTop + "/run was moved to " + canonicalTop +
                                  "/moved while the run used it"),
              std::string::npos)
        << first.output();
    EXPECT_EQ(balanceInCardFile(moved / "card.json"), 444);
    for (const char* made : {"control", "reader", "run.lock"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(moved / made))) << made << " is left";
  }();
}

// Any user can bind any name in the abstract socket namespace: a name of a run folder's path
// bound by another user (listening, or only bound) is not taken for a run of that folder, and
// the start goes on.
TEST(RunScript, APathNameAnotherUserHoldsIsNotTakenForARun) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as the user nobody needs root";
  const std::string squatter =
      "import hashlib, os, socket, sys, time\n"
      "hold = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "hold.bind(b'\\0tessan-run/' + hashlib.sha256(os.fsencode(sys.argv[1])).hexdigest().encode())\n"
      "if sys.argv[2] == 'listening': hold.listen()\n"
      "print('bound', flush=True)\n"
      "time.sleep(600)\n";
  StandInBuild build;
  for (const char* how : {"listening", "bound"}) {
    SCOPED_TRACE(how);
    TestSupport::TempDir top;
    const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    TestSupport::ChildSetup setup;
    setup.output = TestSupport::ChildStream::descriptor(output[1]);
    TestSupport::ChildProcess nobody({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      TestSupport::systemPython(), "-c", squatter, runDir.string(), how},
                                     setup);
    ::close(output[1]);
    std::string said;
    char c = 0;
    pollfd ready = {output[0], POLLIN, 0};
    while (said.size() < 6 && ::poll(&ready, 1, 30000) > 0 && ::read(output[0], &c, 1) == 1) said += c;
    ASSERT_EQ(said, "bound\n") << "the user nobody could not bind the name";

    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_EQ(script.output().find("in use"), std::string::npos) << script.output();
    EXPECT_NE(script.output().find(StandInBuild::reachedTheService), std::string::npos) << script.output();
    EXPECT_TRUE(nobody.running()) << "the name was not held throughout";
    ::close(output[0]);
  }
}

// A tessan.conf as a user writes it: a byte-order mark, CRLF line ends, two-space indentation,
// text in other scripts as written and escaped, numbers in several forms, members in the
// user's order, objects on one line and on several.
const char* const kUsersConf =
    "\xEF\xBB\xBF{\r\n"
    "  \"keys\": {\"keyToolPassword\": \"D\xC3\xA9p\xC3\xB4t 7 \xE2\x98\x83\", \"note\": \"d\\u00e9p\\u00f4t\"},\r\n"
    "  \"mqtt\": {\"base\": \"d\xC3\xA9p\xC3\xB4t/rfid\", \"url\": \"tcp://old:1883\", \"keepAlive\": 1.50},\r\n"
    "  \"rfid\": {\r\n"
    "    \"zelLucKeyDirectories\": [\"/k\", 1e2, 1E+2, -0.0],\r\n"
    "    \"device\": \"/dev/ttyACM0\",\r\n"
    "    \"qjTicketDiversificationPrefix\": 7\r\n"
    "  },\r\n"
    "  \"tcp\": {\r\n"
    "    \"localonly\": true\r\n"
    "  }\r\n"
    "}\r\n";

// The same after a start of "scripts/run" in `run` with its broker on `port`: the members the
// run sets changed where they are and added after the others, in the layout around them.
std::string usersConfAfterARun(const std::string& run, const std::string& port) {
  return "\xEF\xBB\xBF{\r\n"
         "  \"keys\": {\"keyToolPassword\": \"D\xC3\xA9p\xC3\xB4t 7 \xE2\x98\x83\", \"note\": \"d\\u00e9p\\u00f4t\"},\r\n"
         "  \"mqtt\": {\"base\": \"d\xC3\xA9p\xC3\xB4t/rfid\", \"url\": \"tcp://127.0.0.1:" + port +
         "\", \"keepAlive\": 1.50, \"enabled\": true},\r\n"
         "  \"rfid\": {\r\n"
         "    \"zelLucKeyDirectories\": [\"/k\", 1e2, 1E+2, -0.0],\r\n"
         "    \"device\": \"" + run + "/reader\",\r\n"
         "    \"qjTicketDiversificationPrefix\": 7,\r\n"
         "    \"samKeyStorePath\": \"" + run + "/keystore\"\r\n"
         "  },\r\n"
         "  \"tcp\": {\r\n"
         "    \"localonly\": true,\r\n"
         "    \"enabled\": false\r\n"
         "  },\r\n"
         "  \"samManager\": {\r\n"
         "    \"keyCacheFile\": \"" + run + "/ks.dat\"\r\n"
         "  }\r\n"
         "}\r\n";
}

// A start changes in tessan.conf only the members the run sets, in place: the rest of the text
// stays byte for byte (the service is given that), and the start that ends before the service is
// ready puts every byte back. A tessan.conf that is a symbolic link stays one, and the file it
// names is written, keeping its mode.
TEST(RunScript, AStartChangesOnlyTheMembersItSetsInTessanConf) {
  namespace fs = std::filesystem;
  StandInBuild build("cat \"$3\"\nexit 3\n");
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "tessan.conf a symbolic link" : "tessan.conf a file");
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run", settings = top.path() / "settings" / "mine.json";
    fs::create_directories(runDir);
    fs::create_directories(settings.parent_path());
    const fs::path written = linked ? settings : runDir / "tessan.conf";
    TestSupport::writeFile(written, kUsersConf);
    fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (linked) fs::create_symlink("../settings/mine.json", runDir / "tessan.conf");

    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.output().find(StandInBuild::reachedTheService), std::string::npos) << script.output();
    const std::string served = TestSupport::readFile(runDir / "tessan.out");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(served, port, std::regex("tcp://127\\.0\\.0\\.1:([0-9]+)"))) << served;
    EXPECT_EQ(served, usersConfAfterARun(runDir.string(), port[1].str()));
    EXPECT_TRUE(TestSupport::readFile(written) == kUsersConf) << TestSupport::readFile(written);
    EXPECT_EQ(modeOf(written), "640");
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(runDir / "tessan.conf")));
      EXPECT_EQ(fs::read_symlink(runDir / "tessan.conf"), "../settings/mine.json");
      EXPECT_EQ(TestSupport::entries(settings.parent_path()), std::vector<std::string>{"mine.json"});
    }
  }
}

// A tessan.conf changed after the run wrote it and before the service refused a setting in it
// keeps that change: the run puts back what the file held only over what it wrote itself, and
// saves those bytes beside it, named, instead.
TEST(RunScript, AnEditMadeWhileTheServiceStartsIsKeptWhenItRefusesASetting) {
  const std::string edit = "{\"tcp\": {\"localonly\": true}}\n";
  StandInBuild build("printf '" + edit.substr(0, edit.size() - 1) + "\\n' > \"$3\"\n"
                     "echo 'ERROR: Invalid setting tcp.localonly: type must be boolean, but is string'\nexit 255\n");
  TestSupport::TempDir top;
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  std::filesystem::create_directory(runDir);
  const std::string users = "{\"tcp\": {\"localonly\": \"yes\"}}\n";
  TestSupport::writeFile(runDir / "tessan.conf", users);
  RunScript script(runDir, "", build.env());
  ASSERT_TRUE(script.ended(60s)) << script.output();
  EXPECT_NE(script.exitCode(), 0);
  const std::string output = script.output(), conf = (runDir / "tessan.conf").string();
  EXPECT_NE(output.find("run: " + conf + " changed after the run wrote it, so it is left as it is now; what it"
                        " held before the run is in " + conf + ".saved\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(TestSupport::readFile(runDir / "tessan.conf.saved"), users);
  EXPECT_NE(output.find("run: tessan refused a setting in " + conf + ": Invalid setting tcp.localonly: "),
            std::string::npos)
      << output;
  EXPECT_EQ(TestSupport::readFile(runDir / "tessan.conf"), edit);
  EXPECT_FALSE(std::filesystem::exists(runDir / "tessan.conf.kept"));
}

// A user's tessan.conf as it stands: its bytes, owner, group and mode.
struct FileAsItStands {
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileAsItStands&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileAsItStands& file) {
  return out << "owner " << file.uid << ", group " << file.gid << ", mode " << std::oct << file.mode
             << std::dec << ":\n"
             << file.bytes;
}

FileAsItStands asItStands(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {"(no file)"};
  return {TestSupport::readFile(path), status.st_uid, status.st_gid, status.st_mode & 07777};
}

// A user's tessan.conf holding a setting the service refuses, written in `runDir`: 0640, of a
// group that is not the user's own when the test may give it one ("nogroup", as root).
FileAsItStands writeUsersRefusedSetting(const std::filesystem::path& runDir) {
  const std::filesystem::path conf = runDir / "tessan.conf";
  TestSupport::writeFile(
      conf, "{\"tcp\": {\"localonly\": \"yes\"},\n \"keys\": {\"keyToolPassword\": \"mine\"}}\n");
  const group* other = ::getgrnam("nogroup");
  if (::geteuid() == 0 && other && ::chown(conf.c_str(), uid_t(-1), other->gr_gid) != 0)
    throw std::runtime_error("cannot give tessan.conf another group");
  ::chmod(conf.c_str(), 0640);
  return asItStands(conf);
}

// What the run left beside tessan.conf: a kept copy, a scratch file written half-way.
std::vector<std::string> leftBesideTheConf(const std::filesystem::path& runDir) {
  std::vector<std::string> left;
  for (const std::string& name : TestSupport::entries(runDir))
    if (name.rfind("tessan.conf.", 0) == 0 || name.rfind(".tessan.conf.", 0) == 0) left.push_back(name);
  return left;
}

// The stand-in service says how the file it was given stands and that it started, then runs
// until it is stopped (as a service still starting).
const char* const kStartingService = "stat -c 'given %u %g %a' \"$3\"\necho started\nexec sleep 600\n";

bool serviceStarted(const std::filesystem::path& runDir) {
  return TestSupport::eventually(
      [&] { return TestSupport::readFile(runDir / "tessan.out").find("started\n") != std::string::npos; },
      60s);
}

// However a start ends before the service is ready, tessan.conf gets back every byte it held,
// its owner, group and mode: Ctrl-C, the terminal closing and a SIGTERM to the script, each at
// moments throughout the start (the hold, the settings written, the programs starting), while the
// settings are written (held there a while), and once the service is starting, which was given
// the file with its owner, group and mode. Each ends with the status the signal gives a program it
// stops (130, 129, 143); nothing kept or written half-way is left beside the file, and nothing
// says anything of the signal (no Python traceback).
TEST(RunScript, ATessanConfIsPutBackHoweverTheStartEnds) {
  namespace fs = std::filesystem;
  StandInBuild build(kStartingService);
  // The settings' first write waits 2 s as it replaces tessan.conf, saying so in WRITING_MARK.
  const PythonHook slowWrite(
      "import os, time\n"
      "def replace(source, target, replace=os.replace):\n"
      "    mark = os.environ.get('WRITING_MARK')\n"
      "    if mark and os.path.basename(target) == 'tessan.conf' and not os.path.exists(mark):\n"
      "        open(mark, 'w').close()\n"
      "        time.sleep(2)\n"
      "    return replace(source, target)\n"
      "os.replace = replace\n");
  struct Stop {
    const char* how;
    int signal;
    bool group;
    bool hangUp;
  };
  const Stop stops[] = {{"Ctrl-C", SIGINT, true, false},
                        {"the terminal closing", SIGHUP, true, true},
                        {"SIGTERM to the script", SIGTERM, false, false}};
  // Milliseconds after the start; -1: once the service started; -2: while the settings are written.
  constexpr int onceStarted = -1, settingsWritten = -2;
  const int moments[] = {onceStarted, settingsWritten, 0, 100, 200, 300, 450, 600, 800};
  for (const Stop& stop : stops) {
    for (const int moment : moments) {
      SCOPED_TRACE(std::string(stop.how) + (moment == onceStarted ? " once the service started"
                                            : moment == settingsWritten
                                                ? " while the settings are written"
                                                : " " + std::to_string(moment) + " ms into the start"));
      TestSupport::TempDir top;
      const fs::path runDir = fs::canonical(top.path()) / "run", writing = top.path() / "writing";
      fs::create_directory(runDir);
      const FileAsItStands users = writeUsersRefusedSetting(runDir);
      std::map<std::string, std::string> env = slowWrite.env(build.env());
      env["WRITING_MARK"] = writing.string();
      RunScript script(runDir, "", env);
      if (moment == settingsWritten) {
        ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(writing); }, 60s)) << script.output();
      } else if (moment == onceStarted) {
        ASSERT_TRUE(serviceStarted(runDir)) << script.output();
        EXPECT_NE(
            TestSupport::readFile(runDir / "tessan.out")
                .find("given " + std::to_string(users.uid) + " " + std::to_string(users.gid) + " 640\n"),
            std::string::npos)
            << TestSupport::readFile(runDir / "tessan.out");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
      }
      if (stop.hangUp) script.hangUp();
      script.signal(stop.signal, stop.group);
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 128 + stop.signal) << script.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
          << "a process of the run is left";
      if (!stop.hangUp) {
        EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
      }
      EXPECT_EQ(asItStands(runDir / "tessan.conf"), users);
      EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
    }
  }
}

// A run killed (kill -9 to all of it) while the service starts leaves tessan.conf holding its
// settings and what the file held before kept beside it. The next start hands that back first,
// however it ends (a setting the service refuses, Ctrl-C while it builds, a TCP_PORT that is no
// port, a BUILD_DIR without the programs): it puts it back, saying so in one line; or, when the
// file was changed since, leaves the change and keeps those bytes, named in one line, in
// tessan.conf.saved. A user's bytes are never thrown away.
TEST(RunScript, WhatAKilledRunKeptIsHandedBackHoweverTheNextStartEnds) {
  namespace fs = std::filesystem;
  StandInBuild starting(kStartingService);
  StandInBuild refusing(
      "echo 'ERROR: Invalid setting tcp.localonly: type must be boolean, but is string'\nexit 255\n");
  TestSupport::TempDir scratch, noPrograms;
  // A cmake that says it runs and builds until it is stopped.
  const fs::path building = scratch.path() / "building";
  fs::create_directory(scratch.path() / "bin");
  TestSupport::writeFile(scratch.path() / "bin" / "cmake",
                         "#!/bin/sh\ntouch '" + building.string() + "'\nexec sleep 600\n");
  fs::permissions(scratch.path() / "bin" / "cmake", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  struct NextStart {
    const char* how;
    std::string mode;
    std::map<std::string, std::string> env;
    std::string said;  // how it ends
  };
  const NextStart nextStarts[] = {
      {"a setting the service refuses", "", refusing.env(), "run: tessan refused a setting in "},
      {"Ctrl-C while it builds", "",
       {{"BUILD_DIR", ""}, {"PATH", (scratch.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
       ""},
      {"TCP_PORT=x", "tcp", {{"TCP_PORT", "x"}}, "run: TCP_PORT=x is not a port number"},
      {"a BUILD_DIR without the programs", "", {{"BUILD_DIR", noPrograms.path().string()}},
       "run: cannot start; missing:"},
  };
  const std::string edit = "{\"keys\": {\"keyToolPassword\": \"changed since\"}}\n";
  for (const NextStart& next : nextStarts) {
    for (const bool edited : {false, true}) {
      SCOPED_TRACE(std::string(next.how) + (edited ? ", the file changed since" : ", the file as the killed run left it"));
      TestSupport::TempDir top;
      const fs::path runDir = fs::canonical(top.path()) / "run", conf = runDir / "tessan.conf";
      fs::create_directory(runDir);
      const FileAsItStands users = writeUsersRefusedSetting(runDir);
      {
        RunScript killed(runDir, "", starting.env());
        ASSERT_TRUE(serviceStarted(runDir)) << killed.output();
        killed.signal(SIGKILL, true);
        ASSERT_TRUE(killed.ended(30s));
        ASSERT_TRUE(TestSupport::eventually([&] { return killed.groupGone(); }, 30s));
      }
      ASSERT_NE(TestSupport::readFile(conf), users.bytes) << "the killed run did not write its settings";
      if (edited) TestSupport::writeFile(conf, edit);
      FileAsItStands expected = users;
      if (edited) expected.bytes = edit;

      fs::remove(building);
      RunScript start(runDir, next.mode, next.env);
      if (next.said.empty()) {
        ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(building); }, 60s)) << start.output();
        start.signal(SIGINT, true);
      }
      ASSERT_TRUE(start.ended(60s)) << start.output();
      EXPECT_NE(start.exitCode(), 0);
      EXPECT_TRUE(TestSupport::eventually([&] { return start.groupGone(); }, 30s));
      const std::string output = start.output();
      EXPECT_NE(output.find(next.said), std::string::npos) << output;
      EXPECT_EQ(asItStands(conf), expected);
      if (edited) {
        EXPECT_NE(output.find("run: an earlier start left what " + conf.string() +
                              " held before it changed it; the file changed since, so it is left as it is, and"
                              " those bytes are in " +
                              (runDir / "tessan.conf.saved").string() + "\n"),
                  std::string::npos)
            << output;
        EXPECT_TRUE(TestSupport::readFile(runDir / "tessan.conf.saved") == users.bytes);
        EXPECT_EQ(modeOf(runDir / "tessan.conf.saved"), "600");
        EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{"tessan.conf.saved"});
      } else {
        EXPECT_NE(output.find("run: " + conf.string() +
                              " got back what it held before an earlier start changed it (that start ended"
                              " without putting it back)\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
      }
    }
  }
}

// A tessan.conf the program would refuse whole (or would once the run's members are in it), or
// one this user may not write (read-only, or another user's), is refused before anything is
// written: one line names the file and why, the file keeps every byte (and its owner) and
// nothing is left in the run folder.
TEST(RunScript, ATessanConfTheProgramWouldRefuseIsLeftAsItIs) {
  const std::size_t limit = IPC::Config::MaxFileBytes;
  const auto padded = [](std::size_t size) {
    const std::string start = "{\"keys\": {\"note\": \"", end = "\"}}";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  const auto ownerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  struct Case {
    const char* what;
    std::string text;
    std::string why;
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const char* owner = nullptr;  // another user's file: root makes it theirs
  };
  const std::vector<Case> cases = {
      {"larger than the program reads", padded(limit + 1),
       "it is larger than " + std::to_string(limit) + " bytes, which tessan does not read"},
      {"larger than the program reads once the run's members are in", padded(limit - 40),
       "would be larger than " + std::to_string(limit) + " bytes"},
      {"a comment", "{\"mqtt\": {}} // mine\n", "syntax error at line 1, column 14"},
      {"a number beyond JSON's", "{\"keys\": {\"n\": 1e400}}", "a number too large for JSON"},
      // The innermost list one level deeper than the program takes (the document is level 0).
      {"nested deeper than the program takes",
       "{\"keys\": {\"n\": " + std::string(256, '[') + std::string(256, ']') + "}}",
       "nested deeper than 256 levels"},
      {"a section that is not an object", "{\"keys\": \"mine\"}", "its \"keys\" is not a JSON object"},
      {"not UTF-8", "{\"keys\": {\"n\": \"\xFF\"}}", "it is not UTF-8 text"},
      {"read-only", "{}", "is not this user's to write: it is read-only",
       std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
           std::filesystem::perms::others_read},
      {"another user's", "{}", "is not this user's to write: it belongs to user nobody", ownerOnly, "nobody"},
  };
  StandInBuild build;
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.what);
    const passwd* owner = refused.owner ? ::getpwnam(refused.owner) : nullptr;
    if (refused.owner && (::geteuid() != 0 || !owner)) {
      std::cout << "[ SKIPPED  ] " << refused.what
                << ": making a file another user's needs root and the user " << refused.owner << "\n";
      continue;
    }
    TestSupport::TempDir top;
    const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
    std::filesystem::create_directory(runDir);
    TestSupport::writeFile(runDir / "tessan.conf", refused.text);
    std::filesystem::permissions(runDir / "tessan.conf", refused.mode);
    if (owner) {
      ASSERT_EQ(::chown((runDir / "tessan.conf").c_str(), owner->pw_uid, owner->pw_gid), 0);
    }
    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_EQ(output.rfind("run: " + (runDir / "tessan.conf").string(), 0), 0u) << output;
    EXPECT_NE(output.find(refused.why), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_TRUE(TestSupport::readFile(runDir / "tessan.conf") == refused.text) << "tessan.conf was written";
    EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{"tessan.conf"});
    struct stat after {};
    ASSERT_EQ(::stat((runDir / "tessan.conf").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, owner ? owner->pw_uid : ::geteuid());
    EXPECT_EQ(after.st_mode & 07777, static_cast<mode_t>(refused.mode));
  }
}

// Gives a file or folder an ACL (its access ACL, "system.posix_acl_access", or a folder's default
// one, "system.posix_acl_default") with an entry (ACL_USER or ACL_GROUP) giving `id` the
// `permissions`, and the mask `mask` (by default letting it): as the kernel stores an ACL
// (little-endian: a version, then each entry's tag, permissions and id, in the order of their
// tags). False where the file system keeps no ACLs.
bool giveAcl(const std::filesystem::path& file, const char* kind, uint16_t tag, uint16_t permissions,
             uint32_t id, uint16_t mask = 7) {
  constexpr uint16_t userObj = 0x01, groupObj = 0x04, maskTag = 0x10, other = 0x20;
  constexpr uint32_t none = 0xFFFFFFFF;
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  const mode_t mode = status.st_mode;
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries = {{userObj, (mode >> 6) & 7, none},
                                                                   {tag, permissions, id},
                                                                   {groupObj, (mode >> 3) & 7, none},
                                                                   {maskTag, mask, none},
                                                                   {other, mode & 7, none}};
  std::sort(entries.begin(), entries.end());
  std::string raw;
  const auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) raw += char((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [entryTag, entryPermissions, entryId] : entries) {
    put(entryTag, 2);
    put(entryPermissions, 2);
    put(entryId, 4);
  }
  return ::setxattr(file.c_str(), kind, raw.data(), raw.size(), 0) == 0;
}

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Lets `id` (ACL_USER or ACL_GROUP) read, write and search a folder, by its access ACL.
bool letWrite(const std::filesystem::path& folder, uint16_t tag, uint32_t id) {
  return giveAcl(folder, kAccessAcl, tag, 7, id);
}

// A file's access ACL as the kernel stores it; "" when it has none.
std::string accessAclOf(const std::filesystem::path& file) {
  char raw[1024];
  const ssize_t size = ::getxattr(file.c_str(), kAccessAcl, raw, sizeof raw);
  return size > 0 ? std::string(raw, size_t(size)) : "";
}

// A run folder another user may write into (by its mode or by an entry of its ACL), or one in a
// folder where another user may put another folder in its place, is refused before anything is
// made or written: links another user planted there (a tessan.conf and a mosquitto.conf naming
// files of this user's) leave the files they name as they were. A folder that is this user's own
// is refused with the change that makes it this user's alone; another user's, with RUN_DIR.
TEST(RunScript, ARunFolderAnotherUserMayWriteIntoIsRefusedBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup to plant files as";
  namespace fs = std::filesystem;
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit, ownerOnly = fs::perms::owner_all;
  // nobodyByDefault: nobody may only search the run folder (accepted), but its default ACL gives
  // nobody all of what is made in it; masked: its mask lets nothing through (until a chmod g+r of
  // a file made there), and the entry names nobody or the group nogroup.
  enum class Acl { none, nobodyOnRun, nogroupOnRun, nobodyAbove, nobodyByDefault, nobodyByDefaultMasked,
                   nogroupByDefaultMasked };
  struct Case {
    const char* what;
    fs::perms runMode;
    bool nobodysGroup;  // the run folder's group is another user's
    bool nobodysFolder;
    fs::perms aboveMode;
    Acl acl;
    std::string why;     // after the run folder's path
    std::string advice;  // its end, after the folder to change ("" for the run folder's)
  };
  const std::string toOwn = " makes it this user's alone\n",
                    elsewhere = "; RUN_DIR=/path/to/folder scripts/run takes one of this user's own\n";
  const Case cases[] = {
      {"a folder every user may write into (as /tmp)", shared, false, false, ownerOnly, Acl::none,
       " is not this user's alone (every user may write into it)", "; chmod o-w {}" + toOwn},
      {"a folder another user's group may write into", fs::perms::owner_all | fs::perms::group_all, true,
       false, ownerOnly, Acl::none, " is not this user's alone (the group nogroup may write into it)",
       "; chmod g-w {}" + toOwn},
      {"another user's folder", ownerOnly, false, true, ownerOnly, Acl::none,
       " is not this user's alone (it belongs to user nobody)", elsewhere},
      {"a folder in one every user may write into, without the sticky bit", ownerOnly, false, false,
       fs::perms::all, Acl::none, " lies in ", "; chmod o-w {}/.." + toOwn},
      {"an owner-only folder whose ACL lets another user write", ownerOnly, false, false, ownerOnly,
       Acl::nobodyOnRun, " is not this user's alone (its ACL lets user nobody write into it)",
       "; chmod g-w {}" + toOwn},
      {"an owner-only folder whose ACL lets another group write", ownerOnly, false, false, ownerOnly,
       Acl::nogroupOnRun, " is not this user's alone (its ACL lets the group nogroup write into it)",
       "; chmod g-w {}" + toOwn},
      {"a folder in one whose ACL lets another user write", ownerOnly, false, false, ownerOnly,
       Acl::nobodyAbove,
       " lies in {}/.., which is not this user's alone (its ACL lets user nobody write into it)",
       "; chmod g-w {}/.." + toOwn},
      {"an owner-only folder whose default ACL lets another user in", ownerOnly, false, false, ownerOnly,
       Acl::nobodyByDefault,
       " is not this user's alone (its default ACL gives user nobody access to what is made in it): another"
       " user could read the keys and settings the run writes there",
       "; setfacl -k {} takes the default ACL away\n"},
      {"an owner-only folder whose default ACL names another user, its mask letting nothing through",
       ownerOnly, false, false, ownerOnly, Acl::nobodyByDefaultMasked,
       " is not this user's alone (its default ACL gives user nobody access to what is made in it): another"
       " user could read the keys and settings the run writes there",
       "; setfacl -k {} takes the default ACL away\n"},
      {"an owner-only folder whose default ACL names another group, its mask letting nothing through",
       ownerOnly, false, false, ownerOnly, Acl::nogroupByDefaultMasked,
       " is not this user's alone (its default ACL gives the group nogroup access to what is made in it):"
       " another user could read the keys and settings the run writes there",
       "; setfacl -k {} takes the default ACL away\n"},
  };
  StandInBuild build;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path above = fs::canonical(top.path()) / "above", runDir = above / "run";
    // "{}" stands for the run folder, "{}/.." for the folder above it.
    const auto named = [&](std::string text) {
      text = replaced(text, "{}/..", above.string());
      return replaced(text, "{}", runDir.string());
    };
    fs::create_directories(runDir);
    const fs::path mine = top.path() / "mine.json", brokers = top.path() / "broker.conf";
    TestSupport::writeFile(mine, "{\"keys\": {\"keyToolPassword\": \"mine\"}}\n");
    TestSupport::writeFile(brokers, "listener 1883\n");
    for (const auto& [link, target] :
         {std::pair(runDir / "tessan.conf", mine), std::pair(runDir / "mosquitto.conf", brokers)}) {
      fs::create_symlink(target, link);
      ASSERT_EQ(::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    fs::permissions(runDir, c.runMode);
    if (c.nobodysGroup || c.nobodysFolder) {
      ASSERT_EQ(::chown(runDir.c_str(), c.nobodysFolder ? nobody->pw_uid : uid_t(-1), nobody->pw_gid), 0);
    }
    fs::permissions(above, c.aboveMode);
    const bool byDefault = c.acl == Acl::nobodyByDefault || c.acl == Acl::nobodyByDefaultMasked ||
                           c.acl == Acl::nogroupByDefaultMasked;
    const bool nogroupsEntry = c.acl == Acl::nogroupOnRun || c.acl == Acl::nogroupByDefaultMasked;
    const uint16_t tag = nogroupsEntry ? 0x08 : 0x02;
    const uint32_t id = nogroupsEntry ? nogroup->gr_gid : nobody->pw_uid;
    const bool aclKept =
        c.acl == Acl::none ||
        (byDefault ? giveAcl(runDir, kAccessAcl, 0x02, 1, nobody->pw_uid) &&
                         giveAcl(runDir, kDefaultAcl, tag, 7, id, c.acl == Acl::nobodyByDefault ? 7 : 0)
                   : letWrite(c.acl == Acl::nobodyAbove ? above : runDir, tag, id));
    if (!aclKept) {
      std::cout << "[ SKIPPED  ] " << c.what << ": this file system keeps no ACLs\n";
      continue;
    }

    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(30s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_EQ(output.rfind("run: the run folder " + runDir.string() + named(c.why), 0), 0u) << output;
    EXPECT_GE(output.size(), named(c.advice).size());
    EXPECT_EQ(output.substr(output.size() - std::min(output.size(), named(c.advice).size())), named(c.advice))
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(TestSupport::readFile(mine), "{\"keys\": {\"keyToolPassword\": \"mine\"}}\n");
    EXPECT_EQ(TestSupport::readFile(brokers), "listener 1883\n");
    EXPECT_EQ(TestSupport::entries(runDir), (std::vector<std::string>{"mosquitto.conf", "tessan.conf"}));
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
}

// A run folder made in a folder whose default ACL lets another user in took that ACL (a folder
// made takes its folder's default ACL as its own, as does any folder made between): the start is
// refused naming that folder, the one whose ACL to take away, and leaves nothing made. One whose
// default ACL names only this user is taken.
TEST(RunScript, ARunFolderMadeWhereADefaultAclLetsAnotherUserInIsRefusedNamingThatFolder) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody to name in an ACL";
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* below;  // the run folder's path below the folder with the default ACL
    uint32_t named;     // the user the default ACL names
    bool refused;
  };
  const Case cases[] = {
      {"the run folder made in it", "run", nobody->pw_uid, true},
      {"the run folder made with a folder between", "between/run", nobody->pw_uid, true},
      {"a default ACL naming only this user", "run", ::geteuid(), false},
  };
  StandInBuild build;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path above = fs::canonical(top.path()) / "above", runDir = above / c.below;
    fs::create_directory(above);
    fs::permissions(above, fs::perms::owner_all);
    if (!giveAcl(above, kDefaultAcl, 0x02, 7, c.named)) GTEST_SKIP() << "this file system keeps no ACLs";

    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
    if (!c.refused) {
      EXPECT_NE(output.find(StandInBuild::reachedTheService), std::string::npos) << output;
      continue;
    }
    EXPECT_EQ(output, "run: the run folder " + runDir.string() + " lies in " + above.string() +
                          ", which is not this user's alone (its default ACL gives user nobody access to what is"
                          " made in it): another user could read the keys and settings the run writes there;"
                          " setfacl -k " +
                          above.string() + " takes the default ACL away\n");
    EXPECT_EQ(TestSupport::entries(above), std::vector<std::string>{});
  }
}

// A run folder another user makes (one every user may write into) just as a start takes the
// folder, in a shared folder with the sticky bit (as /tmp): the folder the run holds is looked at
// as it holds it, so the start is refused naming that user, and nothing is written into it.
TEST(RunScript, AFolderAnotherUserMakesWhileTheStartTakesItIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody to make the folder as";
  namespace fs = std::filesystem;
  StandInBuild build;
  TestSupport::TempDir top;
  // The other user's folder appears as the start takes the hold on the folder's path, after the
  // path was looked at.
  const PythonHook otherUser(
      "import os, pwd, socket\n"
      "def bind(self, address, bind=socket.socket.bind):\n"
      "    if isinstance(address, bytes) and address.startswith(b'\\0tessan-run/'):\n"
      "        folder, other = os.environ['OTHERS_FOLDER'], pwd.getpwnam('nobody')\n"
      "        os.mkdir(folder)\n"
      "        os.chown(folder, other.pw_uid, other.pw_gid)\n"
      "        os.chmod(folder, 0o777)\n"
      "    return bind(self, address)\n"
      "socket.socket.bind = bind\n");
  fs::permissions(top.path(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path runDir = fs::canonical(top.path()) / "run";
  std::map<std::string, std::string> env = otherUser.env(build.env());
  env["OTHERS_FOLDER"] = runDir.string();
  RunScript script(runDir, "", env);
  ASSERT_TRUE(script.ended(30s)) << script.output();
  EXPECT_NE(script.exitCode(), 0);
  const std::string output = script.output();
  EXPECT_EQ(output.rfind("run: the run folder " + runDir.string() +
                             " is not this user's alone (it belongs to user nobody",
                         0),
            0u)
      << output;
  EXPECT_NE(output.find("; RUN_DIR=/path/to/folder scripts/run takes one of this user's own\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{});
  struct stat status {};
  ASSERT_EQ(::stat(runDir.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, nobody->pw_uid) << "the other user's folder was replaced";
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// A run folder put in another folder's place just as the start opened it (renamed away, a new one
// made under its name): the folder held is not the one its path names, so the start is refused
// saying so, and nothing is written into either.
TEST(RunScript, ARunFolderReplacedAsTheStartOpensItIsRefused) {
  StandInBuild build;
  TestSupport::TempDir top;
  const PythonHook swap(
      "import os\n"
      "def fstat(descriptor, fstat=os.fstat):\n"
      "    folder = os.environ.get('SWAPPED_FOLDER')\n"
      "    if folder and os.readlink(f'/proc/self/fd/{descriptor}') == folder:\n"
      "        os.rename(folder, folder + '.moved')\n"
      "        os.mkdir(folder, 0o700)\n"
      "    return fstat(descriptor)\n"
      "os.fstat = fstat\n");
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  std::filesystem::create_directory(runDir);
  std::map<std::string, std::string> env = swap.env(build.env());
  env["SWAPPED_FOLDER"] = runDir.string();
  RunScript script(runDir, "", env);
  ASSERT_TRUE(script.ended(30s)) << script.output();
  EXPECT_NE(script.exitCode(), 0);
  EXPECT_EQ(script.output(), "run: the run folder " + runDir.string() +
                                 " was replaced while the run took it; RUN_DIR=/path/to/folder scripts/run"
                                 " takes another\n");
  EXPECT_EQ(TestSupport::entries(top.path()), (std::vector<std::string>{"run", "run.moved"}));
  EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{});
  EXPECT_EQ(TestSupport::entries(top.path() / "run.moved"), std::vector<std::string>{});
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// A lock on the run folder that another program took (a Python one here, not a run) is said to
// be that program's, naming it; the start does not send the user looking for a scripts/run.
TEST(RunScript, ALockAnotherProgramTookIsNamedAsThatProgram) {
  StandInBuild build;
  TestSupport::TempDir top;
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  std::filesystem::create_directory(runDir);
  TestSupport::ChildProcess locker({TestSupport::systemPython(), "-c",
                                    "import fcntl, os, sys, time\n"
                                    "fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\n"
                                    "time.sleep(600)\n",
                                    runDir.string()});
  const auto locked = [&] {
    const int folder = ::open(runDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool taken = ::flock(folder, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(folder);
    return taken;
  };
  ASSERT_TRUE(TestSupport::eventually(locked, 30s)) << "the program took no lock";
  RunScript start(runDir, "", build.env());
  expectRefused(start, "run: the run folder " + runDir.string() +
                           " is locked by a program that is not a scripts/run (process " +
                           std::to_string(locker.pid()) + ", user ");
  EXPECT_NE(start.output().find(": " + TestSupport::systemPython() + " -c import fcntl"), std::string::npos)
      << start.output();
  EXPECT_EQ(start.output().find("another scripts/run"), std::string::npos) << start.output();
  EXPECT_EQ(TestSupport::entries(runDir), std::vector<std::string>{});
}

// A run folder the system cannot lock (on a file system without locks, ENOLCK) ends the start
// in one line naming the folder and why, leaving nothing behind: not the folder it was to make.
TEST(RunScript, ARunFolderThatCannotBeLockedEndsInOneLine) {
  StandInBuild build;
  TestSupport::TempDir top;
  const PythonHook noLocks(
      "import errno, fcntl, os\n"
      "def flock(descriptor, operation):\n"
      "    raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))\n"
      "fcntl.flock = flock\n");
  const std::map<std::string, std::string> env = noLocks.env(build.env());
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  RunScript script(runDir, "", env);
  ASSERT_TRUE(script.ended(30s)) << script.output();
  EXPECT_NE(script.exitCode(), 0);
  EXPECT_EQ(script.output(), "run: cannot hold the run folder " + runDir.string() +
                                 ": cannot lock it: " + std::strerror(ENOLCK) + "\n");
  EXPECT_EQ(TestSupport::entries(top.path()), std::vector<std::string>{});
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// A run folder on a read-only place (one to make there, an empty one, one with a tessan.conf
// and the lock file an earlier run left): the start ends with one line naming the folder or
// the file it could not write, and leaves nothing behind.
TEST(RunScript, ARunFolderOnAReadOnlyPlaceEndsInOneLine) {
  if (const std::string why = whyNoMounts(); !why.empty()) GTEST_SKIP() << why;
  namespace fs = std::filesystem;
  StandInBuild build;
  TestSupport::TempDir top;
  const fs::path place = fs::canonical(top.path()) / "place", used = fs::canonical(top.path()) / "used";
  fs::create_directory(place);
  fs::create_directory(used);
  TestSupport::writeFile(used / "tessan.conf", "{}");
  TestSupport::writeFile(used / "run.lock", "");
  const auto readOnly = withMounts(
      "mount -t tmpfs -o ro,mode=755 tmpfs \"$1\" && mount --bind \"$2\" \"$2\" && "
      "mount -o remount,bind,ro \"$2\"",
      {place.string(), used.string()});
  struct Case {
    const char* what;
    fs::path runDir;
    std::string said;
  };
  const Case cases[] = {
      {"a folder to make there", place / "run",
       "run: cannot make the run folder " + (place / "run").string() + ": Read-only file system\n"},
      {"an empty folder", place,
       "run: cannot write " + (place / "tessan.conf").string() + ": Read-only file system\n"},
      {"a folder with its settings", used,
       "run: cannot write " + (used / "tessan.conf").string() + ": Read-only file system\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunScript script(c.runDir, "", build.env(), readOnly);
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    EXPECT_EQ(script.output(), c.said);
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
  EXPECT_EQ(TestSupport::entries(place), std::vector<std::string>{});
  EXPECT_EQ(TestSupport::entries(used), (std::vector<std::string>{"run.lock", "tessan.conf"}));
  EXPECT_EQ(TestSupport::readFile(used / "tessan.conf"), "{}");
}

// A Ctrl-C in the first moment of a start, while Python itself starts for the hold, ends the
// start without a word of Python's own (no start-up traceback) and makes no run folder.
TEST(RunScript, ACtrlCAsTheStartBeginsEndsItQuietly) {
  StandInBuild build;
  TestSupport::TempDir top;
  // The first Python program of the start sends Ctrl-C to the start's group as Python starts.
  const PythonHook interrupt(
      "import os, signal\n"
      "mark = os.environ.get('INTERRUPT_MARK')\n"
      "if mark and not os.path.exists(mark):\n"
      "    open(mark, 'w').close()\n"
      "    os.kill(0, signal.SIGINT)\n");
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  std::map<std::string, std::string> env = interrupt.env(build.env());
  env["INTERRUPT_MARK"] = (top.path() / "interrupted").string();
  RunScript script(runDir, "", env);
  ASSERT_TRUE(script.ended(30s)) << script.output();
  EXPECT_TRUE(std::filesystem::exists(top.path() / "interrupted"));
  EXPECT_NE(script.exitCode(), 0);
  EXPECT_EQ(script.output(), "");
  EXPECT_FALSE(std::filesystem::exists(runDir));
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// The ways a person stops a run, each with the status it ends with: the status the signal gives a
// program it stops.
struct StopKind {
  const char* how;
  int signal;
  bool group;  // to the run's whole process group, as a terminal sends it
};
const StopKind kStopKinds[] = {
    {"Ctrl-C", SIGINT, true}, {"SIGTERM to the script", SIGTERM, false}, {"a hang-up", SIGHUP, true}};

// A library that, preloaded into the process of a start that runs scripts/run, signals that
// process (or its process group) from within its fork of the program named STOP_AT_START_OF, once
// that program runs (the fork's child has run it): a stop that comes as that program is started,
// before the run can have kept its pid. Built with the machine's C compiler.
class StopAtStart {
 public:
  StopAtStart() {
    TestSupport::writeFile(m_dir.path() / "stop.c", R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static size_t commandOf(pid_t pid, char* buffer, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
  const int file = open(path, O_RDONLY);
  if (file < 0) return 0;
  const ssize_t count = read(file, buffer, size - 1);
  close(file);
  if (count <= 0) return 0;
  buffer[count] = 0;
  return (size_t)count;
}

static int ended(pid_t pid) {
  char path[64], status[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  const int file = open(path, O_RDONLY);
  if (file < 0) return 1;
  const ssize_t count = read(file, status, sizeof status - 1);
  close(file);
  if (count <= 0) return 1;
  status[count] = 0;
  const char* state = strrchr(status, ')');
  return !state || state[1] == 0 || state[2] == 'Z' || state[2] == 'X';
}

static int names(const char* command, size_t size, const char* program) {
  /* The program run, or the script a shell runs. */
  const char* const end = command + size;
  for (int argument = 0; argument < 2 && command < end; ++argument) {
    const char* base = strrchr(command, '/');
    if (strcmp(base ? base + 1 : command, program) == 0) return 1;
    command += strlen(command) + 1;
  }
  return 0;
}

pid_t fork(void) {
  pid_t (*real)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  const pid_t pid = real();
  const char* program = getenv("STOP_AT_START_OF");
  char own[4096], child[4096];
  const size_t ownSize = pid > 0 && program ? commandOf(getpid(), own, sizeof own) : 0;
  int inRun = 0;
  for (const char* at = own; at < own + ownSize; at += strlen(at) + 1) inRun |= strstr(at, "scripts/run") != NULL;
  if (!inRun) return pid;
  /* Until the child runs a program of its own, or has ended (5 s at most). Its command reads
     empty while it changes, and once it has ended. */
  for (int waited = 0; waited < 5000; ++waited) {
    const size_t size = commandOf(pid, child, sizeof child);
    if (size == 0 && !ended(pid)) {
      /* changing */
    } else if (size != ownSize || memcmp(own, child, size) != 0) {
      if (size && names(child, size, program)) kill(getenv("STOP_GROUP") ? 0 : getpid(), atoi(getenv("STOP_SIGNAL")));
      break;
    }
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, NULL);
  }
  return pid;
}
)");
    const std::string answer = TestSupport::runShell("cc -shared -fPIC -o '" + library().string() + "' '" +
                                                     (m_dir.path() / "stop.c").string() + "' -ldl 2>&1");
    if (!std::filesystem::exists(library())) throw std::runtime_error("cannot build the stop library: " + answer);
  }
  // `env` with the library preloaded, to stop as `program` is started.
  std::map<std::string, std::string> env(std::map<std::string, std::string> env, const std::string& program,
                                         const StopKind& stop) const {
    env["LD_PRELOAD"] = library().string();
    env["STOP_AT_START_OF"] = program;
    env["STOP_SIGNAL"] = std::to_string(stop.signal);
    if (stop.group) env["STOP_GROUP"] = "1";
    return env;
  }

 private:
  std::filesystem::path library() const { return m_dir.path() / "stop.so"; }
  TestSupport::TempDir m_dir;
};

// A stop that comes as the run starts a program (the broker, the reader or the service; the
// signal sent within the run's fork of it, once the program runs): the run ends that program with
// the others, says so on the terminal (not in that program's log), puts tessan.conf back and ends
// with the stopped status, saying nothing of the signal.
TEST(RunScript, AStopAsAProgramIsStartedEndsThatProgramToo) {
  namespace fs = std::filesystem;
  const StopAtStart stopAtStart;
  StandInBuild build(kStartingService);
  struct Program {
    const char* name;
    const char* log;
  };
  const Program programs[] = {
      {"mosquitto", "mosquitto.log"}, {"tessan-readersim", "readersim.log"}, {"tessan", "tessan.out"}};
  for (const Program& program : programs) {
    for (const StopKind& stop : kStopKinds) {
      SCOPED_TRACE(std::string(stop.how) + " as " + program.name + " is started");
      TestSupport::TempDir top;
      const fs::path runDir = fs::canonical(top.path()) / "run";
      fs::create_directory(runDir);
      const FileAsItStands users = writeUsersRefusedSetting(runDir);
      RunScript script(runDir, "", stopAtStart.env(build.env(), program.name, stop));
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 128 + stop.signal) << script.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
          << "a process of the run is left";
      const std::string output = script.output();
      EXPECT_NE(output.find("\nrun: stopping\n"), std::string::npos) << output;
      EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
      EXPECT_EQ(TestSupport::readFile(runDir / program.log).find("run: stopping"), std::string::npos)
          << TestSupport::readFile(runDir / program.log);
      EXPECT_EQ(asItStands(runDir / "tessan.conf"), users);
      EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
    }
  }
}

// A stop in the first moments of a start (while the script and Python start, the run folder is
// taken, tessan.conf is looked at and set, the programs start), at moments 50 ms apart, is never
// lost: the start ends with the stopped status, leaving no process, tessan.conf as it was and no
// traceback.
TEST(RunScript, AStopInTheFirstMomentsOfAStartIsNeverLost) {
  namespace fs = std::filesystem;
  StandInBuild build(kStartingService);
  int row = 0;
  // Close together while the script and Python start, then further apart through the rest of the
  // start (on a slow machine, the service's start).
  for (int moment = 0; moment <= 3000; moment += moment < 500 ? 50 : 500, ++row) {
    const StopKind& stop = kStopKinds[row % std::size(kStopKinds)];
    SCOPED_TRACE(std::string(stop.how) + " " + std::to_string(moment) + " ms into the start");
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run";
    fs::create_directory(runDir);
    const FileAsItStands users = writeUsersRefusedSetting(runDir);
    RunScript script(runDir, "", build.env());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    script.signal(stop.signal, stop.group);
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_EQ(script.exitCode(), 128 + stop.signal) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
    EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
    EXPECT_EQ(asItStands(runDir / "tessan.conf"), users);
    EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
  }
}

// A stop as one of the start's Python programs itself starts (the run's own, the hand-back of a
// kept copy, the settings, the state files), before any code of the script's runs in it: the
// start ends with the stopped status, without a word of Python's (no traceback), tessan.conf as
// it was, and no process left.
TEST(RunScript, AStopAsAPythonProgramOfTheStartStartsSaysNoTraceback) {
  namespace fs = std::filesystem;
  StandInBuild build(kStartingService);
  // The Python program whose command has arguments ending as the words of STOP_COMMAND do (the
  // first one when it is empty) stops
  // the start as it starts, the first time: the run's group, or the run's process.
  const PythonHook stopping(
      "import os, signal\n"
      "mark = os.environ.get('STOP_MARK')\n"
      "with open('/proc/self/cmdline', 'rb') as file:\n"
      "    command = file.read().decode(errors='replace').split('\\0')\n"
      "wanted = os.environ.get('STOP_COMMAND', '')\n"
      "if mark and not os.path.exists(mark) and all(any(argument.endswith(part) for argument in command) for part in wanted.split()):\n"
      "    open(mark, 'w').close()\n"
      "    stop, group = int(os.environ['STOP_SIGNAL']), os.environ.get('STOP_GROUP')\n"
      "    run = any(part.endswith(('runlib/run.py', 'runlib/hold.py')) for part in command)\n"
      "    os.kill(0 if group else os.getpid() if run else os.getppid(), stop)\n");
  struct Moment {
    const char* what;
    std::string command;
  };
  const Moment moments[] = {{"the run's own Python", ""},
                            {"the hand-back of a kept copy", "conf.py recover"},
                            {"the settings", "conf.py mqtt"},
                            {"the state files", "state.py"}};
  for (const Moment& moment : moments) {
    for (const StopKind& stop : kStopKinds) {
      SCOPED_TRACE(std::string(stop.how) + " as " + moment.what + " starts");
      TestSupport::TempDir top;
      const fs::path runDir = fs::canonical(top.path()) / "run";
      fs::create_directory(runDir);
      const FileAsItStands users = writeUsersRefusedSetting(runDir);
      std::map<std::string, std::string> env = stopping.env(build.env());
      env["STOP_MARK"] = (top.path() / "stopped").string();
      env["STOP_COMMAND"] = moment.command;
      env["STOP_SIGNAL"] = std::to_string(stop.signal);
      if (stop.group) env["STOP_GROUP"] = "1";
      RunScript script(runDir, "", env);
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_TRUE(fs::exists(top.path() / "stopped"));
      EXPECT_EQ(script.exitCode(), 128 + stop.signal) << script.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
          << "a process of the run is left";
      const std::string output = script.output();
      EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
      EXPECT_EQ(output.find("KeyboardInterrupt"), std::string::npos) << output;
      EXPECT_EQ(asItStands(runDir / "tessan.conf"), users);
      EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
    }
  }
}

// A Python that fails as the run starts (one without its standard library here) ends the start
// saying what failed, in Python's words, and makes no run folder.
TEST(RunScript, APythonThatFailsAsTheRunStartsIsSaid) {
  StandInBuild build;
  TestSupport::TempDir top;
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  std::map<std::string, std::string> env = build.env();
  env["PYTHONHOME"] = (top.path() / "no-python-here").string();
  RunScript script(runDir, "", env);
  ASSERT_TRUE(script.ended(60s)) << script.output();
  EXPECT_NE(script.exitCode(), 0);
  EXPECT_NE(script.output().find("Fatal Python error"), std::string::npos) << script.output();
  EXPECT_FALSE(std::filesystem::exists(runDir));
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
}

// A state file the reader could not read (left empty, or cut short) ends the start before
// anything is started, in one line naming it and what to do; the file stays as it is.
TEST(RunScript, AStateFileTheReaderCannotReadIsNamedWithWhatToDo) {
  StandInBuild build;
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    std::string why;
    const char* example;
  };
  const Case cases[] = {
      {"an empty SAM file", "sam.json", "", "it is empty", "mifare-sam-maker.json"},
      {"a card file cut short", "card.json", "{\"kind\": \"desf", "it is not JSON", "orvodesv2-card.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run", file = runDir / c.name;
    std::filesystem::create_directory(runDir);
    TestSupport::writeFile(file, c.bytes);
    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.exitCode(), 0);
    const std::string output = script.output();
    EXPECT_EQ(output.rfind("run: " + file.string() + " is not a state file the reader reads (" + c.why, 0), 0u)
        << output;
    const std::string whatToDo = ": mend it, or delete it for a fresh copy of " +
                                 (TestSupport::sourceDir() / "sim/examples" / c.example).string() +
                                 " (what was written to it is then lost)\n";
    EXPECT_NE(output.find(whatToDo), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_TRUE(TestSupport::readFile(file) == c.bytes);
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
}

// A first start on a file system too full for the example files copies none of them half-way:
// it ends in one line naming the copy and why, leaving no part of it; once there is room, the
// next start serves the card as the example has it (balance 1000).
TEST(RunScript, AFirstStartOnAFullDiskLeavesNoHalfCopiedStateFile) {
  if (const std::string why = whyNoMounts(); !why.empty()) GTEST_SKIP() << why;
  TestSupport::TempDir top;
  const std::filesystem::path place = std::filesystem::canonical(top.path()) / "place", runDir = place / "run";
  std::filesystem::create_directory(place);
  // A 1 MiB file system with 24 KiB left: room for the settings and the card (2.8 KB), not for
  // the SAM (43 KB). The first start, then the room made, then the second.
  const std::vector<std::string> launcher = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "place=$1 && shift && mount -t tmpfs -o size=1024k,mode=700 tmpfs \"$place\" && "
      "head -c 1024000 /dev/zero > \"$place/filler\" || exit 1\n"
      "\"$@\"\necho \"[first start: exit $?; left: $(ls -A \"$place/run\" | tr '\\n' ' ')]\"\n"
      "rm \"$place/filler\" && exec \"$@\"",
      "sh", place.string()};
  RunScript script(runDir, "", {}, launcher);
  ASSERT_TRUE(script.started()) << script.output();
  const std::string output = script.output();
  EXPECT_NE(output.find("run: cannot copy " + (TestSupport::sourceDir() / "sim/examples").string() +
                        "/mifare-sam-maker.json to " + runDir.string() + "/sam.json: " + std::strerror(ENOSPC) +
                        "\n[first start: exit 1; left: card.json tessan.conf ]\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(script)), "1000");
  EXPECT_EQ(stopped(script), 128 + SIGINT);
}

// A start killed (kill -9) while it writes a file whole or not at all, at the moment its scratch
// file is written and not yet renamed, leaves that scratch file; the next start removes it and
// goes on: a state file copied from its example, tessan.conf, or its kept copy. It removes only
// what a start makes: files of the user's with a name close to a scratch file's stay.
TEST(RunScript, WhatAKilledWriteLeftHalfMadeIsRemovedByTheNextStart) {
  namespace fs = std::filesystem;
  StandInBuild build;
  // The Python step $KILL_STEP ("state.py:2") is killed at its second fsync: its scratch file
  // holds all it writes, and is left with that name.
  const PythonHook kill(
      "import os, signal, sys\n"
      "script, _, count = os.environ.get('KILL_STEP', '').partition(':')\n"
      "if script and os.path.basename(sys.argv[0]) == script:\n"
      "    synced = os.fsync\n"
      "    left = [int(count)]\n"
      "    def fsync(descriptor):\n"
      "        left[0] -= 1\n"
      "        if left[0] == 0:\n"
      "            os.kill(os.getpid(), signal.SIGKILL)\n"
      "        return synced(descriptor)\n"
      "    os.fsync = fsync\n");
  struct Case {
    const char* what;
    const char* step;
    bool usersConf;    // the run folder holds a tessan.conf of the user's, which the start keeps first
    const char* left;  // the scratch file's name, but for its last eight characters
  };
  const Case cases[] = {
      {"copying the card", "state.py:1", false, ".card.json."},
      {"copying the SAM", "state.py:2", false, ".sam.json."},
      {"keeping the user's tessan.conf", "conf.py:1", true, ".tessan.conf."},
      {"writing over the user's tessan.conf", "conf.py:2", true, ".tessan.conf."},
  };
  // The user's, beside: near a scratch file's name, but not one.
  const std::vector<std::string> users = {".sam.json.mine", ".sam.json.abcd1234.bak", "sam.json.abcd1234",
                                          ".card.json.ABCD1234", ".tessan.conf.1234567"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run";
    fs::create_directory(runDir);
    for (const std::string& name : users) TestSupport::writeFile(runDir / name, "the user's\n");
    // A link named as a scratch file is the user's too: no step makes one.
    fs::create_symlink(runDir / ".sam.json.mine", runDir / (std::string(c.left) + "link0000"));
    const std::string conf = "{\"keys\": {\"keyToolPassword\": \"mine\"}}\n";
    if (c.usersConf) TestSupport::writeFile(runDir / "tessan.conf", conf);
    const auto scratchFiles = [&] {
      std::vector<std::string> found;
      for (const std::string& name : TestSupport::entries(runDir)) {
        if (name.size() == std::strlen(c.left) + 8 && name.rfind(c.left, 0) == 0 && !fs::is_symlink(runDir / name) &&
            std::find(users.begin(), users.end(), name) == users.end())
          found.push_back(name);
      }
      return found;
    };
    {
      std::map<std::string, std::string> env = kill.env(build.env());
      env["KILL_STEP"] = c.step;
      RunScript killed(runDir, "", env);
      ASSERT_TRUE(killed.ended(60s)) << killed.output();
      EXPECT_NE(killed.exitCode(), 0);
      ASSERT_TRUE(TestSupport::eventually([&] { return killed.groupGone(); }, 30s));
    }
    ASSERT_EQ(scratchFiles().size(), 1u) << "the killed write left no scratch file";

    RunScript next(runDir, "", build.env());
    ASSERT_TRUE(next.ended(60s)) << next.output();
    EXPECT_NE(next.output().find(StandInBuild::reachedTheService), std::string::npos) << next.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return next.groupGone(); }, 30s));
    EXPECT_EQ(scratchFiles(), std::vector<std::string>{});
    for (const std::string& name : users) {
      EXPECT_EQ(TestSupport::readFile(runDir / name), "the user's\n") << name;
    }
    EXPECT_TRUE(fs::is_symlink(runDir / (std::string(c.left) + "link0000")));
    if (c.usersConf) {
      EXPECT_TRUE(TestSupport::readFile(runDir / "tessan.conf") == conf);
    }
    for (const char* state : {"card.json", "sam.json"}) {
      EXPECT_TRUE(nlohmann::json::parse(TestSupport::readFile(runDir / state), nullptr, false).is_object()) << state;
    }
  }
}

// A tessan.conf the run rewrites keeps exactly the ACL it had: one without an ACL gets none, even
// where the folder it lies in gives its files another user's entry by default (a tessan.conf that
// is a link into such a folder), and one with an ACL keeps that one. As the service is given the
// file, and once the start that ended put it back.
TEST(RunScript, ARewrittenTessanConfKeepsExactlyItsAcl) {
  namespace fs = std::filesystem;
  TestSupport::TempDir tools;
  TestSupport::writeFile(tools.path() / "acl.py",
                         "import os, sys\n"
                         "try:\n"
                         "    print('acl', os.getxattr(sys.argv[1], 'system.posix_acl_access').hex())\n"
                         "except OSError:\n"
                         "    print('no acl')\n");
  // The service says what ACL the file it was given has, then ends.
  StandInBuild build("python3 '" + (tools.path() / "acl.py").string() + "' \"$3\"\nexit 3\n");
  const auto hex = [](const std::string& bytes) {
    std::ostringstream text;
    for (const unsigned char byte : bytes) text << std::hex << std::setw(2) << std::setfill('0') << int(byte);
    return text.str();
  };
  constexpr uint32_t anotherUser = 65534, aThirdUser = 65533;
  for (const bool ownAcl : {false, true}) {
    SCOPED_TRACE(ownAcl ? "a file with an ACL of its own" : "a file without an ACL");
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run", settings = fs::canonical(top.path()) / "settings",
                   mine = settings / "mine.json";
    fs::create_directory(runDir);
    fs::create_directory(settings);
    TestSupport::writeFile(mine, "{\"keys\": {\"keyStoreSecret\": \"mine\"}}\n");
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (ownAcl) {
      ASSERT_TRUE(giveAcl(mine, kAccessAcl, 0x02, 4, aThirdUser));
    }
    if (!giveAcl(settings, kDefaultAcl, 0x02, 7, anotherUser)) GTEST_SKIP() << "this file system keeps no ACLs";
    fs::create_symlink("../settings/mine.json", runDir / "tessan.conf");
    const FileAsItStands users = asItStands(mine);
    const std::string acl = accessAclOf(mine);
    ASSERT_EQ(acl.empty(), !ownAcl);

    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_NE(script.output().find(StandInBuild::reachedTheService), std::string::npos) << script.output();
    EXPECT_EQ(TestSupport::readFile(runDir / "tessan.out"), ownAcl ? "acl " + hex(acl) + "\n" : "no acl\n");
    EXPECT_EQ(asItStands(mine), users);
    EXPECT_EQ(hex(accessAclOf(mine)), hex(acl));
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
}

}  // namespace run_script_test
}  // namespace
