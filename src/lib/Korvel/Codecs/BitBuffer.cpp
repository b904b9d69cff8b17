#include "Korvel/Codecs/BitBuffer.h"

#include <algorithm>
#include <sstream>

#include "core/String.h"
#include "core/Utils.h"

namespace RFID {

using LinuxLib::Date;
using LinuxLib::Time;

namespace {

constexpr unsigned DateCBits = 14;
constexpr unsigned Date10Bits = 10;
constexpr unsigned Time2Bits = 11;
constexpr unsigned Time3Bits = 7;
constexpr unsigned Char6Bits = 6;

const Date& dateCZero() {
  static const Date zero(1997, 1, 1);
  return zero;
}

const Date& date10Zero() {
  static const Date zero(2024, 1, 1);
  return zero;
}

uint32_t daysSince(const Date& zero, const Date& date) {
  return static_cast<uint32_t>(std::max(zero.daysTo(date), 0));
}

Date plusDays(Date zero, uint32_t days) {
  return zero.addDays(static_cast<int>(days));
}

uint32_t secondOfDay(const Time& time) {
  return static_cast<uint32_t>(time.hour() * 3600 + time.minute() * 60 + time.second());
}

uint32_t sixBitCode(unsigned char c) {
  return c < 0x20 || c > 0x5F ? 0 : c - 0x20u;
}

}  // namespace

BitBuffer::BitBuffer(unsigned n) : m_bytes((n + 7) / 8, 0), m_write(n) {}

BitBuffer::BitBuffer(const std::vector<uint8_t>& bytes)
    : m_bytes(bytes), m_write(8 * uint64_t{bytes.size()}) {}

void BitBuffer::pushBit(bool bit) {
  if (m_write % 8 == 0) m_bytes.push_back(0);
  if (bit) byteOf(m_write) |= static_cast<uint8_t>(0x80 >> (m_write % 8));
  ++m_write;
}

bool BitBuffer::popBit() {
  if (m_read == m_write) return false;
  const bool bit = storedBit(m_read++);
  if (m_read % 8 == 0) releaseReadBytes();
  return bit;
}

// Read bytes go in batches, so a long parse does not move the rest at every byte.
void BitBuffer::releaseReadBytes() {
  const uint64_t done = m_read / 8 - m_base;
  if (done < 64 || done < m_bytes.size() / 2) return;
  m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(done));
  m_base += done;
}

void BitBuffer::pushInt(uint32_t value, unsigned n) {
  for (unsigned k = n; k-- > 0;) pushBit(k < 32 && (value >> k & 1) != 0);
}

uint32_t BitBuffer::popInt(unsigned n) {
  uint32_t value = 0;
  for (unsigned k = n; k-- > 0 && size() > 0;) {
    const bool bit = popBit();
    if (k < 32 && bit) value |= uint32_t{1} << k;
  }
  return value;
}

void BitBuffer::pushDateF(const Date& date) {
  pushInt(date.toBCD(), 32);
}

Date BitBuffer::popDateF() {
  return Date::fromBCD(popInt(32));
}

void BitBuffer::pushDateC(const Date& date) {
  pushInt(daysSince(dateCZero(), date), DateCBits);
}

Date BitBuffer::popDateC() {
  return plusDays(dateCZero(), popInt(DateCBits));
}

void BitBuffer::pushDate10(const Date& date) {
  pushInt(daysSince(date10Zero(), date), Date10Bits);
}

Date BitBuffer::popDate10() {
  return plusDays(date10Zero(), popInt(Date10Bits));
}

void BitBuffer::pushTime2(const Time& time) {
  pushInt(secondOfDay(time) / 60, Time2Bits);
}

Time BitBuffer::popTime2() {
  return Time(0, static_cast<int>(popInt(Time2Bits)), 0);
}

void BitBuffer::pushTime3(const Time& time) {
  pushInt(secondOfDay(time) / 900, Time3Bits);
}

Time BitBuffer::popTime3() {
  return Time(0, 15 * static_cast<int>(popInt(Time3Bits)), 0);
}

void BitBuffer::pushChar6(const std::string& text, int len) {
  const std::size_t count = len == 0 ? text.size() : static_cast<std::size_t>(std::max(len, 0));
  for (std::size_t i = 0; i < count; ++i) {
    pushInt(sixBitCode(i < text.size() ? static_cast<unsigned char>(text[i]) : ' '), Char6Bits);
  }
}

std::string BitBuffer::popChar6(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.push_back(static_cast<char>(popInt(Char6Bits) + 0x20));
  return LinuxLib::String::rtrim(text);
}

void BitBuffer::pushBuffer(const BitBuffer& other) {
  const BitBuffer source = other;  // other may be this buffer
  for (uint64_t k = source.m_read; k < source.m_write; ++k) pushBit(source.storedBit(k));
}

BitBuffer BitBuffer::popBuffer(unsigned n) {
  BitBuffer part;
  for (std::size_t count = std::min<std::size_t>(n, size()); count > 0; --count) part.pushBit(popBit());
  return part;
}

std::vector<uint8_t> BitBuffer::data() const {
  std::vector<uint8_t> bytes((size() + 7) / 8, 0);
  const std::size_t first = static_cast<std::size_t>(m_read / 8 - m_base);
  const unsigned shift = static_cast<unsigned>(m_read % 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = static_cast<unsigned>(m_bytes[first + i]) << shift;
    if (shift != 0 && first + i + 1 < m_bytes.size()) value |= m_bytes[first + i + 1] >> (8 - shift);
    bytes[i] = static_cast<uint8_t>(value);
  }
  if (const std::size_t tail = size() % 8; tail != 0)
    bytes.back() &= static_cast<uint8_t>(0xFF << (8 - tail));
  return bytes;
}

std::string BitBuffer::toString() const {
  const std::vector<uint8_t> bytes = data();
  return LinuxLib::String::format("(%zu) %s", bytes.size(), LinuxLib::String::toHex(bytes).c_str());
}

std::string BitBuffer::dump(unsigned width) const {
  std::ostringstream out;
  LinuxLib::Utils::dump(data(), out, width, true);
  return out.str();
}

bool BitBuffer::bit(std::size_t i) const {
  if (i >= size()) return false;
  return (byteOf(m_read - m_read % 8 + 8 * (i / 8)) >> (i % 8) & 1) != 0;
}

void BitBuffer::setBit(std::size_t i, bool value) {
  if (i >= size()) return;
  uint8_t& byte = byteOf(m_read - m_read % 8 + 8 * (i / 8));
  const auto mask = static_cast<uint8_t>(1 << (i % 8));
  byte = value ? byte | mask : byte & static_cast<uint8_t>(~mask);
}

}  // namespace RFID
