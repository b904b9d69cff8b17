#pragma once
// A running tessan-readersim, for end-to-end tests and benchmarks: started with the given
// arguments, its device path read from its first line, and its control channel (standard
// input) at hand. Stopped with "quit" when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace TestSupport {

class ReaderSimProcess {
 public:
  explicit ReaderSimProcess(const std::vector<std::string>& arguments) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_control = input[1];
    m_replies = output[0];
    ChildSetup setup;
    setup.input = ChildStream::descriptor(input[0]);
    setup.output = ChildStream::descriptor(output[1]);
    std::vector<std::string> argv = {(TestSupport::binaryDir() / "sim/tessan-readersim").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    try {
      m_process = std::make_unique<ChildProcess>(argv, setup);
    } catch (...) {
      for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
      throw;
    }
    ::close(input[0]);
    ::close(output[1]);
    const std::string first = line();
    if (first.rfind("device: ", 0) != 0) throw std::runtime_error("tessan-readersim said: " + first);
    m_device = first.substr(8);
  }

  ~ReaderSimProcess() {
    command("quit");
    ::close(m_control);
    ::close(m_replies);
    m_process->wait();
  }

  const std::string& devicePath() const { return m_device; }
  pid_t pid() const { return m_process->pid(); }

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

  int m_control = -1;
  int m_replies = -1;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_device;
};

}  // namespace TestSupport
