#include "net/TCPServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "core/Log.h"
#include "core/Thread.h"
#include "net/SocketSupport.h"

namespace LinuxLib {

using namespace SocketSupport;

namespace {

// Pause before retrying when the process ran out of descriptors or memory: the pending
// connection stays queued, so retrying at once would only spin.
constexpr int kShortageBackoffMs = 100;

bool isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Errors that say the listening socket itself is unusable; everything else concerns one
// pending connection or a passing condition.
bool isListenerBroken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EFAULT;
}

}  // namespace

void TCPServer::fail(int error) {
  close();
  throw std::runtime_error(systemText(error));
}

void TCPServer::listen(unsigned short port, const std::string& address) {
  close();
  AddressLookup lookup(address, port, AF_UNSPEC, SOCK_STREAM, AI_PASSIVE);
  if (!lookup.ok())
    throw std::runtime_error("Cannot resolve address " + address + ": " + lookup.statusText());
  const addrinfo& local = lookup.first();
  // Non-blocking, so an accept after a ready poll never hangs when that connection has
  // gone again in between.
  m_socket = ::socket(local.ai_family, local.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, local.ai_protocol);
  if (m_socket < 0) fail(errno);
  int reuse = 1;
  if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(m_socket, local.ai_addr, local.ai_addrlen) != 0 || ::listen(m_socket, 1) != 0) {
    fail(errno);
  }
}

TCPClient TCPServer::accept() {
  if (!listening()) fail(EBADF);
  Deadline deadline(m_timeout);
  bool warned = false;
  for (;;) {
    int ready = waitFor(m_socket, POLLIN, deadline);
    if (ready < 0) fail(errno);
    if (ready == 0) return TCPClient();
    int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return TCPClient(client);
    int error = errno;
    if (isListenerBroken(error)) fail(error);
    bool passing = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    if (!passing && !warned) {
      Log::warning("[TCPServer] accept failed, still listening: %s", systemText(error).c_str());
      warned = true;
    }
    if (deadline.remaining() == 0) return TCPClient();
    if (isShortage(error)) {
      int left = deadline.remaining();
      Thread::sleep(left < 0 ? kShortageBackoffMs : std::min(left, kShortageBackoffMs));
    }
  }
}

void TCPServer::close() {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
}

std::string TCPServer::address() const {
  return localOf(m_socket).address;
}

uint16_t TCPServer::port() const {
  return localOf(m_socket).port;
}

}  // namespace LinuxLib
