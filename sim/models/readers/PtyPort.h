#pragma once
// The device end of a pseudo terminal: a model holds the master side, the host opens the slave
// as it would a serial device. The model keeps a slave descriptor open itself, so the master
// never sees a hang-up when the host closes and reopens its side.

#include <chrono>
#include <string>

#include "sim/models/common/Bytes.h"

namespace Sim {

class PtyPort {
 public:
  // Throws std::runtime_error when no pseudo terminal can be had.
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // The slave's path, the host's serial device.
  const std::string& devicePath() const { return m_path; }

  // The line speed the host set on its side, in baud.
  unsigned lineSpeed() const;

  // Waits up to `timeout` for bytes from the host (or until wake() is called); what arrived.
  Bytes read(std::chrono::milliseconds timeout);
  void write(const Bytes& bytes);
  // Bytes written that reached the host's side and are not read yet.
  size_t unreadByHost() const;
  // Ends a read() in progress at once, from any thread.
  void wake();
  // The master side, for a relay that carries the line's bytes itself.
  int descriptor() const { return m_master; }

 private:
  int m_master = -1;
  int m_slave = -1;
  int m_wake[2] = {-1, -1};
  std::string m_path;
};

}  // namespace Sim
