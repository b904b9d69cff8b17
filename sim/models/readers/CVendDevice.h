#pragma once
// A FEIG cVEND terminal on a loopback TCP port: one connection at a time, one reply frame per
// request frame. The firmware command makes it take a ZMODEM download on the same connection.
// It can also accept connections and never answer, drop each at once, or answer a request
// with endless noise: a start byte and the longest length, then a byte now and then.

#include <chrono>
#include <thread>

#include "sim/models/readers/RemoteDevice.h"
#include "sim/models/readers/TlvFrames.h"

namespace Sim {

class CVendDevice : public RemoteDevice {
 public:
  enum class Mode { Answer, Silent, Drop, Noise };

  // How fast and how long the noise goes on (the host closing the connection ends it sooner).
  static constexpr std::chrono::milliseconds kNoisePause{20};
  static constexpr std::chrono::seconds kNoiseLimit{10};

  // Listens on 127.0.0.1 at `port` (0: a free one).
  explicit CVendDevice(std::shared_ptr<RemoteTerminal> terminal, uint16_t port = 0);
  ~CVendDevice();
  CVendDevice(const CVendDevice&) = delete;
  CVendDevice& operator=(const CVendDevice&) = delete;

  uint16_t port() const { return m_port; }
  void setMode(Mode mode) { m_mode = mode; }
  int connections() const { return m_connections; }

 private:
  void run();
  void serve(int connection);
  bool send(int connection, const Bytes& bytes);
  void babble(int connection);

  int m_listener = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::atomic<Mode> m_mode{Mode::Answer};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

}  // namespace Sim
