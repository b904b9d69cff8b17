// ctest-labels: mqtt
// Every process a test starts ends with the test process, however that ends. A test program
// that aborted once left the serving device and the broker it had started running, and the
// test runner waited on its output pipe, which they still held, until the run's time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildModes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Mosquitto.h"
#include "tests/support/ReaderSimProcess.h"
#include "tests/support/RemoteSamRig.h"
#include "tests/support/TestSupport.h"

namespace {
namespace child_processes_test {

using namespace std::chrono_literals;

constexpr const char* kAbortVariable = "TESSAN_TEST_START_CHILDREN_THEN_ABORT";
constexpr int kStarterKilledItsChild = 3;

// This process's children, whichever of its threads started them.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// A test program that starts what tests start, names them on its output, then aborts: a
// broker, the serving device on it (this program again), the reader simulator, and a peer
// started by a thread that is gone by then. A child's parent-death signal follows the thread
// that forked it: the peer must outlive the thread that asked for it.
[[noreturn]] void startChildrenThenAbort() {
  ::unsetenv(kAbortVariable);  // its children are no such programs
  TestSupport::MosquittoBroker broker;
  RemoteSamRig::ServingDevice device(broker, "orvo/abort");
  TestSupport::ReaderSimProcess reader({"elatec", "--framing", "18"});
  std::unique_ptr<TestSupport::ChildProcess> peer;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    peer = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{"sleep", "600"});
  }).join();
  // Once the thread is reaped, whatever signal its end sends has been sent.
  const auto starterTask = "/proc/self/task/" + std::to_string(starter);
  TestSupport::eventually([&] { return !std::filesystem::exists(starterTask); });
  std::this_thread::sleep_for(200ms);
  if (!peer->running()) {
    std::printf("the peer ended with the thread that started it\n");
    std::fflush(stdout);
    std::_Exit(kStarterKilledItsChild);
  }

  std::printf("children:");
  for (const pid_t pid : ownChildren()) std::printf(" %d", int(pid));
  std::printf("\n");
  std::fflush(stdout);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  std::abort();
}

[[maybe_unused]] const bool kStartsChildrenThenAborts = TestSupport::registerChildMode([]() -> std::optional<int> {
  if (std::getenv(kAbortVariable) == nullptr) return std::nullopt;
  startChildrenThenAbort();
});

// What a test runner reads of a test's output: everything until the last holder of the pipe is
// gone, or up to the time limit; whether the pipe closed.
bool readUntilClosed(int pipe, std::chrono::milliseconds limit, std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd fd = {pipe, POLLIN, 0};
    if (::poll(&fd, 1, int(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(pipe, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count > 0) text.append(buffer, size_t(count));
  }
}

std::vector<pid_t> namedChildren(const std::string& output) {
  std::vector<pid_t> pids;
  const auto line = output.find("children:");
  if (line == std::string::npos) return pids;
  std::istringstream in(output.substr(line + 9, output.find('\n', line) - line - 9));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(ChildProcesses, EndWithATestProgramThatAborts) {
  // The aborted program's orphans come to this process, which can then tell how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  TestSupport::ChildSetup setup;
  setup.output = setup.error = TestSupport::ChildStream::descriptor(pipe[1]);
  setup.environment = TestSupport::environmentWith({{kAbortVariable, "1"}});
  TestSupport::ChildProcess program({"/proc/self/exe"}, setup);
  ::close(pipe[1]);

  std::string output;
  EXPECT_TRUE(readUntilClosed(pipe[0], 60s, output)) << "the output pipe is still held open:\n" << output;
  ::close(pipe[0]);
  ASSERT_EQ(program.wait(), 128 + SIGABRT) << output;
  // The broker, the serving device, the reader simulator and the peer.
  const std::vector<pid_t> children = namedChildren(output);
  EXPECT_EQ(children.size(), 4u) << output;
  // One limit for all: each was sent its signal when the program ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const pid_t child : children) {
    int status = 0;
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               0ms);
    const bool ended = TestSupport::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, left);
    EXPECT_TRUE(ended) << "child " << child << " still runs";
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child " << child << ": " << status;
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

}  // namespace child_processes_test
}  // namespace
