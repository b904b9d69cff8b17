#include "net/SocketSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/Clock.h"

namespace LinuxLib::SocketSupport {

AddressLookup::AddressLookup(const std::string& host, unsigned port, int family, int socketType, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_flags = flags;
  m_status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &m_result);
  if (m_status == 0 && m_result == nullptr) m_status = EAI_NONAME;
}

AddressLookup::~AddressLookup() {
  if (m_result) ::freeaddrinfo(m_result);
}

std::string AddressLookup::statusText() const {
  // EAI_SYSTEM leaves the real cause in errno.
  return m_status == EAI_SYSTEM ? systemText(errno) : ::gai_strerror(m_status);
}

Deadline::Deadline(int timeoutMs) : m_start(Clock::monotonicMillis()), m_timeout(timeoutMs) {}

int Deadline::remaining() const {
  if (m_timeout < 0) return -1;
  double left = m_timeout - Clock::elapsedMonotonicMillis(m_start);
  return left > 0 ? static_cast<int>(std::ceil(left)) : 0;
}

int waitFor(int socket, short events, const Deadline& deadline) {
  pollfd entry{socket, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, deadline.remaining());
    if (ready >= 0) return ready > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

uint16_t portOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

namespace {

template <typename Query>
Endpoint endpointBy(int socket, Query query) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (socket < 0 || query(socket, address, &length) != 0) return {};
  return {addressText(address), portOf(address)};
}

}  // namespace

Endpoint peerOf(int socket) {
  return endpointBy(socket, ::getpeername);
}
Endpoint localOf(int socket) {
  return endpointBy(socket, ::getsockname);
}

std::string systemText(int error) {
  return std::system_category().message(error);
}

}  // namespace LinuxLib::SocketSupport
