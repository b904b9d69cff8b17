// ctest-labels: mqtt tcp
// scripts/run's state files, the card's and the SAM's: copied from the examples whole or not at
// all, one the reader could not read named with what to do, and the scratch files a killed copy
// left removed by the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/RunScriptRig.h"
#include "tests/support/TestSupport.h"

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
// goes on: a state file copied from its example, tessan.conf (a file, or a link into another
// folder, where the scratch file lies), or its kept copy. It removes only what a start recorded
// making: files of the user's named like a scratch file (a dated copy, ".card.json.20261218"), or
// close to one, stay.
TEST(RunScript, WhatAKilledWriteLeftHalfMadeIsRemovedByTheNextStart) {
  namespace fs = std::filesystem;
  StandInBuild build;
  // The Python step $KILL_STEP ("state.py:2") is killed at the second fsync of a scratch file
  // (one whose name starts with a dot): that file holds all it writes, and is left with its name.
  const PythonHook kill(
      "import os, signal, sys\n"
      "script, _, count = os.environ.get('KILL_STEP', '').partition(':')\n"
      "if script and os.path.basename(sys.argv[0]) == script:\n"
      "    synced = os.fsync\n"
      "    left = [int(count)]\n"
      "    def fsync(descriptor):\n"
      "        if os.path.basename(os.readlink(f'/proc/self/fd/{descriptor}')).startswith('.'):\n"
      "            left[0] -= 1\n"
      "        if left[0] == 0:\n"
      "            os.kill(os.getpid(), signal.SIGKILL)\n"
      "        return synced(descriptor)\n"
      "    os.fsync = fsync\n");
  enum class Conf { none, file, link };  // the user's tessan.conf, which the start keeps first
  struct Case {
    const char* what;
    const char* step;
    Conf conf;
    const char* left;  // the scratch file's name, but for its last eight characters
  };
  const Case cases[] = {
      {"copying the card", "state.py:1", Conf::none, ".card.json."},
      {"copying the SAM", "state.py:2", Conf::none, ".sam.json."},
      {"keeping the user's tessan.conf", "conf.py:1", Conf::file, ".tessan.conf."},
      {"writing over the user's tessan.conf", "conf.py:2", Conf::file, ".tessan.conf."},
      {"writing over the user's tessan.conf, a link into another folder", "conf.py:2", Conf::link,
       ".tessan.conf."},
  };
  // The user's, beside: named like a scratch file (dated copies), or near to, but not made by a
  // start.
  const std::vector<std::string> users = {
      ".card.json.20261218",    ".sam.json.bak_2026", ".tessan.conf.20261218", ".sam.json.mine",
      ".sam.json.abcd1234.bak", "sam.json.abcd1234",  ".card.json.ABCD1234",   ".tessan.conf.1234567"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run",
                   settings = fs::canonical(top.path()) / "settings";
    fs::create_directory(runDir);
    fs::create_directory(settings);
    for (const fs::path& folder : {runDir, settings})
      for (const std::string& name : users) TestSupport::writeFile(folder / name, "the user's\n");
    // A link named as a scratch file is the user's too: no step makes one.
    fs::create_symlink(runDir / ".sam.json.mine", runDir / (std::string(c.left) + "link0000"));
    const std::string conf = "{\"keys\": {\"keyToolPassword\": \"mine\"}}\n";
    if (c.conf == Conf::file) TestSupport::writeFile(runDir / "tessan.conf", conf);
    if (c.conf == Conf::link) {
      TestSupport::writeFile(settings / "mine.json", conf);
      fs::create_symlink("../settings/mine.json", runDir / "tessan.conf");
    }
    // Where the scratch file lies: beside the file written.
    const fs::path where = c.conf == Conf::link ? settings : runDir;
    const auto scratchFiles = [&] {
      std::vector<std::string> found;
      for (const std::string& name : TestSupport::entries(where)) {
        if (name.size() == std::strlen(c.left) + 8 && name.rfind(c.left, 0) == 0 &&
            !fs::is_symlink(where / name) && std::find(users.begin(), users.end(), name) == users.end())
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
    for (const fs::path& folder : {runDir, settings}) {
      for (const std::string& name : users) {
        EXPECT_EQ(TestSupport::readFile(folder / name), "the user's\n") << folder / name;
      }
    }
    EXPECT_TRUE(fs::is_symlink(runDir / (std::string(c.left) + "link0000")));
    if (c.conf != Conf::none) {
      EXPECT_TRUE(TestSupport::readFile(runDir / "tessan.conf") == conf);
    }
    EXPECT_FALSE(fs::exists(runDir / "run.scratch")) << "the record of the scratch file is left";
    for (const char* state : {"card.json", "sam.json"}) {
      EXPECT_TRUE(nlohmann::json::parse(TestSupport::readFile(runDir / state), nullptr, false).is_object()) << state;
    }
  }
}

// A write the card answered is on the card however the reader ends: killed outright or crashed
// while the run serves (the run then ends saying so), or stopped with the run; the card file a
// symbolic link too, the file it names written and the link kept.
TEST(RunScript, AWriteTheCardAnsweredIsKeptHoweverTheReaderEnds) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool linked;  // card.json a link to cards/mine.json, beside the run folder
    int signal;   // to the reader; 0: Ctrl-C to the run
    int balance;
  };
  const Case cases[] = {
      {"the reader killed (SIGKILL)", false, SIGKILL, 901},
      {"the reader crashed (SIGSEGV)", false, SIGSEGV, 902},
      {"a card file that is a link, the run stopped", true, 0, 903},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run", cards = fs::canonical(top.path()) / "cards";
    fs::path card = runDir / "card.json";
    if (c.linked) {
      fs::create_directory(runDir);
      fs::create_directory(cards);
      fs::copy_file(TestSupport::sourceDir() / "sim/examples/orvodesv2-card.json", cards / "mine.json");
      fs::create_symlink("../cards/mine.json", card);
      card = cards / "mine.json";
    }
    RunScript script(runDir, "");
    ASSERT_NO_FATAL_FAILURE(startWithAWrite(script, c.balance));
    if (c.signal) {
      const std::vector<pid_t> reader = processesOf(script, "tessan-readersim");
      ASSERT_EQ(reader.size(), 1u);
      ::kill(reader[0], c.signal);
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 1);
      EXPECT_NE(script.output().find("run: the reader (tessan-readersim) ended (exit status "),
                std::string::npos)
          << script.output();
      EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s))
          << "a process of the run is left";
    } else {
      EXPECT_EQ(stopped(script), 128 + SIGINT) << script.output();
    }
    EXPECT_EQ(balanceInCardFile(card), c.balance);
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(runDir / "card.json"));
      EXPECT_EQ(fs::read_symlink(runDir / "card.json"), "../cards/mine.json");
      EXPECT_EQ(TestSupport::entries(cards), std::vector<std::string>{"mine.json"});
    }
  }
}

}  // namespace run_script_state_test
}  // namespace
