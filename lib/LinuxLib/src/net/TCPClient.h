#pragma once
// One TCP stream socket, owned: close(), a read or write that finds the peer gone, or the
// end of the object closes it. It moves but is not copied, so one object closes each
// descriptor exactly once. Connecting throws std::runtime_error with the system's text;
// reads and writes report by their results. No send ever raises SIGPIPE.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace LinuxLib {

class TCPClient {
 public:
  TCPClient() = default;
  // Adopts a connected descriptor as it is; the stored settings are not applied to it.
  explicit TCPClient(int socket) : m_socket(socket) {}
  ~TCPClient() { close(); }
  // The moved-from client is left unconnected; a connection the target held is closed.
  TCPClient(TCPClient&& other) noexcept;
  TCPClient& operator=(TCPClient&& other) noexcept;
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  // Keeps an existing connection to the same peer address text and port; otherwise
  // replaces it. Throws "Connect timeout" when the connect time-out passes.
  void connect(const std::string& host, unsigned port);
  bool connected() const { return m_socket != -1; }
  void close();

  // The peer's address and port while connected.
  std::string address() const;
  uint16_t port() const;

  // 0 (the default) connects without a limit of our own.
  void setConnectTimeout(int ms) { m_connectTimeout = ms; }
  // These apply at once while connected, else at the next connect. A connected socket
  // that refuses a value throws, and the previous value stays.
  void setReadTimeout(int ms);
  void setWriteTimeout(int ms);
  void setKeepAlive(bool on);
  void setKeepAliveTime(int seconds);
  void setKeepAliveInterval(int seconds);
  void setKeepAliveProbes(int count);

  // Waits up to ms for data or the peer's close. Throws when the wait itself fails.
  bool available(int ms);

  // One byte, or -1 on a time-out (still connected), a peer close or a failure (closed).
  int read();
  // Receives until n bytes have arrived or the read time-out passes; appends and counts
  // what arrived. -1 (nothing appended, socket closed) when the peer closes or it fails.
  int read(std::vector<uint8_t>& bytes, unsigned n);
  int read(uint8_t* buffer, size_t length);
  // As read(bytes, n), with `ms` for the whole read instead of the read time-out for each
  // wait: a peer that sends its bytes one at a time cannot stretch it.
  int readWithin(std::vector<uint8_t>& bytes, unsigned n, int ms);

  // The count sent: short on a write time-out, -1 when not connected or failed (closed).
  int write(uint8_t byte);
  int write(const std::vector<uint8_t>& bytes);
  int write(const uint8_t* data, size_t length);
  int print(const std::string& text);
  int println(const std::string& text);
  // At most 255 formatted characters are sent.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Reads up to a line feed, dropping carriage returns; false on a time-out, a peer close
  // or a failure (what arrived stays in line).
  bool getline(std::string& line);

  int& getNative() { return m_socket; }

 private:
  void setIntOption(int level, int name, int value);
  void setTimeoutOption(int name, int ms);
  void applySettings();
  void connectSocket(const sockaddr* address, socklen_t length);
  template <typename T, typename Apply>
  void update(T& stored, T value, Apply apply);
  // Closes the socket and gives -1, for reads and writes that find it gone.
  int lost();

  int m_socket = -1;
  int m_connectTimeout = 0;
  int m_readTimeout = 0;
  int m_writeTimeout = 0;
  bool m_keepAlive = false;
  int m_keepAliveTime = 7200;
  int m_keepAliveInterval = 75;
  int m_keepAliveProbes = 9;
};

}  // namespace LinuxLib
