#pragma once
// A Yarus T2151 terminal on a pseudo terminal. It hears the host only at its own line speed
// (bytes at another speed are noise to it), takes up a new speed once it has answered the
// setConfig that asked for it, and takes a ZMODEM download whenever a sender starts one.

#include <thread>

#include "sim/models/readers/PtyPort.h"
#include "sim/models/readers/RemoteDevice.h"
#include "sim/models/readers/TlvFrames.h"

namespace Sim {

class T2151Device : public RemoteDevice {
 public:
  static constexpr std::chrono::milliseconds kFramePause{50};

  T2151Device(std::shared_ptr<RemoteTerminal> terminal, unsigned lineSpeed);
  ~T2151Device();
  T2151Device(const T2151Device&) = delete;
  T2151Device& operator=(const T2151Device&) = delete;

  const std::string& devicePath() const { return m_port.devicePath(); }
  // The speed the terminal runs at now.
  unsigned lineSpeed() {
    return locked([](RemoteTerminal& t) { return t.speed(); });
  }
  // Frames dropped for a bad CRC.
  int badFrames() const { return m_badFrames; }

 private:
  void run();
  bool heard();
  void answer(const Bytes& payload);
  // True when the noise so far is a ZMODEM sender's first header.
  bool senderStarted() const;

  PtyPort m_port;
  TlvFrameReader m_frames;
  std::atomic<int> m_badFrames{0};
  std::thread m_thread;
};

}  // namespace Sim
