#include "NFC/Drivers/Monet/Processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace Monet {

namespace {

class SystemProcesses : public Processes {
  static constexpr auto kPoll = std::chrono::milliseconds(20);

 public:
  int run(const std::vector<std::string>& argv) override {
    const pid_t pid = start(argv);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int runWithin(const std::vector<std::string>& argv, int boundMs, int graceMs) override {
    const pid_t pid = start(argv);
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      int status = 0;
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (ended < 0 && errno != EINTR) return -1;
      if (std::chrono::steady_clock::now() >= end) {
        stop(pid, graceMs);
        return -1;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  pid_t start(const std::vector<std::string>& argv) override {
    if (argv.empty()) return -1;
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) return -1;
    return pid;
  }

  void stop(pid_t pid, int graceMs) override {
    if (pid <= 0 || !running(pid)) return;
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < graceMs; waited += static_cast<int>(kPoll.count())) {
      if (!running(pid)) return;
      std::this_thread::sleep_for(kPoll);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  bool running(pid_t pid) override {
    if (pid <= 0) return false;
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
  }
};

}  // namespace

std::shared_ptr<Processes> Processes::system() {
  static const std::shared_ptr<Processes> processes = std::make_shared<SystemProcesses>();
  return processes;
}

}  // namespace Monet
