#include "Korvel/Cards/PinexDESv1/BitStream.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace PinexDESv1 {

using LinuxLib::Date;
using LinuxLib::Time;

namespace {

constexpr unsigned MaxNumberWidth = 32;

const Date& dateDataCEpoch() {
  static const Date epoch(1997, 1, 1);
  return epoch;
}

unsigned bytesFor(unsigned bits) {
  return (bits + 7) / 8;
}

struct Accumulator {
  std::mutex mutex;
  std::vector<bool> bits;
};

Accumulator& accumulator() {
  static Accumulator instance;
  return instance;
}

void appendByteBits(std::vector<bool>& bits, uint8_t byte, unsigned count) {
  for (unsigned i = count; i-- > 0;) bits.push_back((byte >> i) & 1);
}

Bytes packed(const std::vector<bool>& bits) {
  // Always one byte more than the whole bytes: it holds the leftover bits, or is 0.
  Bytes out(bits.size() / 8 + 1, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

void checkTake(const Bytes& buffer, unsigned n) {
  if (n > buffer.size() * 8)
    throw std::out_of_range("Cannot take " + std::to_string(n) + " bits from a bit stream of " +
                            std::to_string(buffer.size() * 8) + " bits");
}

// Every bit after the first n moves up by n, so the next field starts at bit 7 of byte 0; the
// buffer loses the whole bytes taken.
void dropLeadingBits(Bytes& buffer, unsigned n) {
  const size_t whole = n / 8;
  const unsigned rest = n % 8;
  const size_t remaining = buffer.size() - whole;
  for (size_t i = 0; i < remaining; ++i) {
    const size_t from = whole + i;
    uint8_t byte = buffer[from];
    if (rest > 0) {
      byte = static_cast<uint8_t>(byte << rest);
      if (from + 1 < buffer.size()) byte |= static_cast<uint8_t>(buffer[from + 1] >> (8 - rest));
    }
    buffer[i] = byte;
  }
  buffer.resize(remaining);
}

}  // namespace

void extractLeftmostBits(Bytes& buffer, unsigned n, Bytes& out) {
  checkTake(buffer, n);
  const size_t whole = n / 8;
  const unsigned rest = n % 8;
  out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
  if (rest > 0) out.push_back(static_cast<uint8_t>(buffer[whole] >> (8 - rest)));
  dropLeadingBits(buffer, n);
}

uint32_t popBits(Bytes& buffer, unsigned n) {
  if (n > MaxNumberWidth) return 0;
  checkTake(buffer, n);
  // The bytes that hold the n bits, big-endian, then the bits below the field dropped: the
  // same number as joining the bytes of extractLeftmostBits, without building them.
  const unsigned bytes = bytesFor(n);
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value = value << 8 | buffer[i];
  value >>= 8 * bytes - n;
  dropLeadingBits(buffer, n);
  return static_cast<uint32_t>(value);
}

Bytes popVector(Bytes& buffer, unsigned n) {
  Bytes bytes;
  extractLeftmostBits(buffer, n, bytes);
  return bytes;
}

Date popDateDataC(Bytes& buffer) {
  Date date = dateDataCEpoch();
  date.addDays(static_cast<int>(popBits(buffer, DateDataCBits)));
  return date;
}

Date popDateDataF(Bytes& buffer) {
  return Date::fromBCD(popBits(buffer, DateDataFBits));
}

Time popTime2(Bytes& buffer) {
  Time time(0, 0, 0);
  time.addMinutes(static_cast<int>(popBits(buffer, Time2Bits)));
  return time;
}

void pushBitsToBuf(Bytes& buffer, unsigned n, const Bytes& source, bool restart) {
  if (source.size() < bytesFor(n))
    throw std::out_of_range("Cannot push " + std::to_string(n) + " bits from " + std::to_string(source.size()) +
                            " bytes");
  Accumulator& acc = accumulator();
  std::lock_guard<std::mutex> lock(acc.mutex);
  if (restart) acc.bits.clear();
  size_t next = 0;
  if (const unsigned leading = n % 8; leading > 0) appendByteBits(acc.bits, source[next++], leading);
  for (unsigned i = 0; i < n / 8; ++i) appendByteBits(acc.bits, source[next++], 8);
  buffer = packed(acc.bits);
}

unsigned pushBits(Bytes& buffer, uint32_t value, unsigned n, bool restart) {
  if (n > MaxNumberWidth) return 0;
  const unsigned count = n == 0 ? 1 : bytesFor(n);
  Bytes bytes(count);
  for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
  pushBitsToBuf(buffer, n, bytes, restart);
  return n;
}

void pushVector(Bytes& buffer, const Bytes& bytes, unsigned n) {
  pushBitsToBuf(buffer, n, bytes, false);
}

void pushDateDataC(Bytes& buffer, const Date& date) {
  const auto days = static_cast<uint32_t>(dateDataCEpoch().daysTo(date));
  pushBitsToBuf(buffer, DateDataCBits, {static_cast<uint8_t>(days >> 8), static_cast<uint8_t>(days)}, false);
}

void pushDateDataF(Bytes& buffer, const Date& date) {
  const uint32_t bcd = date.toBCD();
  pushBitsToBuf(buffer, DateDataFBits,
                {static_cast<uint8_t>(bcd >> 24), static_cast<uint8_t>(bcd >> 16), static_cast<uint8_t>(bcd >> 8),
                 static_cast<uint8_t>(bcd)},
                false);
}

}  // namespace PinexDESv1
