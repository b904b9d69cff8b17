#include "sim/models/readers/StalledFrames.h"

#include <utility>

namespace Sim {

void StalledFrames::stall(std::optional<size_t> frames, Begins begins) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = !frames || *frames > 0;
  m_frames = frames;
  m_begins = std::move(begins);
}

void StalledFrames::resume() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stalled = false;
  m_begins = nullptr;
}

std::vector<Bytes> StalledFrames::take(Bytes frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stalled && m_begins) {
    if (!m_begins(frame)) return {std::move(frame)};
    m_begins = nullptr;
  }
  m_held.push_back(std::move(frame));
  if (m_stalled && m_frames && m_held.size() >= *m_frames) m_stalled = false;
  if (m_stalled) return {};
  return std::exchange(m_held, {});
}

std::vector<Bytes> StalledFrames::released() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stalled) return {};
  return std::exchange(m_held, {});
}

}  // namespace Sim
