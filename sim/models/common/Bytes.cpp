#include "sim/models/common/Bytes.h"

#include <stdexcept>

namespace Sim {

std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  char* digit = text.data();
  for (uint8_t b : bytes) {
    *digit++ = digits[b >> 4];
    *digit++ = digits[b & 15];
  }
  return text;
}

Bytes fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex text of odd length: '" + hex + "'");
  auto nibble = [&](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex text: '" + hex + "'");
  };
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return bytes;
}

uint32_t readLE(const Bytes& bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t(bytes.at(offset + i)) << (8 * i);
  return value;
}

void appendLE(Bytes& bytes, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes joined(a);
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  if (offset > bytes.size()) return {};
  size_t end = offset + std::min(length, bytes.size() - offset);
  return Bytes(bytes.begin() + offset, bytes.begin() + end);
}

Bytes xorBytes(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] ^= b[i];
  return out;
}

Bytes rotateLeft(const Bytes& bytes, size_t count) {
  if (bytes.empty()) return bytes;
  count %= bytes.size();
  Bytes rotated(bytes.begin() + count, bytes.end());
  rotated.insert(rotated.end(), bytes.begin(), bytes.begin() + count);
  return rotated;
}

Bytes rotateRight(const Bytes& bytes, size_t count) {
  if (bytes.empty()) return bytes;
  return rotateLeft(bytes, bytes.size() - count % bytes.size());
}

}  // namespace Sim
