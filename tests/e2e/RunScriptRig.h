#pragma once
// scripts/run as a terminal starts it (RunScript), the printed lines typed as a newcomer types
// them, and what the run-script tests share: stand-in programs and Python hooks for starts whose
// programs do not matter, a user's tessan.conf as it stands, ACLs as the kernel stores them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/Spawn.h"
#include "tests/support/TestSupport.h"

namespace RunScriptRig {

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
inline std::unique_ptr<RunScript> startTcpRun(const std::filesystem::path& runDir, std::string& port) {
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
inline std::string typed(const std::string& line) {
  TestSupport::TempDir dir;
  TestSupport::writeFile(dir.path() / "line", line + "\n");
  return TestSupport::runShell("bash '" + (dir.path() / "line").string() + "' 2>&1; echo \"[exit $?]\"");
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The answer of the printed read line once it holds `expected`; the last answer when none did
// within the limit.
inline std::string readUntil(RunScript& script, const std::string& expected) {
  std::string answer;
  TestSupport::eventually([&] { return (answer = typed(script.line("# 3."))).find(expected) != std::string::npos; },
                          60s);
  return answer;
}

// The card read through the printed read line, once the service found the card.
inline std::string readCard(RunScript& script) { return readUntil(script, "\"completed\":true"); }

inline std::string balanceOf(const std::string& read) {
  static const std::regex balance("\"balance\":([0-9]+),");
  std::smatch match;
  return std::regex_search(read, match, balance) ? match[1].str() : "no balance in: " + read;
}

// The error code of a typed request's answer (its first line); -1 for an answer without one.
inline int errorCodeOf(const std::string& answer) {
  const auto json = nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (!json.is_object() || !json.contains("error") || !json["error"].is_object()) return -1;
  return json["error"].value("code", -1);
}

// Started, the search enabled and the card (sim/examples/orvodesv2-card.json, balance 1000)
// written through the printed lines: its balance becomes `balance`.
inline void startWithAWrite(RunScript& script, int balance) {
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(script)), "1000");
  const std::string write =
      replaced(script.line("# 4."), "\"balance\":900", "\"balance\":" + std::to_string(balance));
  const std::string written = typed(write);
  ASSERT_NE(written.find("\"completed\":true"), std::string::npos) << write << "\n" << written;
}

// Stopped with Ctrl-C; its exit code, once everything it started has ended.
inline int stopped(RunScript& script) {
  script.signal(SIGINT, true);
  EXPECT_TRUE(script.ended(60s)) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
  return script.exitCode();
}

// Ended by `signal` (the exit status a shell gives a process it ends), once everything it
// started has ended too.
inline void expectEndedBy(RunScript& script, int signal) {
  ASSERT_TRUE(script.ended(60s)) << script.output();
  EXPECT_EQ(script.exitCode(), 128 + signal) << script.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << "a process of the run is left";
}

// The balance an OrvoDESv2 card file holds (its application A9C002's value file 6), as the
// reader saved it; -1 when the file holds none.
inline int balanceInCardFile(const std::filesystem::path& card) {
  const auto state = nlohmann::json::parse(TestSupport::readFile(card), nullptr, false);
  const nlohmann::json::json_pointer balance("/applications/A9C002/files/6/value");
  if (state.is_discarded() || !state.contains(balance) || !state.at(balance).is_number_integer()) return -1;
  return state.at(balance).get<int>();
}

// How a refused start names the run that holds the folder: its script's process and this user
// ("(process 1234, user root").
inline std::string holderNamed(const RunScript& holder) {
  const passwd* user = ::getpwuid(::geteuid());
  return "(process " + std::to_string(holder.pid()) + ", user " +
         (user ? std::string(user->pw_name) : std::to_string(::geteuid()));
}

// A start refused at once: it ended with an error, said `said` and left no process behind.
inline void expectRefused(RunScript& start, const std::string& said) {
  ASSERT_TRUE(start.ended(30s)) << start.output();
  EXPECT_NE(start.exitCode(), 0);
  EXPECT_NE(start.output().find(said), std::string::npos) << start.output();
  EXPECT_TRUE(TestSupport::eventually([&] { return start.groupGone(); }, 30s));
}

// What a start refused on `folder` says of the run `holder` that holds it.
inline std::string inUseBy(const std::string& folder, const RunScript& holder) {
  return "run: the run folder " + folder + " is in use by another scripts/run " + holderNamed(holder);
}

// Why this machine lets no test mount a file system in a mount namespace of its own, or "" when
// it does (as root, where CI runs).
inline std::string whyNoMounts() {
  TestSupport::TempDir dir;
  const std::string answer = TestSupport::runShell("unshare -m --propagation private mount -t tmpfs tmpfs '" +
                                                   dir.path().string() + "' 2>&1; echo \"[exit $?]\"");
  return answer.find("[exit 0]") != std::string::npos ? "" : "mounting is not allowed here: " + answer;
}

// Runs the script in a mount namespace of its own, after `mounts` (sh, given `paths` as $1, $2,
// ...) made its mounts there; the mounts end with the script.
inline std::vector<std::string> withMounts(const std::string& mounts, const std::vector<std::string>& paths) {
  std::vector<std::string> launcher = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                       mounts + " && shift " + std::to_string(paths.size()) + " && exec \"$@\"",
                                       "sh"};
  launcher.insert(launcher.end(), paths.begin(), paths.end());
  return launcher;
}

// A build folder of stand-ins, for starts whose programs do not matter: the reader makes its
// device link and waits to be stopped, a short sleep at a time (which no stop as it starts
// leaves behind), ending with 0 as the reader does once it saved its card (first adding its
// name to the file STOP_ORDER names, when it is set); the service ends at
// once with exit status 3, or runs `service` (sh, given the service's arguments). A start gets as
// far as starting the service, its folder and settings made, then ends.
class StandInBuild {
 public:
  explicit StandInBuild(const std::string& service = "exit 3\n") {
    program("sim/tessan-readersim",
            "while [ $# -gt 0 ]; do [ \"$1\" = --link ] && ln -s /dev/null \"$2\"; shift; done\n"
            "trap '[ -z \"$STOP_ORDER\" ] || echo tessan-readersim >> \"$STOP_ORDER\"; exit 0' INT TERM HUP\n"
            "while :; do sleep 0.2; done\n");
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

// The processes of the run's process group that run `program` (the name of their command's
// file, or of a Python program's script), in pid order.
inline std::vector<pid_t> processesOf(const RunScript& script, const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) != script.pid()) continue;
    std::istringstream words(TestSupport::readFile(entry.path() / "cmdline"));
    std::string word;
    for (int at = 0; at < 2 && std::getline(words, word, '\0'); ++at) {
      if (std::filesystem::path(word).filename() == program) {
        found.push_back(pid);
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Whether the process is stopped (Ctrl-Z, SIGSTOP): its state in /proc is "T".
inline bool isStopped(pid_t pid) {
  const std::string status = TestSupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = status.rfind(')');
  return end != std::string::npos && status.size() > end + 2 && status[end + 2] == 'T';
}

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

// A hook under which the settings' first write waits 2 s as it replaces tessan.conf, saying so
// in the file WRITING_MARK names.
inline const char* const kSlowSettingsWrite =
    "import os, time\n"
    "def replace(source, target, replace=os.replace):\n"
    "    mark = os.environ.get('WRITING_MARK')\n"
    "    if mark and os.path.basename(target) == 'tessan.conf' and not os.path.exists(mark):\n"
    "        open(mark, 'w').close()\n"
    "        time.sleep(2)\n"
    "    return replace(source, target)\n"
    "os.replace = replace\n";

// A file's mode as `ls` and `chmod` write it ("1777").
inline std::string modeOf(const std::filesystem::path& path) {
  std::ostringstream octal;
  octal << std::oct << static_cast<unsigned>(std::filesystem::status(path).permissions());
  return octal.str();
}

// A user's tessan.conf as it stands: its bytes, owner, group and mode.
struct FileAsItStands {
  std::string bytes;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const FileAsItStands&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileAsItStands& file) {
  return out << "owner " << file.uid << ", group " << file.gid << ", mode " << std::oct << file.mode
             << std::dec << ":\n"
             << file.bytes;
}

inline FileAsItStands asItStands(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {"(no file)"};
  return {TestSupport::readFile(path), status.st_uid, status.st_gid, status.st_mode & 07777};
}

// A user's tessan.conf holding a setting the service refuses, written in `runDir`: 0640, of a
// group that is not the user's own when the test may give it one ("nogroup", as root).
inline FileAsItStands writeUsersRefusedSetting(const std::filesystem::path& runDir) {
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
inline std::vector<std::string> leftBesideTheConf(const std::filesystem::path& runDir) {
  std::vector<std::string> left;
  for (const std::string& name : TestSupport::entries(runDir))
    if (name.rfind("tessan.conf.", 0) == 0 || name.rfind(".tessan.conf.", 0) == 0) left.push_back(name);
  return left;
}

// The user's tessan.conf in `runDir` stands as `users` did, and nothing the run kept or
// half-wrote is left beside it.
inline void expectTheUsersConf(const std::filesystem::path& runDir, const FileAsItStands& users) {
  EXPECT_EQ(asItStands(runDir / "tessan.conf"), users);
  EXPECT_EQ(leftBesideTheConf(runDir), std::vector<std::string>{});
}

// The stand-in service says how the file it was given stands and that it started, then runs
// until it is stopped (as a service still starting).
inline const char* const kStartingService = "stat -c 'given %u %g %a' \"$3\"\necho started\nexec sleep 600\n";

inline bool serviceStarted(const std::filesystem::path& runDir) {
  return TestSupport::eventually(
      [&] { return TestSupport::readFile(runDir / "tessan.out").find("started\n") != std::string::npos; },
      60s);
}

// Gives a file or folder an ACL (its access ACL, "system.posix_acl_access", or a folder's default
// one, "system.posix_acl_default") with an entry (ACL_USER or ACL_GROUP) giving `id` the
// `permissions`, and the mask `mask` (by default letting it): as the kernel stores an ACL
// (little-endian: a version, then each entry's tag, permissions and id, in the order of their
// tags). False where the file system keeps no ACLs.
inline bool giveAcl(const std::filesystem::path& file, const char* kind, uint16_t tag, uint16_t permissions,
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

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Lets `id` (ACL_USER or ACL_GROUP) read, write and search a folder, by its access ACL.
inline bool letWrite(const std::filesystem::path& folder, uint16_t tag, uint32_t id) {
  return giveAcl(folder, kAccessAcl, tag, 7, id);
}

// A file's access ACL as the kernel stores it; "" when it has none.
inline std::string accessAclOf(const std::filesystem::path& file) {
  char raw[1024];
  const ssize_t size = ::getxattr(file.c_str(), kAccessAcl, raw, sizeof raw);
  return size > 0 ? std::string(raw, size_t(size)) : "";
}

}  // namespace RunScriptRig
