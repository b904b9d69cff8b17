#pragma once
// A device stalled as a process stopped by a signal: the frames the host sends meanwhile are
// kept, and answered in order once the stall ends, at resume() or as soon as a given number of
// them has come (a stall the host's next command ends, however long the host took to send it).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/models/common/Bytes.h"

namespace Sim {

class StalledFrames {
 public:
  // Which frame a stall begins with.
  using Begins = std::function<bool(const Bytes& frame)>;

  // Until resume(), or given `frames`, until that many frames have come. The stall begins with
  // the next frame, or given `begins`, with the first frame it accepts (those before it are
  // answered).
  void stall(std::optional<size_t> frames = std::nullopt, Begins begins = {});
  void resume();

  // The frames to answer now: `frame` and those kept before it once the device is not stalled
  // (or its stall ended with this frame); none while it is.
  std::vector<Bytes> take(Bytes frame);
  // The frames kept through a stall that resume() ended; none while stalled.
  std::vector<Bytes> released();

 private:
  std::mutex m_mutex;
  bool m_stalled = false;
  std::optional<size_t> m_frames;
  Begins m_begins;
  std::vector<Bytes> m_held;
};

}  // namespace Sim
