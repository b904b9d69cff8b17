// ctest-labels: mqtt tcp
// scripts/run as a newcomer uses it: started in a terminal's process group (on the programs of
// this build, BUILD_DIR, or on the release programs scripts/run builds), the lines it prints
// typed as they are, in either mode, and the starts that cannot work. Its stops, its run folder,
// what it writes in a user's tessan.conf and its state files are tested beside this file
// (run_script_*_test.cpp); where the programs do not matter, on stand-ins (StandInBuild).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

#include "tests/e2e/RunScriptRig.h"

namespace {
namespace run_script_test {

using namespace RunScriptRig;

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

// A machine with only a minimal Python (one without the rest of its library: here, without the
// module shutil) has scripts/install-deps install the rest, then the start goes on (to the build,
// stopped there with Ctrl-C); with BUILD_DIR, which installs nothing, the start ends saying what
// is missing. The script runs from a checkout whose install-deps stands in for the real one: it
// says it ran and makes the Python whole.
TEST(RunScript, AMinimalPythonHasInstallDepsInstallTheRest) {
  namespace fs = std::filesystem;
  StandInBuild build;
  TestSupport::TempDir checkout, marks;
  fs::create_directories(checkout.path() / "scripts");
  fs::copy_file(TestSupport::sourceDir() / "scripts/run", checkout.path() / "scripts/run");
  fs::copy(TestSupport::sourceDir() / "scripts/runlib", checkout.path() / "scripts/runlib");
  fs::create_directory_symlink(TestSupport::sourceDir() / "sim", checkout.path() / "sim");
  const fs::path installLog = marks.path() / "installed", whole = marks.path() / "whole",
                 building = marks.path() / "building";
  TestSupport::writeFile(
      checkout.path() / "scripts/install-deps",
      "#!/bin/sh\necho ran >> '" + installLog.string() + "'\ntouch '" + whole.string() + "'\n");
  fs::permissions(checkout.path() / "scripts/install-deps", fs::perms::owner_all);
  // A cmake that says it runs and builds until it is stopped.
  TestSupport::writeFile(marks.path() / "cmake",
                         "#!/bin/sh\ntouch '" + building.string() + "'\nexec sleep 600\n");
  fs::permissions(marks.path() / "cmake", fs::perms::owner_all);
  const PythonHook minimal(
      "import os, sys\n"
      "if not os.path.exists(os.environ.get('WHOLE_PYTHON', '/')):\n"
      "    sys.modules['shutil'] = None\n");
  // The script of that checkout, run as RunScript runs the source tree's.
  const std::vector<std::string> fromTheCheckout = {"sh", "-c", "shift 2; exec bash \"$0\" \"$@\"",
                                                    (checkout.path() / "scripts/run").string()};
  const char* path = std::getenv("PATH");
  for (const bool buildDir : {true, false}) {
    SCOPED_TRACE(buildDir ? "with BUILD_DIR" : "nothing built yet");
    fs::remove(installLog);
    fs::remove(whole);
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run";
    std::map<std::string, std::string> env = minimal.env(build.env());
    env["WHOLE_PYTHON"] = whole.string();
    if (!buildDir) {
      env["BUILD_DIR"] = "";
      env["PATH"] = marks.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    RunScript script(runDir, "", env, fromTheCheckout);
    if (buildDir) {
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 1);
      EXPECT_EQ(script.output().rfind("run: cannot start; missing:\nrun:   Python's module shutil (", 0), 0u)
          << script.output();
      EXPECT_EQ(TestSupport::readFile(installLog), "");
      EXPECT_FALSE(fs::exists(runDir));
    } else {
      ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(building); }, 60s)) << script.output();
      EXPECT_NE(
          script.output().find("is a minimal Python (it has no module shutil): scripts/install-deps installs"
                               " the rest of it\n"),
          std::string::npos)
          << script.output();
      EXPECT_EQ(TestSupport::readFile(installLog), "ran\n");
      script.signal(SIGINT, true);
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 128 + SIGINT) << script.output();
    }
    EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s));
  }
}

}  // namespace run_script_test
}  // namespace
