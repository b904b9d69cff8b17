#pragma once
// A program run by a test as a child process (no shell), killed and reaped when the
// object goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

class ChildProcess {
 public:
  // Standard output and error go to outputPath when one is given, else to /dev/null.
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& arguments,
                        const std::filesystem::path& outputPath = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Sends the signal and waits for the process to end; nothing once it has ended.
  void kill(int signal);
  // Waits for the process to end by itself; its exit status, or -1.
  int wait();

 private:
  pid_t m_pid = -1;
};

}  // namespace TestSupport
