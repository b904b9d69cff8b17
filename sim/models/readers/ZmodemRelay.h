#pragma once
// A terminal's ZMODEM receiver: a real `rz` on one end of a socket pair, the other end joined
// to the terminal's line, so the host's sender talks to rz as it would to the terminal. rz
// never sees the line itself: the relay carries the bytes both ways until rz ends.

#include <atomic>
#include <chrono>
#include <string>

#include "sim/models/common/Bytes.h"

namespace Sim {

class ZmodemRelay {
 public:
  // Receives into `directory`. `lineFd` is the terminal's end of the line; `alreadyRead` are
  // the sender's first bytes, taken off the line before the relay began. True when rz received
  // the batch whole; rz is stopped when `stop` is set or `bound` has passed. A non-zero
  // `bytesPerSecond` takes the host's bytes no faster than that, as a slow line would.
  static bool run(int lineFd, const Bytes& alreadyRead, const std::string& directory,
                  std::chrono::seconds bound, unsigned bytesPerSecond, const std::atomic<bool>& stop);
};

}  // namespace Sim
