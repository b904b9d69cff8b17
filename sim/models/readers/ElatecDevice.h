#pragma once
// An Elatec TWN reader on a pseudo terminal: a thread reads the host's bytes from the master
// side, cuts them into frames in the one framing this device speaks (anything else goes
// unanswered), lets the reader model answer and writes the framed answer back. Bytes sent at a
// line speed other than the reader's 115200 baud are noise to it, and a frame left half-sent
// for longer than a pause is dropped, as the reader's own receiver does.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/models/common/Faults.h"
#include "sim/models/readers/ElatecFraming.h"
#include "sim/models/readers/ElatecTwn.h"
#include "sim/models/readers/PtyPort.h"
#include "sim/models/readers/StalledFrames.h"

namespace Sim {

class ElatecDevice {
 public:
  static constexpr unsigned kLineSpeed = 115200;
  static constexpr std::chrono::milliseconds kFramePause{50};

  ElatecDevice(ElatecFraming::Kind framing, std::shared_ptr<ElatecTwn> reader);
  ~ElatecDevice();
  ElatecDevice(const ElatecDevice&) = delete;
  ElatecDevice& operator=(const ElatecDevice&) = delete;

  const std::string& devicePath() const { return m_port.devicePath(); }
  ElatecFraming::Kind framing() const { return m_framing.kind(); }
  unsigned lineSpeed() const { return m_port.lineSpeed(); }

  // Runs `action` on the reader (and the cards and SAMs behind it) between two exchanges.
  template <typename Action>
  auto locked(Action&& action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return action(*m_reader);
  }

  // Bytes that crossed the line so far, both directions, noise included.
  size_t lineBytes() const { return m_lineBytes; }

  // Spoils the next answer on the line: a Short fault cuts it to `keep` bytes of its wire
  // form, a BadCrc fault breaks its CRC (in the framings that carry one).
  void spoilNextAnswer(Fault fault);

  // The reader stalls as a process stopped by a signal: the host's frames meanwhile are answered
  // in order once it goes on, at resume() or, given `frames`, as soon as that many have come; it
  // stalls from the next frame, or given `begins`, from the first frame that it accepts.
  void stall(std::optional<size_t> frames = std::nullopt, StalledFrames::Begins begins = {}) {
    m_stall.stall(frames, std::move(begins));
  }
  void resume();

 private:
  void run();
  void answer(const Bytes& frame);

  PtyPort m_port;
  ElatecFraming m_framing;
  std::shared_ptr<ElatecTwn> m_reader;
  std::mutex m_mutex;
  std::optional<Fault> m_spoil;
  StalledFrames m_stall;
  std::atomic<size_t> m_lineBytes{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace Sim
