#pragma once
// The fuzzer's bytes as a stream the targets draw from: single values for choices and
// parameters, and length-prefixed chunks for whole answers. Reading past the end yields
// zeros and empty chunks, so every input is a complete run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool empty() const { return m_position >= m_size; }
  size_t left() const { return empty() ? 0 : m_size - m_position; }

  uint8_t byte() { return empty() ? 0 : m_data[m_position++]; }
  bool flag() { return byte() & 1; }
  // Little-endian. Each part is drawn in its own statement, so the order is the same for
  // every compiler (the operands of one expression are not sequenced).
  uint16_t u16() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | static_cast<uint32_t>(u16()) << 16;
  }

  // `count` bytes, fewer at the end of the input.
  Bytes bytes(size_t count) {
    count = std::min(count, left());
    Bytes out(m_data + m_position, m_data + m_position + count);
    m_position += count;
    return out;
  }
  // A chunk: one length byte, then that many bytes.
  Bytes chunk() { return bytes(byte()); }
  std::string text() {
    const Bytes b = chunk();
    return std::string(b.begin(), b.end());
  }
  Bytes rest() { return bytes(left()); }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

// Silences the log: a target's error lines would cost a syslog call each.
void quietLog();

}  // namespace Fuzz
