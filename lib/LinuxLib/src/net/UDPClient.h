#pragma once
// A datagram socket connected to one peer: sends to it and receives its answers.

#include <cstdint>
#include <string>
#include <vector>

#include "net/UDPSocket.h"

namespace LinuxLib {

class UDPClient : public UDPSocket {
 public:
  UDPClient() = default;

  // Keeps the socket when it is already connected to exactly this address text and port.
  bool connect(const std::string& host, unsigned port);
  bool send(const std::vector<uint8_t>& bytes);
  bool connected() const { return m_socket >= 0; }

  // The peer's address and port.
  std::string address() const;
  uint16_t port() const;
};

}  // namespace LinuxLib
