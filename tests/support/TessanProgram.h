#pragma once
// The tessan program run as a child (app and e2e tests), as a user would start it: its standard output and
// error kept in files, its exit code waited for or the process stopped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace AppTest {

inline std::filesystem::path programPath() { return std::filesystem::path(TESSAN_BINARY_DIR) / "src/app/tessan"; }

class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, const std::filesystem::path& workingDir = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (m_dir.path() / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (m_dir.path() / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    const std::string program = programPath().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
  }
  ~Program() {
    if (m_status < 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return m_pid; }
  // The exit code, 128 + the signal when killed.
  int wait() {
    if (m_status < 0) {
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return m_status;
  }
  int kill(int signal) {
    ::kill(m_pid, signal);
    return wait();
  }
  // Hangs (SIGSTOP), its connections kept and nothing answered, until resume().
  void pause() { ::kill(m_pid, SIGSTOP); }
  void resume() { ::kill(m_pid, SIGCONT); }
  bool running() {
    if (m_status >= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  std::string out() const { return TestSupport::readFile(m_dir.path() / "out"); }
  std::string err() const { return TestSupport::readFile(m_dir.path() / "err"); }

 private:
  TestSupport::TempDir m_dir;
  pid_t m_pid = -1;
  int m_status = -1;
};

}  // namespace AppTest
