#pragma once
// A listening TCP socket that hands out one TCPClient per accepted connection, which owns
// it from then on. The server itself is a copyable handle, closed only by close() or a
// failing accept().

#include <cstdint>
#include <string>

#include "net/TCPClient.h"

namespace LinuxLib {

class TCPServer {
 public:
  inline static const std::string ANY_ADDRESS{"0.0.0.0"};

  // Binds with address reuse and a backlog of 1; throws std::runtime_error with the
  // system's text. A socket that was already listening is closed first.
  void listen(unsigned short port, const std::string& address);
  // Negative waits without limit, 0 only polls.
  void setTimeout(int ms) { m_timeout = ms; }
  // A connected client, or an unconnected one when none came within the time-out.
  // Failures that concern one connection or a passing shortage (a connection aborted
  // before it was taken, no descriptors or memory left for a moment, an interrupted wait)
  // keep the socket listening and are retried until the time-out passes. Anything else
  // closes the listening socket and throws std::runtime_error with the system's text.
  TCPClient accept();
  void close();
  bool listening() const { return m_socket >= 0; }

  // The local address and port of the listening socket.
  std::string address() const;
  uint16_t port() const;

 private:
  [[noreturn]] void fail(int error);

  int m_socket = -1;
  int m_timeout = -1;
};

}  // namespace LinuxLib
