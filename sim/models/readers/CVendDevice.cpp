#include "sim/models/readers/CVendDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace Sim {

namespace {
constexpr uint8_t kFirmwareCommand = 7;
}

CVendDevice::CVendDevice(std::shared_ptr<RemoteTerminal> terminal, uint16_t port)
    : RemoteDevice(std::move(terminal)) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) throw std::runtime_error("socket");
  const int on = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 4) != 0) {
    ::close(m_listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  m_thread = std::thread([this] { run(); });
}

CVendDevice::~CVendDevice() {
  m_stop = true;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(m_wake[1], &byte, 1);
  m_thread.join();
  for (int fd : {m_listener, m_wake[0], m_wake[1]}) ::close(fd);
}

void CVendDevice::run() {
  while (!m_stop) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, 500) <= 0 || !(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++m_connections;
    if (m_mode != Mode::Drop) serve(connection);
    ::close(connection);
  }
}

bool CVendDevice::send(int connection, const Bytes& bytes) {
  m_lineBytes += bytes.size();
  return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void CVendDevice::babble(int connection) {
  if (!send(connection, {0x1A, 0xFF, 0xFF})) return;
  const auto end = std::chrono::steady_clock::now() + kNoiseLimit;
  while (!m_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kNoisePause);
    if (!send(connection, {0x55})) return;
  }
}

void CVendDevice::serve(int connection) {
  TlvFrameReader frames;
  while (!m_stop) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, 500) <= 0 || !(fds[0].revents & (POLLIN | POLLHUP))) continue;
    uint8_t buffer[1024];
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) return;  // the host closed the connection
    m_lineBytes += static_cast<size_t>(count);
    if (m_mode == Mode::Silent) continue;
    for (ssize_t i = 0; i < count; ++i) {
      std::optional<Bytes> payload = frames.feed(buffer[i]);
      if (!payload) continue;
      if (m_mode == Mode::Noise) return babble(connection);
      std::optional<TlvItems> request = TlvItems::parse(*payload);
      if (request && request->number(1) == kFirmwareCommand) {
        locked([&](RemoteTerminal& t) { t.journal().record(Exchange{*payload, std::nullopt, ""}); });
        const Bytes rest(buffer + i + 1, buffer + count);
        if (!send(connection, download(connection, rest))) return;
        break;
      }
      std::optional<Bytes> reply = handle(*payload);
      if (reply && !send(connection, tlvFrame(*reply))) return;
    }
  }
}

}  // namespace Sim
