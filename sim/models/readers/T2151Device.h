#pragma once
// A Yarus T2151 terminal on a pseudo terminal. It hears the host only at its own line speed
// (bytes at another speed are noise to it), takes up a new speed once it has answered the
// setConfig that asked for it, and takes a ZMODEM download whenever a sender starts one.

#include <optional>
#include <thread>

#include "sim/models/readers/PtyPort.h"
#include "sim/models/readers/RemoteDevice.h"
#include "sim/models/readers/StalledFrames.h"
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

  // The terminal stalls as a process stopped by a signal: the host's frames meanwhile are
  // answered in order once it goes on, at resume() or, given `frames`, as soon as that many
  // have come; it stalls from the next frame, or given `begins`, from the first it accepts.
  void stall(std::optional<size_t> frames = std::nullopt, StalledFrames::Begins begins = {}) {
    m_stall.stall(frames, std::move(begins));
  }
  void resume();

 private:
  void run();
  bool heard();
  void answer(const Bytes& payload);
  // True when the noise so far is a ZMODEM sender's first header.
  bool senderStarted() const;

  PtyPort m_port;
  TlvFrameReader m_frames;
  StalledFrames m_stall;
  std::atomic<int> m_badFrames{0};
  std::thread m_thread;
};

}  // namespace Sim
