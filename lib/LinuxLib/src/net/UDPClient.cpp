#include "net/UDPClient.h"

#include "net/SocketSupport.h"

namespace LinuxLib {

bool UDPClient::connect(const std::string& host, unsigned port) {
  if (connected() && address() == host && this->port() == port) return true;
  return open(host, port, Role::Connect);
}

bool UDPClient::send(const std::vector<uint8_t>& bytes) {
  return sendTo(bytes, nullptr, 0);
}

std::string UDPClient::address() const {
  return SocketSupport::peerOf(m_socket).address;
}

uint16_t UDPClient::port() const {
  return SocketSupport::peerOf(m_socket).port;
}

}  // namespace LinuxLib
