#pragma once
// The connection to the one host the TCP service serves.
//
// Only the service's thread reads and writes the socket. Other threads (the card manager's,
// reporting a card it read) hand their frames in with post(), which takes a lock that is
// never held across socket I/O and wakes the service's thread to write them. A write that
// the host does not take within WriteTimeoutMs means the host stopped reading: its
// connection is closed, so a host that sends without reading never holds the service.

#include <cstddef>
#include <deque>
#include <mutex>

#include "net/TCPClient.h"
#include "src/app/TCPProtocol.h"

namespace IPC::TCP {

class HostConnection : public FrameSink {
 public:
  static constexpr int WriteTimeoutMs = 1000;
  // The socket's send buffer (the kernel doubles it): room for the answers to a few hundred
  // commands.
  static constexpr int SendBufferBytes = 16384;
  // Frames waiting for the service's thread; a report beyond these is dropped.
  static constexpr size_t MaxPosted = 32;

  HostConnection();
  ~HostConnection() override;
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // ---- The service's thread ----

  // Serves `client` from now on; a connection still open is closed first.
  void attach(LinuxLib::TCPClient client);
  void close();
  bool connected() const { return m_client.connected(); }
  LinuxLib::TCPClient& client() { return m_client; }

  // Waits up to `ms` for the host to send something (or to leave), writing posted frames as
  // they come. True when a read will not wait.
  bool waitForHost(int ms);
  // Writes the frames posted so far, then `frame`.
  void sendFrame(const Bytes& frame) override;

  // ---- Any thread ----

  // Queues `frame` for the service's thread; dropped when no host is connected.
  void post(Bytes frame);
  // A sink that posts, for frames sent from other threads.
  FrameSink& poster() { return m_poster; }

 private:
  class Poster : public FrameSink {
   public:
    explicit Poster(HostConnection& host) : m_host(host) {}
    void sendFrame(const Bytes& frame) override { m_host.post(frame); }

   private:
    HostConnection& m_host;
  };

  void sendPosted();
  // Writes one whole frame; closes the connection when the host is gone or does not read.
  void write(const Bytes& frame);

  int m_wake = -1;        // an eventfd that post() signals
  std::mutex m_postLock;  // guards m_posted and m_open only
  std::deque<Bytes> m_posted;
  bool m_open = false;
  LinuxLib::TCPClient m_client;
  Poster m_poster{*this};
};

}  // namespace IPC::TCP
