#include "sim/models/readers/ZmodemRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Sim {

namespace {

bool writeAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t count = ::write(fd, data, length);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd out = {fd, POLLOUT, 0};
      ::poll(&out, 1, 100);
      continue;
    }
    if (count <= 0) return false;
    data += count;
    length -= static_cast<size_t>(count);
  }
  return true;
}

// Copies what is waiting on `from` to `to`, at most `limit` bytes; false when `from` has ended.
bool carry(int from, int to, size_t& carried, size_t limit = 4096) {
  uint8_t buffer[4096];
  carried = 0;
  const ssize_t count = ::read(from, buffer, std::min(limit, sizeof buffer));
  if (count < 0) return errno == EINTR || errno == EAGAIN;
  if (count == 0) return false;
  writeAll(to, buffer, static_cast<size_t>(count));
  carried = static_cast<size_t>(count);
  return true;
}

pid_t startReceiver(int socket, const std::string& directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, socket, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, socket, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // Binary, overwriting an older copy, quiet.
  char* argv[] = {const_cast<char*>("rz"), const_cast<char*>("-b"), const_cast<char*>("-y"),
                  const_cast<char*>("-q"), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "rz", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start rz");
  return pid;
}

}  // namespace

bool ZmodemRelay::run(int lineFd, const Bytes& alreadyRead, const std::string& directory,
                      std::chrono::seconds bound, unsigned bytesPerSecond, const std::atomic<bool>& stop) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  const pid_t rz = startReceiver(pair[1], directory);
  ::close(pair[1]);
  const int receiver = pair[0];
  writeAll(receiver, alreadyRead.data(), alreadyRead.size());

  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool running = true;
  while (running) {
    if (stop || std::chrono::steady_clock::now() > deadline) {
      ::kill(rz, SIGTERM);
      break;
    }
    pollfd fds[2] = {{lineFd, POLLIN, 0}, {receiver, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    size_t carried = 0;
    if (fds[0].revents & POLLIN) {
      carry(lineFd, receiver, carried, bytesPerSecond ? std::max<size_t>(bytesPerSecond / 10, 1) : 4096);
      if (bytesPerSecond && carried)
        std::this_thread::sleep_for(std::chrono::microseconds(carried * 1000000 / bytesPerSecond));
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) running = carry(receiver, lineFd, carried);
  }
  ::close(receiver);
  int status = 0;
  ::waitpid(rz, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Sim
