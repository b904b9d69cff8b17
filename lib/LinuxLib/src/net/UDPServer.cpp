#include "net/UDPServer.h"

#include <sys/socket.h>

#include "net/SocketSupport.h"

namespace LinuxLib {

using namespace SocketSupport;

bool UDPServer::listen(unsigned short port, const std::string& address) {
  return open(address, port, Role::Listen);
}

bool UDPServer::send(const std::vector<uint8_t>& bytes, const std::string& host, unsigned port) {
  AddressLookup lookup(host, port, AF_INET, SOCK_DGRAM);
  if (!lookup.ok()) return failLookup(lookup.status(), lookup.statusText());
  return sendTo(bytes, lookup.first().ai_addr, lookup.first().ai_addrlen);
}

std::string UDPServer::address() const {
  return localOf(m_socket).address;
}

uint16_t UDPServer::port() const {
  return localOf(m_socket).port;
}

}  // namespace LinuxLib
