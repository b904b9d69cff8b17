#pragma once
// A first-in first-out stream of bits for card layouts packed below the byte: values up to 32
// bits, day and minute counts and six-bit text, each written most significant bit first.
// A layout pushes its fields in order and takes the bytes with data(); it parses by building
// a buffer from the bytes and popping the same fields. The bit order, the six-bit alphabet
// and the end-of-buffer rule are a ticket's stored form.
//
// Reading past the end never fails: the missing bits count as zero and nothing else changes,
// so a short ticket decodes to values whose low bits are zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"

namespace RFID {

class BitBuffer {
 public:
  // Empty.
  BitBuffer() = default;
  // n zero bits, ready to be read.
  explicit BitBuffer(unsigned n);
  // The bytes, most significant bit of the first byte first.
  explicit BitBuffer(const std::vector<uint8_t>& bytes);

  // Unread bits.
  std::size_t size() const { return static_cast<std::size_t>(m_write - m_read); }

  void pushBit(bool bit);
  // false on an empty buffer.
  bool popBit();
  // Bits n-1 down to 0 of value; bits at 32 and above are zero.
  void pushInt(uint32_t value, unsigned n);
  // The next n bits, the first becoming bit n-1 (bits at 32 and above are dropped); bits past
  // the end are zero, so a short read keeps its bits high.
  uint32_t popInt(unsigned n);

  // The date as eight BCD digits YYYYMMDD (32 bits).
  void pushDateF(const LinuxLib::Date& date);
  LinuxLib::Date popDateF();
  // Days since 1997-01-01 (14 bits: to 2041-11-09); earlier dates count 0, later keep low bits.
  void pushDateC(const LinuxLib::Date& date);
  LinuxLib::Date popDateC();
  // Days since 2024-01-01 (10 bits: to 2026-10-20); as pushDateC otherwise.
  void pushDate10(const LinuxLib::Date& date);
  LinuxLib::Date popDate10();
  // Whole minutes of the day (11 bits).
  void pushTime2(const LinuxLib::Time& time);
  LinuxLib::Time popTime2();
  // Whole quarter hours of the day (7 bits).
  void pushTime3(const LinuxLib::Time& time);
  LinuxLib::Time popTime3();

  // len characters of DEC SIXBIT (0x20-0x5F as 0-63), six bits each: the text cut, or
  // filled with spaces; any other character (lower case included) becomes a space. len 0
  // means the text's length; a negative len pushes nothing.
  void pushChar6(const std::string& text, int len);
  // count characters, trailing blanks removed.
  std::string popChar6(int count);

  // All unread bits of other, which stays as it is.
  void pushBuffer(const BitBuffer& other);
  // The next n bits (fewer when fewer are left) as a buffer of their own.
  BitBuffer popBuffer(unsigned n);

  // The unread bits re-aligned to whole bytes, the last byte filled with zero bits.
  std::vector<uint8_t> data() const;
  // "(byte count) HEX" of data().
  std::string toString() const;
  // A hex dump of data(), width bytes a line, with the character column.
  std::string dump(unsigned width) const;

  // Random access to unread bit i: byte i/8 counted from the byte holding the read position,
  // least significant bit first. Outside the unread bits reads false and writes nothing.
  bool bit(std::size_t i) const;
  void setBit(std::size_t i, bool value);

 private:
  uint8_t& byteOf(uint64_t position) { return m_bytes[static_cast<std::size_t>(position / 8 - m_base)]; }
  uint8_t byteOf(uint64_t position) const { return m_bytes[static_cast<std::size_t>(position / 8 - m_base)]; }
  bool storedBit(uint64_t position) const { return (byteOf(position) >> (7 - position % 8) & 1) != 0; }
  void releaseReadBytes();

  std::vector<uint8_t> m_bytes;
  uint64_t m_base = 0;  // byte number, from the buffer's creation, of m_bytes[0]
  uint64_t m_read = 0;  // bit positions from the buffer's creation
  uint64_t m_write = 0;
};

}  // namespace RFID
