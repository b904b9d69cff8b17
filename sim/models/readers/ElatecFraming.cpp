#include "sim/models/readers/ElatecFraming.h"

#include <stdexcept>

namespace Sim {

std::optional<ElatecFraming::Kind> ElatecFraming::kindOf(int number) {
  switch (number) {
    case Ascii:
    case Binary:
    case AsciiCrc:
    case BinaryCrc:
      return static_cast<Kind>(number);
    default:
      return std::nullopt;
  }
}

uint16_t ElatecFraming::crc(const Bytes& data) {
  // Byte-wise form of the reflected CCITT polynomial (no bit loop), start 0xFFFF.
  uint16_t value = 0xFFFF;
  for (uint8_t byte : data) {
    uint8_t x = static_cast<uint8_t>(byte ^ (value & 0xFF));
    x = static_cast<uint8_t>(x ^ (x << 4));
    value = static_cast<uint16_t>((value >> 8) ^ (x << 8) ^ (x << 3) ^ (x >> 4));
  }
  return value;
}

std::optional<Bytes> ElatecFraming::feed(uint8_t byte) {
  if (binary()) {
    m_buffer.push_back(byte);
    if (m_buffer.size() < 2) return std::nullopt;
    const size_t length = readLE(m_buffer, 0, 2);
    if (m_buffer.size() < 2 + length) return std::nullopt;
    Bytes body(m_buffer.begin() + 2, m_buffer.end());
    m_buffer.clear();
    return complete(body);
  }
  if (byte != '\r' && byte != '\n') {
    m_buffer.push_back(byte);
    return std::nullopt;
  }
  if (m_buffer.empty()) return std::nullopt;  // the second half of a CR LF pair
  const std::string text(m_buffer.begin(), m_buffer.end());
  m_buffer.clear();
  try {
    return complete(fromHex(text));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<Bytes> ElatecFraming::complete(const Bytes& frame) const {
  const size_t trailer = withCrc() ? 2 : 0;
  if (frame.size() < 2 + trailer) return std::nullopt;
  Bytes body(frame.begin(), frame.end() - trailer);
  if (withCrc() && readLE(frame, frame.size() - 2, 2) != crc(body)) return std::nullopt;
  return body;
}

Bytes ElatecFraming::frame(const Bytes& answer, bool breakCrc) const {
  Bytes body = answer;
  if (withCrc()) {
    appendLE(body, crc(answer), 2);
    if (breakCrc) body.back() ^= 0x5A;
  }
  if (!binary()) {
    const std::string text = toHex(body) + "\r\n";
    return Bytes(text.begin(), text.end());
  }
  Bytes wire;
  appendLE(wire, static_cast<uint32_t>(body.size()), 2);
  return concat(wire, body);
}

}  // namespace Sim
