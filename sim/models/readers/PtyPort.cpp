#include "sim/models/readers/PtyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Sim {

namespace {

void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

unsigned baudOf(speed_t code) {
  switch (code) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B921600:
      return 921600;
    default:
      return 0;
  }
}

}  // namespace

PtyPort::PtyPort() {
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) fail("posix_openpt");
  if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) fail("unlockpt");
  char name[128];
  if (::ptsname_r(m_master, name, sizeof name) != 0) fail("ptsname");
  m_path = name;
  m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) fail("open slave");
  // Raw until the host sets its own line: nothing is echoed back or translated meanwhile.
  termios line{};
  ::tcgetattr(m_slave, &line);
  ::cfmakeraw(&line);
  ::cfsetspeed(&line, B9600);
  ::tcsetattr(m_slave, TCSANOW, &line);
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
}

PtyPort::~PtyPort() {
  for (int fd : {m_master, m_slave, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

unsigned PtyPort::lineSpeed() const {
  termios line{};
  if (::tcgetattr(m_slave, &line) != 0) return 0;
  return baudOf(::cfgetospeed(&line));
}

Bytes PtyPort::read(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return {};
  if (fds[1].revents & POLLIN) {
    char drain[16];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
  }
  if (!(fds[0].revents & POLLIN)) return {};
  Bytes bytes(512);
  ssize_t count = ::read(m_master, bytes.data(), bytes.size());
  bytes.resize(count > 0 ? count : 0);
  return bytes;
}

void PtyPort::write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(m_master, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += count;
  }
}

size_t PtyPort::unreadByHost() const {
  int count = 0;
  return ::ioctl(m_slave, FIONREAD, &count) == 0 && count > 0 ? static_cast<size_t>(count) : 0;
}

void PtyPort::wake() {
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(m_wake[1], &byte, 1);
}

}  // namespace Sim
