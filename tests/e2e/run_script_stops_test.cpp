// ctest-labels: mqtt tcp
// scripts/run stopped the ways a person stops it: Ctrl-C (SIGINT to the whole group), closing
// the terminal (SIGHUP to the group) or a SIGTERM to the script, at any moment of a start or a
// run. Every way ends every process it started, ends with the stopped status, says nothing of
// the signal and keeps what was written to the card.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RunScriptRig.h"
#include "tests/support/TestSupport.h"

namespace {
namespace run_script_stops_test {

using namespace RunScriptRig;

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
    ASSERT_NO_FATAL_FAILURE(expectEndedBy(script, stop.signal));
  }
  RunScript script(run.path(), "");
  ASSERT_TRUE(script.started()) << script.output();
  EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
  const std::string read = readCard(script);
  EXPECT_NE(read.find("\"balance\":" + std::to_string(balance) + ","), std::string::npos) << read;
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
      ASSERT_NO_FATAL_FAILURE(expectEndedBy(script, stop.signal));
      const std::string output = script.output();
      EXPECT_NE(output.find("\nrun: stopping\n"), std::string::npos) << output;
      EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
      EXPECT_EQ(TestSupport::readFile(runDir / program.log).find("run: stopping"), std::string::npos)
          << TestSupport::readFile(runDir / program.log);
      expectTheUsersConf(runDir, users);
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
    ASSERT_NO_FATAL_FAILURE(expectEndedBy(script, stop.signal));
    EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
    expectTheUsersConf(runDir, users);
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
      ASSERT_NO_FATAL_FAILURE(expectEndedBy(script, stop.signal));
      EXPECT_TRUE(fs::exists(top.path() / "stopped"));
      const std::string output = script.output();
      EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
      EXPECT_EQ(output.find("KeyboardInterrupt"), std::string::npos) << output;
      expectTheUsersConf(runDir, users);
    }
  }
}

// A program of the run that does not end when it is stopped (the service here: one that ignores
// its SIGTERM, one held stopped) does not hold the run for ever: it is said and killed once it
// has not ended 10 seconds after its stop, by the run or, when the run was killed outright, by
// what ends the run's programs then; a second Ctrl-C kills what has not ended at once. The run
// ends with the stopped status and leaves nothing running.
TEST(RunScript, AProgramThatDoesNotEndWhenStoppedIsKilled) {
  struct Case {
    const char* what;
    const char* service;  // after it says it started
    enum { ctrlC, twoCtrlCs, killed } end;
    std::string said;
  };
  const std::string limit = "run: tessan has not ended 10 seconds after its stop; killing it\n",
                    again = "run: stopped again: killing what has not ended\n";
  const Case cases[] = {
      {"it ignores its stop, Ctrl-C", "trap '' TERM HUP\nwhile :; do sleep 0.2; done\n", Case::ctrlC, limit},
      {"it is held stopped, Ctrl-C twice", "kill -STOP $$\n", Case::twoCtrlCs, again},
      {"it ignores its stop, the run killed outright", "trap '' TERM HUP\nwhile :; do sleep 0.2; done\n",
       Case::killed, limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInBuild build(std::string("echo started\n") + c.service);
    TestSupport::TempDir top;
    const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
    RunScript script(runDir, "", build.env());
    ASSERT_TRUE(serviceStarted(runDir)) << script.output();
    if (c.end == Case::killed) {
      script.signal(SIGKILL, false);
    } else {
      script.signal(SIGINT, true);
    }
    if (c.end == Case::twoCtrlCs) {
      ASSERT_TRUE(TestSupport::eventually(
          [&] { return script.output().find("run: stopping\n") != std::string::npos; }, 30s));
      script.signal(SIGINT, true);
    }
    ASSERT_TRUE(script.ended(60s)) << script.output();
    EXPECT_EQ(script.exitCode(), c.end == Case::killed ? 128 + SIGKILL : 128 + SIGINT) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 60s))
        << "a process of the run is left:\n"
        << script.output();
    const std::string output = script.output();
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    for (const std::string& unsaid : {limit, again}) {
      if (unsaid != c.said) {
        EXPECT_EQ(output.find(unsaid), std::string::npos) << output;
      }
    }
    EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
  }
}

// A folder on PATH whose mosquitto stands in for the broker: it says it runs, as mosquitto does,
// and waits to be stopped, adding its name to the file STOP_ORDER names as it is.
class StandInBroker {
 public:
  StandInBroker() {
    const std::filesystem::path program = m_dir.path() / "mosquitto";
    TestSupport::writeFile(program,
                           "#!/bin/sh\ntrap 'echo mosquitto >> \"$STOP_ORDER\"; exit 0' TERM\n"
                           "echo 'mosquitto version 0 running'\nwhile :; do sleep 0.1; done\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::string path() const {
    const char* path = std::getenv("PATH");
    return m_dir.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }

 private:
  TestSupport::TempDir m_dir;
};

// A kill -9 of the run's own process, at moments throughout a start (as the settings are
// written, once the reader started, once the service started), leaves nothing it started
// running, and says nothing of Python's: those programs are stopped as a stop stops them, the
// service, then the reader, then the broker, as the run's own Ctrl-C does.
TEST(RunScript, AKillOfTheRunLeavesNothingRunning) {
  namespace fs = std::filesystem;
  const std::string service =
      "trap 'echo tessan >> \"$STOP_ORDER\"; exit 0' TERM\necho started\n"
      "while :; do sleep 0.1; done\n";
  StandInBuild build(service);
  const StandInBroker broker;
  const PythonHook slowWrite(kSlowSettingsWrite);
  struct Moment {
    const char* what;
    bool killed;  // else Ctrl-C
    std::function<bool(const fs::path& runDir, const fs::path& writing)> reached;
    const char* order;  // the programs as they were stopped
  };
  const Moment moments[] = {
      {"as the settings are written", true,
       [](const fs::path&, const fs::path& writing) { return fs::exists(writing); }, ""},
      {"once the reader started", true,
       [](const fs::path& runDir, const fs::path&) {
         return fs::exists(fs::symlink_status(runDir / "reader"));
       },
       nullptr},
      {"once the service started", true,
       [](const fs::path& runDir, const fs::path&) { return serviceStarted(runDir); },
       "tessan\ntessan-readersim\nmosquitto\n"},
      {"Ctrl-C once the service started", false,
       [](const fs::path& runDir, const fs::path&) { return serviceStarted(runDir); },
       "tessan\ntessan-readersim\nmosquitto\n"},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    TestSupport::TempDir top;
    const fs::path runDir = fs::canonical(top.path()) / "run", writing = top.path() / "writing",
                   order = top.path() / "order";
    std::map<std::string, std::string> env = slowWrite.env(build.env());
    env["WRITING_MARK"] = writing.string();
    env["STOP_ORDER"] = order.string();
    env["PATH"] = broker.path();
    RunScript script(runDir, "", env);
    ASSERT_TRUE(TestSupport::eventually([&] { return moment.reached(runDir, writing); }, 60s)) << script.output();
    script.signal(moment.killed ? SIGKILL : SIGINT, false);
    ASSERT_TRUE(script.ended(30s)) << script.output();
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 60s))
        << "a process of the run is left:\n"
        << script.output();
    EXPECT_EQ(script.output().find("Traceback"), std::string::npos) << script.output();
    if (moment.order) {
      EXPECT_EQ(TestSupport::readFile(order), moment.order);
    }
  }
}

// A run killed outright while it serves (kill -9 to its process) leaves nothing running, and the
// card holds what it answered. Where its programs are left all the same (what ends them killed
// too), the next start names each of them (process and program) and the command that ends them,
// which, typed as printed, ends them; the card keeps what was written to it, and the next start
// serves it.
TEST(RunScript, AKillOfTheRunWhileItServesLeavesNothingOrNamesWhatItLeft) {
  TestSupport::TempDir top;
  const std::filesystem::path runDir = std::filesystem::canonical(top.path()) / "run";
  {
    RunScript script(runDir, "");
    ASSERT_NO_FATAL_FAILURE(startWithAWrite(script, 444));
    script.signal(SIGKILL, false);
    ASSERT_TRUE(script.ended(30s));
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 60s))
        << "a process of the run is left:\n"
        << script.output();
    EXPECT_NE(script.output().find("run: the run ended without stopping what it started; stopping tessan, "
                                   "tessan-readersim, mosquitto\n"),
              std::string::npos)
        << script.output();
  }
  EXPECT_EQ(balanceInCardFile(runDir / "card.json"), 444);

  std::string left, end;
  {
    RunScript script(runDir, "");
    ASSERT_TRUE(script.started()) << script.output();
    EXPECT_EQ(typed(script.line("# 2.")), "[exit 0]\n");
    EXPECT_EQ(balanceOf(readCard(script)), "444");
    const std::string written = typed(replaced(script.line("# 4."), "\"balance\":900", "\"balance\":333"));
    ASSERT_NE(written.find("\"completed\":true"), std::string::npos) << written;
    const std::vector<pid_t> guard = processesOf(script, "guard.py");
    ASSERT_EQ(guard.size(), 1u);
    const pid_t programs[] = {processesOf(script, "tessan").at(0),
                              processesOf(script, "tessan-readersim").at(0),
                              processesOf(script, "mosquitto").at(0)};
    ::kill(guard[0], SIGKILL);
    script.signal(SIGKILL, false);
    ASSERT_TRUE(script.ended(30s));

    RunScript next(runDir, "");
    ASSERT_TRUE(next.ended(30s)) << next.output();
    EXPECT_NE(next.exitCode(), 0);
    left = next.output();
    std::string named, kill = "kill";
    const char* names[] = {"tessan", "tessan-readersim", "mosquitto"};
    for (int i = 0; i < 3; ++i) {
      named += std::string(i ? ", " : "") + "process " + std::to_string(programs[i]) + " (" + names[i] + ")";
      kill += " " + std::to_string(programs[i]);
    }
    const std::string said = "run: the run folder " + runDir.string() +
                             " is in use by programs a scripts/run left running as it ended: " + named +
                             "; this ends them, the card keeping what was written to it:\n";
    EXPECT_EQ(left, said + "run:   " + kill +
                        "\nrun: then start again, or give this one a folder of its own: RUN_DIR=/path/to/folder"
                        " scripts/run\n");
    const auto at = left.find("run:   kill ");
    ASSERT_NE(at, std::string::npos);
    end = left.substr(at + 6, left.find('\n', at) - at - 6);
    EXPECT_EQ(typed(end), "[exit 0]\n") << end;
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 60s)) << end << " left a program";
  }
  EXPECT_EQ(balanceInCardFile(runDir / "card.json"), 333);
  RunScript next(runDir, "");
  ASSERT_TRUE(next.started()) << next.output();
  EXPECT_EQ(typed(next.line("# 2.")), "[exit 0]\n");
  EXPECT_EQ(balanceOf(readCard(next)), "333");
  EXPECT_EQ(stopped(next), 128 + SIGINT);
}

// A Python hook that has the run's clock read three minutes later once the file JUMP in the
// folder CLOCK_MARKS exists (as the clock reads after a start was stopped that long), noting in
// that folder each look at it: "read" before the jump, "read-after-jump" after.
const char* const kClockHook =
    "import os, sys, time\n"
    "marks = os.environ.get('CLOCK_MARKS')\n"
    "if marks and sys.argv[0].endswith('runlib/run.py'):\n"
    "    real = time.monotonic\n"
    "    def monotonic():\n"
    "        jumped = os.path.exists(os.path.join(marks, 'jump'))\n"
    "        open(os.path.join(marks, 'read-after-jump' if jumped else 'read'), 'a').close()\n"
    "        return real() + (180 if jumped else 0)\n"
    "    time.monotonic = monotonic\n";

// A start stopped (Ctrl-Z) while it waits for the broker or for the service, for longer than the
// wait's limit (30 s, two minutes: here the run's clock jumps three minutes while it is stopped),
// goes on once continued: that time was not a time the program failed to get ready in. The
// limit still holds for a start that was not stopped (the clock jumping while it runs).
TEST(RunScript, AStartStoppedWhileItWaitsGoesOnOnceContinued) {
  namespace fs = std::filesystem;
  // The service: once READY_MARK exists it answers the run's status requests (a retained answer
  // on the broker), as the service does once ready.
  StandInBuild build(
      "port=$(sed -n 's|.*\"url\": \"tcp://127\\.0\\.0\\.1:\\([0-9]*\\)\".*|\\1|p' \"$3\")\necho started\n"
      "while [ ! -e \"$READY_MARK\" ]; do sleep 0.1; done\n"
      "mosquitto_pub -h 127.0.0.1 -p \"$port\" -t orvo/rfid/status/get/response/run -r -m '{\"state\":1}'\n"
      "exec sleep 600\n");
  const PythonHook clock(kClockHook);
  // The broker: mosquitto once BROKER_GO exists.
  TestSupport::TempDir bin;
  const std::string mosquitto = TestSupport::runShell("command -v mosquitto | tr -d '\\n'");
  ASSERT_FALSE(mosquitto.empty()) << "no mosquitto";
  const std::string waitingBroker = "#!/bin/sh\ntouch \"$BROKER_WAITING\"\n"
                                    "while [ ! -e \"$BROKER_GO\" ]; do sleep 0.1; done\n";
  TestSupport::writeFile(bin.path() / "mosquitto", waitingBroker + "exec " + mosquitto + " \"$@\"\n");
  fs::permissions(bin.path() / "mosquitto", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  struct Case {
    const char* what;
    bool broker;       // the wait for the broker, else for the service
    bool stopped;      // Ctrl-Z while the clock jumps
    const char* said;  // how a start that was not stopped ends
  };
  const Case cases[] = {
      {"stopped while it waits for the broker", true, true, nullptr},
      {"stopped while it waits for the service", false, true, nullptr},
      {"waiting for the broker, not stopped", true, false, "run: mosquitto did not start in 30 seconds"},
      {"waiting for the service, not stopped", false, false, "run: tessan did not get ready in two minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir top, marks;
    const fs::path runDir = fs::canonical(top.path()) / "run";
    std::map<std::string, std::string> env = clock.env(build.env());
    env["CLOCK_MARKS"] = marks.path().string();
    env["PATH"] = bin.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    env["BROKER_WAITING"] = (marks.path() / "broker-waiting").string();
    env["BROKER_GO"] = (marks.path() / "broker-go").string();
    env["READY_MARK"] = (marks.path() / "ready").string();
    if (!c.broker) TestSupport::writeFile(marks.path() / "broker-go", "");
    RunScript script(runDir, "", env);
    if (c.broker) {
      ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(marks.path() / "broker-waiting"); }, 60s))
          << script.output();
    } else {
      ASSERT_TRUE(serviceStarted(runDir)) << script.output();
    }
    // Once the run looked at its clock in that wait.
    fs::remove(marks.path() / "read");
    ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(marks.path() / "read"); }, 30s))
        << script.output();
    if (c.stopped) {
      script.signal(SIGTSTP, true);
      ASSERT_TRUE(TestSupport::eventually([&] { return isStopped(script.pid()); }, 30s));
    }
    TestSupport::writeFile(marks.path() / "jump", "");
    if (c.stopped) script.signal(SIGCONT, true);
    ASSERT_TRUE(TestSupport::eventually([&] { return fs::exists(marks.path() / "read-after-jump"); }, 30s))
        << script.output();
    TestSupport::writeFile(marks.path() / "broker-go", "");
    TestSupport::writeFile(marks.path() / "ready", "");
    if (c.said) {
      ASSERT_TRUE(script.ended(60s)) << script.output();
      EXPECT_EQ(script.exitCode(), 1);
      EXPECT_NE(script.output().find(c.said), std::string::npos) << script.output();
    } else {
      ASSERT_TRUE(script.started()) << script.output();
      EXPECT_EQ(stopped(script), 128 + SIGINT) << script.output();
    }
    EXPECT_TRUE(TestSupport::eventually([&] { return script.groupGone(); }, 30s)) << script.output();
  }
}

}  // namespace run_script_stops_test
}  // namespace
