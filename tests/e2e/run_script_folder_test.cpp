// ctest-labels: mqtt tcp
// scripts/run's run folder: held by a run under any path (a link, a bind mount, a new name, its
// path once deleted) against a second start, which ends at once naming the holder; refused
// before anything is written when another user may write into it or replace it (by its mode or
// its ACL, its default ACL included); what the run makes in it is this user's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include "tests/e2e/RunScriptRig.h"

namespace {
namespace run_script_folder_test {

using namespace RunScriptRig;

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
                    elsewhere = "; RUN_DIR=/path/to/folder scripts/run takes one of this user's own\n",
                    inAFolderOfItsOwn =
                        "; it is a folder others share: RUN_DIR={}/run scripts/run makes one of this"
                        " user's own in it\n";
  const Case cases[] = {
      // A folder others share by design (the sticky bit): taking their write away would break it
      // for them, so a folder of this user's own in it is the advice.
      {"a folder every user may write into (as /tmp)", shared, false, false, ownerOnly, Acl::none,
       " is not this user's alone (every user may write into it)", inAFolderOfItsOwn},
      {"a folder its group shares, with the sticky bit",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::sticky_bit, true, false, ownerOnly, Acl::none,
       " is not this user's alone (the group nogroup may write into it)", inAFolderOfItsOwn},
      {"a folder every user may write into, without the sticky bit", fs::perms::all, false, false, ownerOnly,
       Acl::none, " is not this user's alone (every user may write into it)", "; chmod o-w {}" + toOwn},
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

}  // namespace run_script_folder_test
}  // namespace
