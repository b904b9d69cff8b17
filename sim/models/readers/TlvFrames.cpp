#include "sim/models/readers/TlvFrames.h"

namespace Sim {

std::optional<TlvItems> TlvItems::parse(const Bytes& payload) {
  std::vector<TlvItem> items;
  size_t pos = 0;
  while (pos < payload.size()) {
    if (pos + 3 > payload.size()) return std::nullopt;
    const size_t length = size_t(payload[pos + 1]) << 8 | payload[pos + 2];
    if (pos + 3 + length > payload.size()) return std::nullopt;
    items.push_back({payload[pos], slice(payload, pos + 3, length)});
    pos += 3 + length;
  }
  return TlvItems(std::move(items));
}

TlvItems& TlvItems::add(uint8_t tag, const Bytes& value) {
  m_items.push_back({tag, value});
  return *this;
}

TlvItems& TlvItems::addNumber(uint8_t tag, uint32_t value, size_t width) {
  Bytes bytes;
  for (size_t i = width; i-- > 0;) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return add(tag, bytes);
}

TlvItems& TlvItems::addText(uint8_t tag, const std::string& text) {
  return add(tag, Bytes(text.begin(), text.end()));
}

const Bytes* TlvItems::find(uint8_t tag) const {
  for (const TlvItem& item : m_items)
    if (item.tag == tag) return &item.value;
  return nullptr;
}

uint32_t TlvItems::number(uint8_t tag, uint32_t fallback) const {
  const Bytes* value = find(tag);
  if (!value) return fallback;
  uint32_t number = 0;
  for (uint8_t byte : *value) number = number << 8 | byte;
  return number;
}

std::string TlvItems::text(uint8_t tag) const {
  const Bytes* value = find(tag);
  return value ? std::string(value->begin(), value->end()) : std::string();
}

Bytes TlvItems::payload() const {
  Bytes out;
  for (const TlvItem& item : m_items) {
    out.push_back(item.tag);
    out.push_back(static_cast<uint8_t>(item.value.size() >> 8));
    out.push_back(static_cast<uint8_t>(item.value.size()));
    out.insert(out.end(), item.value.begin(), item.value.end());
  }
  return out;
}

uint16_t crcCcittFalse(const Bytes& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : bytes) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

Bytes tlvFrame(const Bytes& payload) {
  Bytes frame = {0x1A, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint16_t crc = crcCcittFalse(frame);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

std::optional<Bytes> TlvFrameReader::feed(uint8_t byte) {
  if (m_frame.empty()) {
    if (byte == 0x1A)
      m_frame.push_back(byte);
    else
      m_noise.push_back(byte);
    return std::nullopt;
  }
  m_frame.push_back(byte);
  if (m_frame.size() < 3) return std::nullopt;
  const size_t length = size_t(m_frame[1]) << 8 | m_frame[2];
  if (m_frame.size() < length + 5) return std::nullopt;
  Bytes frame = std::move(m_frame);
  m_frame.clear();
  const uint16_t crc = crcCcittFalse(slice(frame, 0, length + 3));
  if (frame[length + 3] != (crc >> 8) || frame[length + 4] != (crc & 0xFF)) {
    ++m_badFrames;
    return std::nullopt;
  }
  m_noise.clear();
  return slice(frame, 3, length);
}

}  // namespace Sim
