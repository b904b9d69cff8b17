#include "Korvel/Codecs/CardUtils.h"

#include <algorithm>
#include <string>

#include "core/String.h"

namespace RFID {

std::string overrunText(std::size_t width, std::size_t remaining) {
  return LinuxLib::String::format("A %zu-byte field does not fit in the %zu bytes left of its buffer", width,
                                  remaining);
}

void pushByte(ByteWriter& it, uint8_t value) {
  *it.advance(1) = value;
}

void pushVector(ByteWriter& it, const CardBytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), it.advance(bytes.size()));
}

void pushReverseLong(ByteWriter& it, uint32_t value) {
  auto field = it.advance(4);
  for (int shift = 24; shift >= 0; shift -= 8) *field++ = static_cast<uint8_t>(value >> shift);
}

uint8_t popByte(ByteReader& it) {
  return *it.advance(1);
}

uint32_t popReverseLong(ByteReader& it) {
  auto field = it.advance(4);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | *field++;
  return value;
}

CardBytes popVector(ByteReader& it, std::size_t n) {
  auto field = it.advance(n);
  return CardBytes(field, field + static_cast<std::ptrdiff_t>(n));
}

}  // namespace RFID
