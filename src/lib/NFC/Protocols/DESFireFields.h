#pragma once
// DESFire command fields: numbers travel least significant byte first, in widths of 1 to 4.

#include <cstdint>
#include <string>
#include <vector>

#include "NFC/Common/Bytes.h"

namespace NFC::desfire {

class Frame {
 public:
  Frame() = default;
  explicit Frame(uint8_t command) : m_bytes{command} {}

  Frame& byte(uint8_t value) {
    m_bytes.push_back(value);
    return *this;
  }
  Frame& le(uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Frame& bytes(const Bytes& value) {
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return *this;
  }
  Bytes take() { return std::move(m_bytes); }

 private:
  Bytes m_bytes;
};

inline uint32_t readLE(const Bytes& data, size_t at, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
  return value;
}

// A card key number as the card keeps it: the flags some commands carry above it dropped.
inline uint8_t keyNumber(uint8_t keyNo) {
  return keyNo & 0x0F;
}

// A key entry of a SAM: its number and the version of the key in it.
struct SamKey {
  uint8_t number = 0;
  uint8_t version = 0;
};

// The first `n` bytes, or all there are.
inline Bytes head(const Bytes& data, size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<long>(n < data.size() ? n : data.size()));
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes slice(const Bytes& data, size_t at, size_t length) {
  return Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
}

// Takes `n` bytes off the end of an answer's recorded frame sizes, last frame first (a MAC
// at the end of the gathered data may straddle frames).
inline void dropTail(std::vector<size_t>& sizes, size_t n) {
  for (auto it = sizes.rbegin(); it != sizes.rend() && n > 0; ++it) {
    const size_t taken = *it < n ? *it : n;
    *it -= taken;
    n -= taken;
  }
}

}  // namespace NFC::desfire
