#include "sim/models/readers/MonetDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Sim {

namespace {

constexpr int kPollMs = 50;
constexpr size_t kLargestDatagram = 4096;

sockaddr_in addressOf(const std::string& address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return in;
}

// A socket bound to the address and port (0: a free one, whose number goes back in `port`).
int boundSocket(int type, const std::string& address, uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = addressOf(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " + error);
  }
  socklen_t length = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  port = ntohs(in.sin_port);
  return fd;
}

}  // namespace

bool secondLoopbackAddressUsable() {
  try {
    uint16_t port = 0;
    ::close(boundSocket(SOCK_DGRAM, "127.0.0.2", port));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

MonetDevice::MonetDevice(Endpoints endpoints, std::shared_ptr<MonetTerminal> terminal)
    : m_endpoints(std::move(endpoints)), m_terminal(std::move(terminal)) {
  try {
    m_bSocket = boundSocket(SOCK_DGRAM, m_endpoints.address, m_endpoints.bPort);
    m_nSocket = boundSocket(SOCK_DGRAM, m_endpoints.address, m_endpoints.nPort);
    m_listenSocket = boundSocket(SOCK_STREAM, m_endpoints.address, m_endpoints.sidePort);
    if (::listen(m_listenSocket, 1) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  } catch (...) {
    for (int fd : {m_bSocket, m_nSocket, m_listenSocket})
      if (fd >= 0) ::close(fd);
    throw;
  }
  if (m_endpoints.hostBPort == 0) m_endpoints.hostBPort = m_endpoints.bPort;
  if (m_endpoints.hostNPort == 0) m_endpoints.hostNPort = m_endpoints.nPort;
  m_thread = std::thread([this] { run(); });
}

MonetDevice::~MonetDevice() {
  m_stop = true;
  wake();
  m_thread.join();
  closeSideClient();
  for (int fd : {m_bSocket, m_nSocket, m_listenSocket, m_wakePipe[0], m_wakePipe[1]}) ::close(fd);
}

void MonetDevice::wake() {
  const uint8_t byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_wakePipe[1], &byte, 1);  // a full pipe wakes as well
}

void MonetDevice::closeSideClient() {
  const int fd = m_sideClient.exchange(-1);
  if (fd >= 0) ::close(fd);
  m_pending.clear();
}

void MonetDevice::run() {
  while (!m_stop) {
    pollfd fds[5] = {{m_wakePipe[0], POLLIN, 0},
                     {m_bSocket, POLLIN, 0},
                     {m_nSocket, POLLIN, 0},
                     {m_listenSocket, POLLIN, 0},
                     {m_sideClient, POLLIN, 0}};
    const nfds_t count = m_sideClient >= 0 ? 5 : 4;
    if (::poll(fds, count, kPollMs) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint8_t drained[64];
      while (::read(m_wakePipe[0], drained, sizeof drained) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) serveDatagram(m_bSocket, MonetTerminal::Channel::B, m_endpoints.hostBPort);
    if (fds[2].revents & POLLIN) serveDatagram(m_nSocket, MonetTerminal::Channel::N, m_endpoints.hostNPort);
    if (fds[3].revents & POLLIN) {
      const int client = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        closeSideClient();  // the terminal serves one host at a time
        m_sideClient = client;
      }
    }
    if (count == 5 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR))) serveSideChannel();
    if (m_sideClient >= 0) {
      std::vector<Bytes> notifications;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        notifications = m_terminal->takeNotifications();
      }
      for (const Bytes& body : notifications) sendFrame(body);
    }
  }
}

void MonetDevice::serveDatagram(int socket, MonetTerminal::Channel channel, uint16_t hostPort) {
  Bytes datagram(kLargestDatagram);
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t received =
      ::recvfrom(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
  if (received <= 0) return;
  datagram.resize(static_cast<size_t>(received));
  std::vector<Bytes> answers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answers = m_terminal->onDatagram(channel, datagram);
  }
  sender.sin_port = htons(hostPort);
  for (const Bytes& answer : answers)
    ::sendto(socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), sizeof sender);
}

void MonetDevice::serveSideChannel() {
  uint8_t buffer[1024];
  const ssize_t received = ::recv(m_sideClient, buffer, sizeof buffer, 0);
  if (received <= 0) {
    closeSideClient();
    return;
  }
  m_pending.insert(m_pending.end(), buffer, buffer + received);
  while (m_pending.size() >= 2) {
    const size_t length = m_pending[0] << 8 | m_pending[1];
    if (m_pending.size() < 2 + length) break;
    const Bytes body(m_pending.begin() + 2, m_pending.begin() + 2 + static_cast<long>(length));
    m_pending.erase(m_pending.begin(), m_pending.begin() + 2 + static_cast<long>(length));
    std::vector<Bytes> answers;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      answers = m_terminal->onFrame(body);
    }
    for (const Bytes& answer : answers) sendFrame(answer);
  }
}

void MonetDevice::sendFrame(const Bytes& body) {
  const int fd = m_sideClient;
  if (fd < 0) return;
  Bytes frame{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
    closeSideClient();
}

}  // namespace Sim
