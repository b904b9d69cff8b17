#include "sim/models/common/Random.h"

namespace Sim {

Bytes Random::bytes(size_t count) {
  Bytes out;
  out.reserve(count);
  while (out.size() < count && !m_queued.empty()) {
    out.push_back(m_queued.front());
    m_queued.pop_front();
  }
  while (out.size() < count) out.push_back(uint8_t(m_engine() >> 56));
  return out;
}

}  // namespace Sim
