#include "src/app/TCPServiceHost.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/Clock.h"
#include "core/Log.h"

namespace IPC::TCP {

using LinuxLib::Clock;
using LinuxLib::Log;

HostConnection::HostConnection() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

HostConnection::~HostConnection() {
  close();
  ::close(m_wake);
}

void HostConnection::attach(LinuxLib::TCPClient client) {
  close();
  m_client = std::move(client);
  try {
    m_client.setWriteTimeout(WriteTimeoutMs);
    // The answers a host has not taken yet are bounded: a host that stops reading fills the
    // buffer after a few hundred frames and is dropped, instead of megabytes later.
    if (::setsockopt(m_client.getNative(), SOL_SOCKET, SO_SNDBUF, &SendBufferBytes, sizeof SendBufferBytes) !=
        0)
      throw std::system_error(errno, std::generic_category(), "SO_SNDBUF");
  } catch (const std::exception& e) {
    // Without these bounds a host that stops reading would hold the service.
    Log::error("[TCP] Write bounds not set: %s. Connection closed.", e.what());
    m_client.close();
    return;
  }
  std::lock_guard lock(m_postLock);
  m_open = true;
}

void HostConnection::close() {
  m_client.close();
  std::lock_guard lock(m_postLock);
  m_open = false;
  m_posted.clear();
}

bool HostConnection::waitForHost(int ms) {
  const double deadline = Clock::monotonicMillis() + ms;
  for (;;) {
    sendPosted();
    if (!connected()) return false;
    const double left = std::max(0.0, std::ceil(deadline - Clock::monotonicMillis()));
    pollfd fds[2] = {{m_client.getNative(), POLLIN, 0}, {m_wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // the read that follows meets whatever failed
    }
    if (fds[0].revents != 0) return true;
    if (ready == 0) return false;
    uint64_t count = 0;
    if (::read(m_wake, &count, sizeof count) < 0) {
      // Nothing to take: another wake-up took it first.
    }
  }
}

void HostConnection::sendFrame(const Bytes& frame) {
  sendPosted();
  write(frame);
}

void HostConnection::post(Bytes frame) {
  bool full = false;
  {
    std::lock_guard lock(m_postLock);
    if (!m_open) return;
    full = m_posted.size() >= MaxPosted;
    if (!full) m_posted.push_back(std::move(frame));
  }
  if (full) {
    Log::warning("[TCP] %zu frames wait for the host already: frame 0x%02x dropped.", MaxPosted,
                 frame.size() > 1 ? unsigned(frame[1]) : 0u);
    return;
  }
  const uint64_t one = 1;
  if (::write(m_wake, &one, sizeof one) < 0) {
    // Only a full counter refuses, and then the service's thread is woken already.
  }
}

void HostConnection::sendPosted() {
  for (;;) {
    Bytes frame;
    {
      std::lock_guard lock(m_postLock);
      if (m_posted.empty()) return;
      frame = std::move(m_posted.front());
      m_posted.pop_front();
    }
    write(frame);
  }
}

void HostConnection::write(const Bytes& frame) {
  if (!connected()) return;
  const int sent = m_client.write(frame);
  if (sent == static_cast<int>(frame.size())) return;
  if (sent >= 0)
    Log::warning("[TCP] The host took no data for %d ms: closing its connection.", WriteTimeoutMs);
  close();
}

}  // namespace IPC::TCP
