// ctest-labels: mqtt tcp
// What scripts/run writes in a user's tessan.conf: only the members the run sets, in place,
// keeping the file's owner, group, mode, ACL and link; a file the program would refuse, or not
// this user's to write, left as it is; and the bytes the file held before a start, put back
// however that start ends before the service is ready, or handed back by the next start.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/app/Config.h"
#include "tests/support/TestSupport.h"

#include "tests/e2e/RunScriptRig.h"

namespace {
namespace run_script_conf_test {

using namespace RunScriptRig;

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
  const PythonHook slowWrite(kSlowSettingsWrite);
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
      ASSERT_NO_FATAL_FAILURE(expectEndedBy(script, stop.signal));
      if (!stop.hangUp) {
        EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
      }
      expectTheUsersConf(runDir, users);
    }
  }
}

// A run killed (kill -9 to all of it) while the service starts leaves tessan.conf holding its
// settings and what the file held before kept beside it. The next start hands that back first,
// however it ends (the terminal closing as it does, which ends it 129, a setting the service
// refuses, Ctrl-C while it builds, a TCP_PORT that is no port, a BUILD_DIR without the
// programs): it puts it back, saying so in one line; or, when the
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
  // The hand-back, once it has put the kept bytes where they go and before it says so, waits
  // for the test to close the terminal (HANDING_BACK says it waits, HUNG_UP that it was closed).
  const fs::path handingBack = scratch.path() / "handing-back", hungUp = scratch.path() / "hung-up";
  const PythonHook waitForTheHangUp(
      "import os, sys, time\n"
      "if sys.argv[2:] == ['recover']:\n"
      "    def unlink(path, unlink=os.unlink):\n"
      "        if os.path.basename(path) == 'tessan.conf.kept':\n"
      "            open(os.environ['HANDING_BACK'], 'w').close()\n"
      "            for _ in range(300):\n"
      "                if os.path.exists(os.environ['HUNG_UP']):\n"
      "                    break\n"
      "                time.sleep(0.1)\n"
      "        return unlink(path)\n"
      "    os.unlink = unlink\n");
  std::map<std::string, std::string> hangUpEnv = waitForTheHangUp.env(refusing.env());
  hangUpEnv["HANDING_BACK"] = handingBack.string();
  hangUpEnv["HUNG_UP"] = hungUp.string();
  struct NextStart {
    const char* how;
    std::string mode;
    std::map<std::string, std::string> env;
    std::string said;  // how it ends
    bool hangUp = false;  // the terminal closed as it hands the kept copy back: it ends 129
  };
  const NextStart nextStarts[] = {
      {"the terminal closing as it hands the kept copy back", "", hangUpEnv, "", true},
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

      for (const fs::path& mark : {building, handingBack, hungUp}) fs::remove(mark);
      RunScript start(runDir, next.mode, next.env);
      if (next.hangUp) {
        ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(handingBack); }, 60s)) << start.output();
        start.hangUp();
        start.signal(SIGHUP, true);
        TestSupport::writeFile(hungUp, "");
      } else if (next.said.empty()) {
        ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(building); }, 60s)) << start.output();
        start.signal(SIGINT, true);
      }
      ASSERT_TRUE(start.ended(60s)) << start.output();
      if (next.hangUp) {
        EXPECT_EQ(start.exitCode(), 128 + SIGHUP);
      } else {
        EXPECT_NE(start.exitCode(), 0);
      }
      EXPECT_TRUE(TestSupport::eventually([&] { return start.groupGone(); }, 30s));
      const std::string output = start.output();
      EXPECT_NE(output.find(next.said), std::string::npos) << output;
      EXPECT_EQ(asItStands(conf), expected);
      if (next.hangUp) {
        // What it said went to the terminal closed.
        EXPECT_EQ(leftBesideTheConf(runDir),
                  edited ? std::vector<std::string>{"tessan.conf.saved"} : std::vector<std::string>{});
        if (edited) {
          EXPECT_TRUE(TestSupport::readFile(runDir / "tessan.conf.saved") == users.bytes);
        }
      } else if (edited) {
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

}  // namespace run_script_conf_test
}  // namespace
