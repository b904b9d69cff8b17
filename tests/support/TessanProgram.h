#pragma once
// The tessan program run as a child (app and e2e tests), as a user would start it: its standard output and
// error kept in files, its exit code waited for or the process stopped.

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace AppTest {

inline std::filesystem::path programPath() {
  return TestSupport::binaryDir() / "src/app/tessan";
}

class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments, const std::filesystem::path& workingDir = {}) {
    TestSupport::ChildSetup setup;
    setup.input = TestSupport::ChildStream::file("/dev/null", O_RDONLY);
    setup.output = TestSupport::ChildStream::file(m_dir.path() / "out", O_WRONLY | O_CREAT, 0600);
    setup.error = TestSupport::ChildStream::file(m_dir.path() / "err", O_WRONLY | O_CREAT, 0600);
    setup.workingDir = workingDir;
    std::vector<std::string> argv = {programPath().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_process = std::make_unique<TestSupport::ChildProcess>(argv, setup);
  }

  pid_t pid() const { return m_process->pid(); }
  // The exit code, 128 + the signal when killed.
  int wait() { return m_process->wait(); }
  int kill(int signal) {
    m_process->kill(signal);
    return wait();
  }
  bool running() { return m_process->running(); }
  // Hangs (SIGSTOP), its connections kept and nothing answered, until resume().
  void pause() { m_process->kill(SIGSTOP); }
  void resume() { m_process->kill(SIGCONT); }
  std::string out() const { return TestSupport::readFile(m_dir.path() / "out"); }
  std::string err() const { return TestSupport::readFile(m_dir.path() / "err"); }
  // Whether its TCP service took `port` of 127.0.0.1, by its own word on its standard error
  // (-e): a connection proves nothing, another program may have taken the port first. Waits
  // until it listens, says it cannot, or ends.
  bool listensOn(uint16_t port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto said = [&](const std::string& line) { return err().find(line) != std::string::npos; };
    TestSupport::eventually(
        [&] { return said("Listening on " + address + ".") || said("Cannot listen on " + address) || !running(); },
        std::chrono::seconds(60));
    return said("Listening on " + address + ".");
  }

 private:
  TestSupport::TempDir m_dir;
  // Killed and reaped before its folder goes.
  std::unique_ptr<TestSupport::ChildProcess> m_process;
};

}  // namespace AppTest
