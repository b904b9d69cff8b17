#pragma once
// How tests start other programs (brokers, servers, rz and sz, the reader simulator, the
// service, this very program in a child mode): every such child ends with the test process,
// however that ends. A test that aborts or crashes, or that the test runner kills at its time
// limit, must not leave a broker or a device running, nor a child holding the runner's output
// pipe open, which would keep the runner waiting for an end that never comes.
//
// Each child asks the kernel for a signal (SIGKILL unless told otherwise) when its parent ends.
// The kernel sends it when the *thread* that forked the child ends, not the process: so every
// child is forked by one thread of ours that lives as long as the process, whichever thread
// asks for it.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// Where one of a child's standard descriptors comes from.
class ChildStream {
 public:
  // The test process's own (its output reaches the test's log).
  static ChildStream inherited() { return ChildStream(); }
  // A copy of a descriptor of ours.
  static ChildStream descriptor(int fd) {
    ChildStream stream;
    stream.m_fd = fd;
    return stream;
  }
  // A file opened with these flags (O_CREAT makes it with `mode`).
  static ChildStream file(const std::filesystem::path& path, int flags, mode_t mode = 0644) {
    ChildStream stream;
    stream.m_path = path;
    stream.m_flags = flags;
    stream.m_mode = mode;
    return stream;
  }

  int fd() const { return m_fd; }
  const std::filesystem::path& path() const { return m_path; }
  int flags() const { return m_flags; }
  mode_t mode() const { return m_mode; }

 private:
  ChildStream() = default;
  int m_fd = -1;
  std::filesystem::path m_path;
  int m_flags = 0;
  mode_t m_mode = 0;
};

struct ChildSetup {
  ChildStream input = ChildStream::inherited();
  ChildStream output = ChildStream::inherited();
  ChildStream error = ChildStream::inherited();
  std::filesystem::path workingDir;  // empty: ours
  // "NAME=value" entries; none: our environment.
  std::optional<std::vector<std::string>> environment;
  // The child leads a process group of its own (its pid is the group's id).
  bool ownProcessGroup = false;
  // Signals the child starts with at their default action, whatever ours are.
  std::vector<int> defaultSignals;
  // What the child gets when the test process ends. A script that stops what it started
  // when it is terminated gets SIGTERM, so that its own children end too.
  int parentDeathSignal = SIGKILL;
};

// Our environment with these variables set: what a child that must see them gets, without a
// setenv in a process whose other threads (the MQTT library's) read the environment meanwhile.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& variables);

// Starts argv[0] (looked up in PATH when it holds no '/') with these arguments; its pid, for
// the caller to wait for. std::runtime_error naming the program and the cause when it cannot be
// started.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup = {});

}  // namespace TestSupport
