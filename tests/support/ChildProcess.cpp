#include "ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace {

ChildSetup peerSetup(int stdio, const std::filesystem::path& workingDir, const std::filesystem::path& errorFile) {
  ChildSetup setup;
  if (stdio >= 0) setup.input = setup.output = ChildStream::descriptor(stdio);
  if (!errorFile.empty()) setup.error = ChildStream::file(errorFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
  setup.workingDir = workingDir;
  return setup;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, int stdio,
                           const std::filesystem::path& workingDir, const std::filesystem::path& errorFile)
    : ChildProcess(argv, peerSetup(stdio, workingDir, errorFile)) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildSetup& setup)
    : m_pid(spawnChild(argv, setup)) {}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(SIGKILL);
    wait();
  }
}

void ChildProcess::kill(int signal) {
  if (m_status < 0) ::kill(m_pid, signal);
}

int ChildProcess::wait() {
  if (m_status < 0) {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return m_status;
}

bool ChildProcess::running() {
  if (m_status >= 0) return false;
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

bool waitForLoopbackPort(uint16_t port, int timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace TestSupport
