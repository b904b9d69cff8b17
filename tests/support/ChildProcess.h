#pragma once
// A peer program started by a test (FTP server, rz, sz): spawned without a shell, killed
// and reaped when the object goes, and ended with the test process however that ends.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Spawn.h"

namespace TestSupport {

class ChildProcess {
 public:
  // When stdio is given, the child's standard input and output are that descriptor.
  // The child's standard error goes to errorFile when given, else to ours.
  explicit ChildProcess(const std::vector<std::string>& argv, int stdio = -1,
                        const std::filesystem::path& workingDir = {},
                        const std::filesystem::path& errorFile = {});
  ChildProcess(const std::vector<std::string>& argv, const ChildSetup& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  void kill(int signal);
  // Waits for the end and returns the exit code (128 + signal when killed).
  int wait();
  bool running();

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

// Waits up to the time given until a TCP server accepts on 127.0.0.1:port.
bool waitForLoopbackPort(uint16_t port, int timeoutMillis = 10000);

}  // namespace TestSupport
