#include "net/UDPSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/String.h"
#include "net/SocketSupport.h"

namespace LinuxLib {

using namespace SocketSupport;

UDPSocket::~UDPSocket() {
  close();
}

void UDPSocket::close() {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
}

bool UDPSocket::fail(int error) {
  m_error = String::format("(%d) %s", error, systemText(error).c_str());
  return false;
}

bool UDPSocket::failLookup(int status, const std::string& text) {
  m_error = String::format("(%d) %s", status, text.c_str());
  return false;
}

bool UDPSocket::available(int ms) {
  if (m_socket < 0) return fail(ENOTCONN);
  int ready = waitFor(m_socket, POLLIN, Deadline(ms));
  if (ready < 0) return fail(errno);
  return ready > 0;
}

bool UDPSocket::receive(std::vector<uint8_t>& bytes, std::string& address, uint16_t& port,
                        unsigned maxLength) {
  if (m_socket < 0) return fail(ENOTCONN);
  bytes.assign(maxLength, 0);
  sockaddr_storage sender{};
  ssize_t count;
  do {
    socklen_t senderLength = sizeof sender;
    count = ::recvfrom(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                       &senderLength);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return fail(errno);
  bytes.resize(count);
  address = addressText(reinterpret_cast<const sockaddr*>(&sender));
  port = portOf(reinterpret_cast<const sockaddr*>(&sender));
  return true;
}

bool UDPSocket::open(const std::string& host, unsigned port, Role role) {
  close();
  AddressLookup lookup(host, port, AF_UNSPEC, SOCK_DGRAM, role == Role::Listen ? AI_PASSIVE : 0);
  if (!lookup.ok()) return failLookup(lookup.status(), lookup.statusText());
  const addrinfo& target = lookup.first();
  auto attach = [&] {
    if (role == Role::Connect) return ::connect(m_socket, target.ai_addr, target.ai_addrlen) == 0;
    int reuse = 1;
    return ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
           ::bind(m_socket, target.ai_addr, target.ai_addrlen) == 0;
  };
  m_socket = ::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC, target.ai_protocol);
  if (m_socket < 0 || !attach()) {
    int error = errno;
    close();
    return fail(error);
  }
  return true;
}

bool UDPSocket::sendTo(const std::vector<uint8_t>& bytes, const sockaddr* to, socklen_t toLength) {
  if (m_socket < 0) return fail(ENOTCONN);
  ssize_t count;
  do {
    count = ::sendto(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, to, toLength);
  } while (count < 0 && errno == EINTR);
  return count >= 0 || fail(errno);
}

}  // namespace LinuxLib
