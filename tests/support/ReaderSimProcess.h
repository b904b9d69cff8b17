#pragma once
// A running tessan-readersim, for end-to-end tests and benchmarks: started with the given
// arguments, its device path read from its first line, and its control channel (standard
// input) at hand. Stopped with "quit" when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

class ReaderSimProcess {
 public:
  explicit ReaderSimProcess(const std::vector<std::string>& arguments) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string program = std::string(TESSAN_BINARY_DIR) + "/sim/tessan-readersim";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    m_control = input[1];
    m_replies = output[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    const std::string first = line();
    if (first.rfind("device: ", 0) != 0) throw std::runtime_error("tessan-readersim said: " + first);
    m_device = first.substr(8);
  }

  ~ReaderSimProcess() {
    command("quit");
    ::close(m_control);
    ::close(m_replies);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }

  const std::string& devicePath() const { return m_device; }

  // One control command; its reply line.
  std::string command(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(m_control, line.data(), line.size()) != ssize_t(line.size())) return "";
    return this->line();
  }

 private:
  // One line of output, or what came before a 10 s silence or the end.
  std::string line() {
    std::string text;
    char c = 0;
    pollfd fd = {m_replies, POLLIN, 0};
    while (::poll(&fd, 1, 10000) > 0 && ::read(m_replies, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  pid_t m_pid = -1;
  int m_control = -1;
  int m_replies = -1;
  std::string m_device;
};

}  // namespace TestSupport
