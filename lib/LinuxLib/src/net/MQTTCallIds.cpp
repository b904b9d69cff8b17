#include "net/MQTTCallIds.h"

#include <chrono>

#include "core/Random.h"

namespace MQTT {

namespace {

uint32_t randomStart() {
  uint32_t value = 0;
  if (LinuxLib::Random::fill(reinterpret_cast<uint8_t*>(&value), sizeof value)) return value;
  // Without the random source the clock still keeps two clients started apart from counting
  // in step.
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

CallIds::CallIds() : CallIds(randomStart()) {}

std::string CallIds::next() {
  uint32_t current = m_next.load();
  while (!m_next.compare_exchange_weak(current, (current + 1) % Count)) {
  }
  return std::to_string(First + current);
}

}  // namespace MQTT
