#pragma once
// Small pieces shared by the TCP and UDP classes: name lookup, waiting on a descriptor
// with a time-out, and the text form of socket addresses and system errors.

#include <netdb.h>

#include <cstdint>
#include <string>

namespace LinuxLib::SocketSupport {

// Owns one getaddrinfo result, so every path releases it.
class AddressLookup {
 public:
  AddressLookup(const std::string& host, unsigned port, int family, int socketType, int flags = 0);
  ~AddressLookup();
  AddressLookup(const AddressLookup&) = delete;
  AddressLookup& operator=(const AddressLookup&) = delete;

  bool ok() const { return m_status == 0; }
  // The resolver's code (an EAI_ value) and its text.
  int status() const { return m_status; }
  std::string statusText() const;
  const addrinfo& first() const { return *m_result; }

 private:
  addrinfo* m_result = nullptr;
  int m_status;
};

// A point in time on the monotonic clock; a negative time-out never expires.
class Deadline {
 public:
  explicit Deadline(int timeoutMs);
  // Milliseconds left, rounded up (0 once passed); -1 for a deadline that never expires.
  int remaining() const;

 private:
  double m_start;
  int m_timeout;
};

// Waits until the descriptor reports one of the poll events or the deadline passes.
// Interrupted waits resume with the time left. 1 when ready, 0 on time-out, -1 on
// failure with errno set.
int waitFor(int socket, short events, const Deadline& deadline);

// Dotted (or IPv6) text and port of a socket address; "" and 0 for other families.
std::string addressText(const sockaddr* address);
uint16_t portOf(const sockaddr* address);

struct Endpoint {
  std::string address;
  uint16_t port = 0;
};
Endpoint peerOf(int socket);
Endpoint localOf(int socket);

// The system's text for an error number.
std::string systemText(int error);

}  // namespace LinuxLib::SocketSupport
