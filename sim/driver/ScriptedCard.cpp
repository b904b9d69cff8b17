#include "sim/driver/ScriptedCard.h"

namespace Sim {

uint16_t ScriptedCard::crcA(const Bytes& data) {
  // ISO/IEC 14443-3 annex B, written here apart from the product's own CRC.
  uint16_t crc = 0x6363;
  for (uint8_t b : data) {
    uint8_t t = b ^ static_cast<uint8_t>(crc & 0xFF);
    t = static_cast<uint8_t>(t ^ (t << 4));
    crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
  }
  return crc;
}

void ScriptedCard::answerWithCrc(const Bytes& data) {
  Bytes frame = data;
  const uint16_t crc = crcA(data);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  answer(frame);
}

std::optional<Bytes> ScriptedCard::respond(const Bytes&) {
  if (m_script.empty()) return std::nullopt;
  // Swapped out, not moved: GCC 12 takes a moved-from optional vector for uninitialised.
  std::optional<Bytes> next;
  next.swap(m_script.front());
  m_script.pop_front();
  return next;
}

}  // namespace Sim
