// ctest-labels: mqtt tcp
// scripts/run's state files, the card's and the SAM's: copied from the examples whole or not at
// all, one the reader could not read named with what to do, and the scratch files a killed copy
// left removed by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

#include "tests/e2e/RunScriptRig.h"

namespace {
namespace run_script_state_test {

using namespace RunScriptRig;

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

}  // namespace run_script_state_test
}  // namespace
