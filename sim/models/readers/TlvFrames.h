#pragma once
// The remote terminals' wire format as the terminal sees it: frames of 0x1A, a big-endian
// length, a payload of tag-length-value items and a CRC-16/CCITT-FALSE, high byte first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/common/Bytes.h"

namespace Sim {

struct TlvItem {
  uint8_t tag = 0;
  Bytes value;
};

class TlvItems {
 public:
  TlvItems() = default;
  explicit TlvItems(std::vector<TlvItem> items) : m_items(std::move(items)) {}
  // Nothing when an item runs past the end.
  static std::optional<TlvItems> parse(const Bytes& payload);

  TlvItems& add(uint8_t tag, const Bytes& value);
  // Big-endian in `width` bytes.
  TlvItems& addNumber(uint8_t tag, uint32_t value, size_t width);
  TlvItems& addText(uint8_t tag, const std::string& text);

  const Bytes* find(uint8_t tag) const;
  // Big-endian; `fallback` when the item is missing.
  uint32_t number(uint8_t tag, uint32_t fallback = 0) const;
  std::string text(uint8_t tag) const;
  const std::vector<TlvItem>& items() const { return m_items; }
  Bytes payload() const;

 private:
  std::vector<TlvItem> m_items;
};

// CRC-16/CCITT-FALSE, bit by bit.
uint16_t crcCcittFalse(const Bytes& bytes);
Bytes tlvFrame(const Bytes& payload);

// Cuts frames out of the bytes of a line. Bytes outside frames are noise, kept for a look by
// the device (a ZMODEM sender starts with such bytes); a frame with a bad CRC is dropped.
class TlvFrameReader {
 public:
  // A payload when `byte` completed a frame with a good CRC.
  std::optional<Bytes> feed(uint8_t byte);
  bool midFrame() const { return !m_frame.empty(); }
  void dropPartial() { m_frame.clear(); }
  // Noise since the last frame.
  const Bytes& noise() const { return m_noise; }
  void clearNoise() { m_noise.clear(); }
  // Frames dropped for their CRC.
  int badFrames() const { return m_badFrames; }

 private:
  Bytes m_frame;
  Bytes m_noise;
  int m_badFrames = 0;
};

}  // namespace Sim
