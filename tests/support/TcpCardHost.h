#pragma once
// A host of the TCP card protocol, for the tests of the service: frames built with their
// checksums as the protocol defines them (never with the product's own encoder), a frame read
// whole, and a connection that takes little, so that answers the host does not read soon
// fill the buffers on both sides.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/TCPClient.h"
#include "tests/support/TestSupport.h"

namespace TcpCardTest {

using Bytes = std::vector<uint8_t>;

// The byte sum of the frame so far, completed to a multiple of 256 in the low byte; the high
// byte 0xFF unless the sum is 0.
inline Bytes withChecksum(Bytes frame) {
  unsigned sum = 0;
  for (uint8_t b : frame) sum += b;
  sum &= 0xFF;
  frame.push_back(sum ? 0xFF : 0x00);
  frame.push_back(uint8_t((0x100 - sum) & 0xFF));
  return frame;
}

// A command from the host.
inline Bytes command(uint8_t opcode, const Bytes& data = {}) {
  Bytes frame{uint8_t(3 + data.size()), opcode, 0x00};
  frame.insert(frame.end(), data.begin(), data.end());
  return withChecksum(frame);
}

// One whole frame with its checksum, as hex; "" when none came, "short" when it broke off.
inline std::string readFrame(LinuxLib::TCPClient& client) {
  const int length = client.read();
  if (length < 0) return "";
  Bytes rest;
  if (client.read(rest, unsigned(length) + 1) != length + 1) return "short";
  Bytes all{uint8_t(length)};
  all.insert(all.end(), rest.begin(), rest.end());
  return TestSupport::toHex(all);
}

// A connection with a small receive buffer and small segments (which keep the service's send
// buffer small as well).
inline LinuxLib::TCPClient connectTakingLittle(uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096, segment = 536;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return LinuxLib::TCPClient(socket);
}

}  // namespace TcpCardTest
