#pragma once
// What the UDP client and server share: one datagram descriptor, closed by the
// destructor, and the text of the last failure as "(number) text". Nothing throws.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace LinuxLib {

class UDPSocket {
 public:
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Waits up to ms for a datagram; false on time-out or failure.
  bool available(int ms);
  // One datagram of at most maxLength bytes (a longer one is cut) with its sender.
  bool receive(std::vector<uint8_t>& bytes, std::string& address, uint16_t& port, unsigned maxLength);
  void close();
  const std::string& error() const { return m_error; }

 protected:
  UDPSocket() = default;
  ~UDPSocket();

  enum class Role { Listen, Connect };
  // Closes any earlier socket, then creates one for the first address the host resolves
  // to and binds it there (with address reuse) or connects it there. On failure keeps
  // the error, stays closed and gives false.
  bool open(const std::string& host, unsigned port, Role role);
  bool sendTo(const std::vector<uint8_t>& bytes, const sockaddr* to, socklen_t toLength);
  // Keep the error and give false.
  bool fail(int error);
  bool failLookup(int status, const std::string& text);

  int m_socket = -1;

 private:
  std::string m_error;
};

}  // namespace LinuxLib
