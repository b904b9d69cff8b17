#include "core/ByteStream.h"

#include <algorithm>

#include "core/String.h"

namespace LinuxLib {

namespace {

void checkWidth(std::size_t width) {
  if (width == 0 || width > 8)
    throw std::invalid_argument(String::format("An integer field is 1 to 8 bytes wide, not %zu", width));
}

}  // namespace

std::string overrunText(std::size_t width, std::size_t remaining) {
  return String::format("A %zu-byte field does not fit in the %zu bytes left of its buffer", width,
                        remaining);
}

uint64_t ByteReader::le(std::size_t width) {
  checkWidth(width);
  auto field = advance(width);
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<uint64_t>(field[static_cast<std::ptrdiff_t>(i)]) << (8 * i);
  return value;
}

uint64_t ByteReader::be(std::size_t width) {
  checkWidth(width);
  auto field = advance(width);
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | field[static_cast<std::ptrdiff_t>(i)];
  return value;
}

ByteVector ByteReader::bytes(std::size_t n) {
  auto field = advance(n);
  return ByteVector(field, field + static_cast<std::ptrdiff_t>(n));
}

ByteWriter& ByteWriter::le(uint64_t value, std::size_t width) {
  checkWidth(width);
  auto field = advance(width);
  for (std::size_t i = 0; i < width; ++i) *field++ = static_cast<uint8_t>(value >> (8 * i));
  return *this;
}

ByteWriter& ByteWriter::be(uint64_t value, std::size_t width) {
  checkWidth(width);
  auto field = advance(width);
  for (std::size_t i = width; i-- > 0;) *field++ = static_cast<uint8_t>(value >> (8 * i));
  return *this;
}

ByteWriter& ByteWriter::bytes(const ByteVector& value) {
  std::copy(value.begin(), value.end(), advance(value.size()));
  return *this;
}

ByteBuilder& ByteBuilder::le(uint64_t value, std::size_t width) {
  checkWidth(width);
  for (std::size_t i = 0; i < width; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

ByteBuilder& ByteBuilder::be(uint64_t value, std::size_t width) {
  checkWidth(width);
  for (std::size_t i = width; i-- > 0;) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

ByteVector slice(const ByteVector& data, std::size_t offset, std::size_t length) {
  if (offset > data.size()) throw std::out_of_range(overrunText(length, 0));
  ByteReader reader(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
  return reader.bytes(length);
}

}  // namespace LinuxLib
