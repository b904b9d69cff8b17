#pragma once
// A datagram socket bound to a local address and port: receives from anyone and
// answers any host.

#include <cstdint>
#include <string>
#include <vector>

#include "net/UDPSocket.h"

namespace LinuxLib {

class UDPServer : public UDPSocket {
 public:
  inline static const std::string ANY_ADDRESS{"0.0.0.0"};

  UDPServer() = default;

  bool listen(unsigned short port, const std::string& address);
  // One datagram to the host (an IPv4 name or address) and port.
  bool send(const std::vector<uint8_t>& bytes, const std::string& host, unsigned port);
  bool listening() const { return m_socket >= 0; }

  // The local address and port the socket is bound to.
  std::string address() const;
  uint16_t port() const;
};

}  // namespace LinuxLib
