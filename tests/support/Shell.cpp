#include "tests/support/Shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "tests/support/ChildProcess.h"

namespace TestSupport {

std::string runShell(const std::string& command) {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("cannot start: " + command);
  ChildSetup setup;
  setup.output = ChildStream::descriptor(output[1]);
  std::unique_ptr<ChildProcess> shell;
  try {
    shell = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, setup);
  } catch (...) {
    ::close(output[0]);
    ::close(output[1]);
    throw;
  }
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, size_t(n));
    else if (errno != EINTR)
      break;
  }
  ::close(output[0]);
  if (shell->wait() != 0) throw std::runtime_error("command failed: " + command);
  return text;
}

}  // namespace TestSupport
