#include "net/TCPClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "net/SocketSupport.h"

namespace LinuxLib {

using namespace SocketSupport;

namespace {

[[noreturn]] void throwSystemError(int error) {
  throw std::runtime_error(systemText(error));
}

// Moves up to `length` bytes, step(done) sending or receiving from offset `done`; resumes
// after signals and stops early at the socket's time-out. -1 when the connection is gone.
template <typename Step>
ssize_t transfer(size_t length, Step step) {
  size_t done = 0;
  while (done < length) {
    const ssize_t count = step(done);
    if (count > 0) {
      done += count;
    } else if (count == 0) {
      return -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

TCPClient::TCPClient(TCPClient&& other) noexcept {
  *this = std::move(other);
}

TCPClient& TCPClient::operator=(TCPClient&& other) noexcept {
  if (this == &other) return *this;
  close();
  m_socket = std::exchange(other.m_socket, -1);
  m_connectTimeout = other.m_connectTimeout;
  m_readTimeout = other.m_readTimeout;
  m_writeTimeout = other.m_writeTimeout;
  m_keepAlive = other.m_keepAlive;
  m_keepAliveTime = other.m_keepAliveTime;
  m_keepAliveInterval = other.m_keepAliveInterval;
  m_keepAliveProbes = other.m_keepAliveProbes;
  return *this;
}

void TCPClient::connect(const std::string& host, unsigned port) {
  if (connected()) {
    if (address() == host && this->port() == port) return;
    close();
  }
  AddressLookup lookup(host, port, AF_UNSPEC, SOCK_STREAM);
  if (!lookup.ok()) throw std::runtime_error("Cannot resolve host " + host + ": " + lookup.statusText());
  const addrinfo& target = lookup.first();
  m_socket = ::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC, target.ai_protocol);
  if (m_socket < 0) throwSystemError(errno);
  try {
    applySettings();
    connectSocket(target.ai_addr, target.ai_addrlen);
  } catch (...) {
    close();
    throw;
  }
}

// Always connects without blocking and waits with poll, so an interrupted wait resumes
// and a time-out of 0 simply waits without a limit of our own.
void TCPClient::connectSocket(const sockaddr* address, socklen_t length) {
  int flags = ::fcntl(m_socket, F_GETFL);
  if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0) throwSystemError(errno);
  int error = ::connect(m_socket, address, length) == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    int ready = waitFor(m_socket, POLLOUT, Deadline(m_connectTimeout > 0 ? m_connectTimeout : -1));
    if (ready == 0) throw std::runtime_error("Connect timeout");
    socklen_t size = sizeof error;
    if (ready < 0) {
      error = errno;
    } else if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = errno;
    }
  }
  if (error != 0) throwSystemError(error);
  if (::fcntl(m_socket, F_SETFL, flags) < 0) throwSystemError(errno);
}

void TCPClient::applySettings() {
  setTimeoutOption(SO_RCVTIMEO, m_readTimeout);
  setTimeoutOption(SO_SNDTIMEO, m_writeTimeout);
  setIntOption(SOL_SOCKET, SO_KEEPALIVE, m_keepAlive ? 1 : 0);
  setIntOption(IPPROTO_TCP, TCP_KEEPIDLE, m_keepAliveTime);
  setIntOption(IPPROTO_TCP, TCP_KEEPINTVL, m_keepAliveInterval);
  setIntOption(IPPROTO_TCP, TCP_KEEPCNT, m_keepAliveProbes);
}

void TCPClient::setIntOption(int level, int name, int value) {
  if (::setsockopt(m_socket, level, name, &value, sizeof value) != 0) throwSystemError(errno);
}

void TCPClient::setTimeoutOption(int name, int ms) {
  // Negative values mean no time-out, like 0.
  timeval limit{};
  if (ms > 0) {
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
  }
  if (::setsockopt(m_socket, SOL_SOCKET, name, &limit, sizeof limit) != 0) throwSystemError(errno);
}

template <typename T, typename Apply>
void TCPClient::update(T& stored, T value, Apply apply) {
  if (value == stored) return;
  if (connected()) apply(value);
  stored = value;
}

void TCPClient::setReadTimeout(int ms) {
  update(m_readTimeout, ms, [this](int v) { setTimeoutOption(SO_RCVTIMEO, v); });
}

void TCPClient::setWriteTimeout(int ms) {
  update(m_writeTimeout, ms, [this](int v) { setTimeoutOption(SO_SNDTIMEO, v); });
}

void TCPClient::setKeepAlive(bool on) {
  update(m_keepAlive, on, [this](bool v) { setIntOption(SOL_SOCKET, SO_KEEPALIVE, v ? 1 : 0); });
}

void TCPClient::setKeepAliveTime(int seconds) {
  update(m_keepAliveTime, seconds, [this](int v) { setIntOption(IPPROTO_TCP, TCP_KEEPIDLE, v); });
}

void TCPClient::setKeepAliveInterval(int seconds) {
  update(m_keepAliveInterval, seconds, [this](int v) { setIntOption(IPPROTO_TCP, TCP_KEEPINTVL, v); });
}

void TCPClient::setKeepAliveProbes(int count) {
  update(m_keepAliveProbes, count, [this](int v) { setIntOption(IPPROTO_TCP, TCP_KEEPCNT, v); });
}

void TCPClient::close() {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
}

std::string TCPClient::address() const {
  return peerOf(m_socket).address;
}

uint16_t TCPClient::port() const {
  return peerOf(m_socket).port;
}

bool TCPClient::available(int ms) {
  if (!connected()) return false;
  int ready = waitFor(m_socket, POLLIN, Deadline(ms));
  if (ready < 0) {
    int error = errno;
    close();
    throwSystemError(error);
  }
  return ready > 0;
}

int TCPClient::lost() {
  close();
  return -1;
}

int TCPClient::read() {
  uint8_t byte;
  int count = read(&byte, 1);
  return count == 1 ? byte : -1;
}

int TCPClient::read(std::vector<uint8_t>& bytes, unsigned n) {
  std::vector<uint8_t> received(n);
  int count = read(received.data(), n);
  if (count > 0) bytes.insert(bytes.end(), received.begin(), received.begin() + count);
  return count;
}

int TCPClient::read(uint8_t* buffer, size_t length) {
  if (!connected()) return -1;
  const ssize_t got =
      transfer(length, [&](size_t done) { return ::recv(m_socket, buffer + done, length - done, 0); });
  return got < 0 ? lost() : static_cast<int>(got);
}

int TCPClient::readWithin(std::vector<uint8_t>& bytes, unsigned n, int ms) {
  if (!connected()) return -1;
  std::vector<uint8_t> received(n);
  const Deadline deadline(ms);
  size_t done = 0;
  while (done < n) {
    const int ready = waitFor(m_socket, POLLIN, deadline);
    if (ready == 0) break;
    if (ready < 0) return lost();
    const ssize_t count = ::recv(m_socket, received.data() + done, n - done, MSG_DONTWAIT);
    if (count > 0)
      done += static_cast<size_t>(count);
    else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return lost();
  }
  bytes.insert(bytes.end(), received.begin(), received.begin() + static_cast<std::ptrdiff_t>(done));
  return static_cast<int>(done);
}

int TCPClient::write(uint8_t byte) {
  return write(&byte, 1);
}

int TCPClient::write(const std::vector<uint8_t>& bytes) {
  return write(bytes.data(), bytes.size());
}

int TCPClient::write(const uint8_t* data, size_t length) {
  if (!connected()) return -1;
  const ssize_t sent = transfer(
      length, [&](size_t done) { return ::send(m_socket, data + done, length - done, MSG_NOSIGNAL); });
  return sent < 0 ? lost() : static_cast<int>(sent);
}

int TCPClient::print(const std::string& text) {
  return write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int TCPClient::println(const std::string& text) {
  return print(text + "\r\n");
}

int TCPClient::printf(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  size_t count = length < 0 ? 0 : std::min<size_t>(length, sizeof buffer - 1);
  return write(reinterpret_cast<const uint8_t*>(buffer), count);
}

bool TCPClient::getline(std::string& line) {
  for (;;) {
    int byte = read();
    if (byte < 0) return false;
    if (byte == '\n') return true;
    if (byte != '\r') line += static_cast<char>(byte);
  }
}

}  // namespace LinuxLib
