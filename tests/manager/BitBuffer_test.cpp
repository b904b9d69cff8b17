/*
 * Tests a bit stream that packs integers, six-bit text, dates and times back to back without byte
 * alignment. Pushes append at the end and pops consume from the front, so fields must be popped in
 * the order they were pushed. Stored bits are compared with literals or with an outside calendar,
 * so a push and a pop that are wrong in the same way cannot hide each other. Where a check would
 * use up the bits, it works on a copy of the buffer.
 */
#include "Korvel/Codecs/BitBuffer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/Shell.h"
#include "tests/support/TestSupport.h"

using LinuxLib::Date;
using LinuxLib::Time;
using RFID::BitBuffer;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace BitBuffer_test {

// Numbers are joined without padding, so expected texts must read "1997-1-1", not "1997-01-01".
std::string ymd(const Date& d) {
  return std::to_string(d.year()) + "-" + std::to_string(d.month()) + "-" + std::to_string(d.day());
}

// Leaves out the UTC offset, so a test that cares about it has to check it separately.
std::string hms(const Time& t) {
  return std::to_string(t.hour()) + ":" + std::to_string(t.minute()) + ":" + std::to_string(t.second());
}

// The pushed bits as a text of 0 and 1, read back through the stream operations.
std::string bitsOf(BitBuffer buffer) {
  // The buffer came in by value: these pops drain a copy, and the caller can still read its own.
  std::string bits;
  while (buffer.size() > 0) bits += buffer.popBit() ? '1' : '0';
  return bits;
}

TEST(BitBufferTest, IntegersMostSignificantBitFirst) {
  BitBuffer buffer;
  // The bits 101 fill the top of the byte and data() pads the rest with zeros: 10100000 is A0.
  buffer.pushInt(5, 3);
  EXPECT_EQ(toHex(buffer.data()), "A0");
  EXPECT_EQ(buffer.popInt(3), 5u);
  EXPECT_EQ(buffer.size(), 0u);

  // A field of width zero neither adds nor consumes bits, and reads as 0.
  BitBuffer none;
  none.pushInt(1, 0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.popInt(0), 0u);

  struct IntCase {
    uint32_t value;
    unsigned n;
    const char* bits;
  };
  const IntCase cases[] = {
      {0x1, 1, "1"},
      {0x3, 1, "1"},  // only the low n bits
      {0xA5, 8, "10100101"},
      {0x12345678, 32, "00010010001101000101011001111000"},
      {0xFFFFFFFF, 34, "0011111111111111111111111111111111"},  // bits 32 and 33 are zero
      {0x2, 2, "10"},
  };
  for (const auto& c : cases) {
    BitBuffer b;
    b.pushInt(c.value, c.n);
    EXPECT_EQ(bitsOf(b), c.bits) << c.value;
    // Shifting a 32-bit value by 32 or more is undefined, so those widths take the value whole.
    // For 0x3 in one bit the mask is 1 and 1 is expected.
    const uint32_t low = c.n >= 32 ? c.value : c.value & ((1u << c.n) - 1);
    EXPECT_EQ(b.popInt(c.n), low) << c.value;
  }

  // Fields of odd widths packed back to back and read in the same order.
  BitBuffer ticket;
  ticket.pushInt(0x5, 3);
  ticket.pushInt(0x3FF, 10);
  ticket.pushInt(0, 5);
  ticket.pushInt(0x1234, 16);
  ticket.pushInt(0xDEADBEEF, 32);
  // 3 + 10 + 5 + 16 + 32 = 66 bits, so data() needs nine bytes and the last six bits are padding.
  // The first byte BF is 101 followed by five of the ten ones of 0x3FF.
  EXPECT_EQ(ticket.size(), 66u);
  EXPECT_EQ(toHex(ticket.data()), "BFF8048D37AB6FBBC0");
  EXPECT_EQ(ticket.popInt(3), 0x5u);
  EXPECT_EQ(ticket.popInt(10), 0x3FFu);
  EXPECT_EQ(ticket.popInt(5), 0u);
  EXPECT_EQ(ticket.popInt(16), 0x1234u);
  EXPECT_EQ(ticket.popInt(32), 0xDEADBEEFu);
}

TEST(BitBufferTest, ReadingPastTheEndGivesZeroBitsAndChangesNothing) {
  BitBuffer four;
  four.pushInt(0xB, 4);
  // The four bits 1011 are read as if four zeros followed them, so they end up in the high half of
  // the result.
  EXPECT_EQ(four.popInt(8), 0xB0u);
  EXPECT_EQ(four.size(), 0u);
  EXPECT_FALSE(four.popBit());
  EXPECT_EQ(four.popInt(32), 0u);
  EXPECT_EQ(four.size(), 0u);
  EXPECT_TRUE(four.data().empty());

  BitBuffer wide(fromHex("FF"));
  EXPECT_EQ(wide.popInt(40), 0u) << "the 8 bits land at positions 39..32 and are dropped";

  BitBuffer oneByte(fromHex("84"));
  // 0x84 is 10000100: the first six bits are code 33, 'A'. The two bits left and four missing ones
  // make code 0, a space, which is trimmed.
  EXPECT_EQ(oneByte.popChar6(2), "A");
  EXPECT_EQ(BitBuffer().popChar6(3), "");
  // Missing bits read as day count 0, so an exhausted buffer yields the first day of the form and
  // not an error.
  EXPECT_EQ(ymd(BitBuffer().popDateC()), "1997-1-1");
  EXPECT_EQ(hms(BitBuffer().popTime3()), "0:0:0");

  // A buffer pushed on again after it was read empty keeps the stream in order.
  four.pushInt(0x3, 2);
  EXPECT_EQ(four.popInt(2), 0x3u);
}

TEST(BitBufferTest, ConstructionFromBytesAndZeroBits) {
  BitBuffer bytes(fromHex("0102FF"));
  EXPECT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.popInt(8), 1u);
  EXPECT_EQ(bytes.popInt(16), 0x02FFu);

  // A plain number as argument is a count of zero bits, not a value. Thirteen bits take two bytes,
  // and the three ones pushed next fill the second byte to its end.
  BitBuffer zeros(13);
  EXPECT_EQ(zeros.size(), 13u);
  EXPECT_EQ(toHex(zeros.data()), "0000");
  zeros.pushInt(0x7, 3);
  EXPECT_EQ(bitsOf(zeros), "0000000000000111");

  const BitBuffer original(fromHex("A5"));
  BitBuffer copy = original;
  copy.popInt(4);
  EXPECT_EQ(original.size(), 8u) << "copies are deep";
  EXPECT_EQ(toHex(copy.data()), "50");
}

// DEC SIXBIT: codes 0 to 63 are ASCII 0x20 to 0x5F.
const std::string sixbit = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

TEST(BitBufferTest, SixBitTextIsDecSixbit) {
  ASSERT_EQ(sixbit.size(), 64u);
  // Both directions are checked on their own: the character is pushed and read as a number, then
  // the number is pushed and read as a character.
  for (unsigned code = 0; code < 64; ++code) {
    BitBuffer b;
    b.pushChar6(std::string(1, sixbit[code]), 1);
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b.popInt(6), code) << sixbit[code];
    BitBuffer back;
    back.pushInt(code, 6);
    back.pushInt(33, 6);  // a trailing 'A' keeps a space from being trimmed
    EXPECT_EQ(back.popChar6(2), std::string(1, sixbit[code]) + "A") << code;
  }

  struct Char6Case {
    std::string text;
    int len;
    const char* bytes;
    const char* readBack;
  };
  // Length 0 takes the whole text: "abc" gives 18 bits, hence three bytes. A longer length fills
  // with spaces, code 0: "A1" at length 4 is 100001 010001 000000 000000, or 851000.
  const Char6Case cases[] = {
      {"A1", 4, "851000", "A1"},
      {"abc", 0, "000000", ""},                           // lower case becomes spaces
      {"ABCDE", 3, "8628C0", "ABC"},                      // cut
      {std::string("\x7F\xC9\x1F", 3), 3, "000000", ""},  // outside 0x20-0x5F
      {" A", 2, "0210", " A"},                            // leading spaces stay
  };
  for (const auto& c : cases) {
    BitBuffer b;
    b.pushChar6(c.text, c.len);
    EXPECT_EQ(toHex(b.data()), c.bytes) << c.text;
    // The count comes from the stored size, so filler spaces are read as well and must be trimmed
    // by the pop.
    EXPECT_EQ(b.popChar6(static_cast<int>(b.size() / 6)), c.readBack) << c.text;
  }
  BitBuffer negative;
  negative.pushChar6("ABC", -1);
  EXPECT_EQ(negative.size(), 0u);
}

TEST(BitBufferTest, DateAndTimeFormsOfTheTicketTables) {
  struct DateCase {
    const char* name;
    void (BitBuffer::*push)(const Date&);
    Date (BitBuffer::*pop)();
    Date value;
    const char* bits;
    const char* readBack;
  };
  // DateC counts days from 1997-01-01 in 14 bits, Date10 from 2024-01-01 in 10. Earlier days are
  // stored as 0, later ones keep only the low bits: 2026-10-20 is day 366 + 365 + 292 = 1023, ten
  // ones, and the next day wraps to 0. DateF stores the eight decimal digits in four bits each.
  const DateCase dates[] = {
      {"DateC 1996-12-31", &BitBuffer::pushDateC, &BitBuffer::popDateC, Date(1996, 12, 31), "00000000000000",
       "1997-1-1"},
      {"DateC 1997-01-02", &BitBuffer::pushDateC, &BitBuffer::popDateC, Date(1997, 1, 2), "00000000000001",
       "1997-1-2"},
      {"DateC 2041-11-09", &BitBuffer::pushDateC, &BitBuffer::popDateC, Date(2041, 11, 9), "11111111111111",
       "2041-11-9"},
      {"DateC 2041-11-10 wraps", &BitBuffer::pushDateC, &BitBuffer::popDateC, Date(2041, 11, 10),
       "00000000000000", "1997-1-1"},
      {"Date10 2026-10-20", &BitBuffer::pushDate10, &BitBuffer::popDate10, Date(2026, 10, 20), "1111111111",
       "2026-10-20"},
      {"Date10 2026-10-21 wraps", &BitBuffer::pushDate10, &BitBuffer::popDate10, Date(2026, 10, 21),
       "0000000000", "2024-1-1"},
      {"Date10 2023-06-30", &BitBuffer::pushDate10, &BitBuffer::popDate10, Date(2023, 6, 30), "0000000000",
       "2024-1-1"},
      {"DateF 2024-05-17", &BitBuffer::pushDateF, &BitBuffer::popDateF, Date(2024, 5, 17),
       "00100000001001000000010100010111", "2024-5-17"},
  };
  for (const auto& c : dates) {
    BitBuffer b;
    (b.*c.push)(c.value);
    EXPECT_EQ(bitsOf(b), c.bits) << c.name;
    EXPECT_EQ(ymd((b.*c.pop)()), c.readBack) << c.name;
  }

  struct TimeCase {
    const char* name;
    void (BitBuffer::*push)(const Time&);
    Time (BitBuffer::*pop)();
    Time value;
    uint32_t count;
    unsigned width;
    const char* readBack;
  };
  // Time3 counts quarter hours, 13 * 4 + 2 = 54, and Time2 minutes, 23 * 60 + 59 = 1439. The
  // remainder is cut off, never rounded up, and the UTC offset is not stored.
  const TimeCase times[] = {
      {"Time3 13:44:59", &BitBuffer::pushTime3, &BitBuffer::popTime3, Time(13, 44, 59), 54, 7, "13:30:0"},
      {"Time3 23:59:59", &BitBuffer::pushTime3, &BitBuffer::popTime3, Time(23, 59, 59), 95, 7, "23:45:0"},
      {"Time2 23:59:59", &BitBuffer::pushTime2, &BitBuffer::popTime2, Time(23, 59, 59), 1439, 11, "23:59:0"},
      {"Time2 00:00:59", &BitBuffer::pushTime2, &BitBuffer::popTime2, Time(0, 0, 59), 0, 11, "0:0:0"},
      {"Time2 with an offset", &BitBuffer::pushTime2, &BitBuffer::popTime2, Time(7, 30, 0, 120), 450, 11,
       "7:30:0"},
  };
  for (const auto& c : times) {
    BitBuffer b;
    (b.*c.push)(c.value);
    EXPECT_EQ(b.size(), c.width) << c.name;
    BitBuffer count = b;
    EXPECT_EQ(count.popInt(c.width), c.count) << c.name;
    const Time back = (b.*c.pop)();
    EXPECT_EQ(hms(back), c.readBack) << c.name;
    EXPECT_FALSE(back.hasUtcOffset()) << c.name;
  }
}

// Day counts from Python's datetime, every 13th day from 1996 to 2042.
TEST(BitBufferTest, DayCountsAgreeWithAnIndependentCalendar) {
  // The script is passed inside single quotes on the shell line, so it must not contain a single
  // quote itself.
  const std::string script =
      "import datetime as d\n"
      "z1=d.date(1997,1,1); z2=d.date(2024,1,1); x=d.date(1996,6,1)\n"
      "while x < d.date(2042,6,1):\n"
      "    print(x.year, x.month, x.day, (x-z1).days, (x-z2).days)\n"
      "    x += d.timedelta(days=13)\n";
  std::istringstream rows(TestSupport::runShell(TestSupport::systemPython() + " -c '" + script + "'"));
  int count = 0;
  // The loop ends at the first row that does not parse. If Python fails there are no rows and no
  // comparison fails, so only the count check after the loop notices.
  for (int y, m, day, sinceC, since10; rows >> y >> m >> day >> sinceC >> since10; ++count) {
    const Date date(y, m, day);
    // Mirrors the storage rule: negative counts become 0, the others are cut to the width. Day
    // 1024 in 10 bits gives 0.
    const auto stored = [](int days, unsigned width) {
      return static_cast<uint32_t>(std::max(days, 0)) & ((1u << width) - 1);
    };
    BitBuffer b;
    b.pushDateC(date);
    b.pushDate10(date);
    BitBuffer raw = b;
    ASSERT_EQ(raw.popInt(14), stored(sinceC, 14)) << y << "-" << m << "-" << day;
    ASSERT_EQ(raw.popInt(10), stored(since10, 10)) << y << "-" << m << "-" << day;
    // Outside 0 to 16383 the count was clamped or wrapped, so the original date cannot come back.
    if (sinceC >= 0 && sinceC < (1 << 14)) {
      ASSERT_EQ(ymd(b.popDateC()), ymd(date));
    }
  }
  // 16,801 / 13 gives 1292 full steps, plus the starting day.
  EXPECT_EQ(count, 1293);  // 16,801 days
}

TEST(BitBufferTest, SubBuffersCarryTheirBitsInOrder) {
  BitBuffer header;
  header.pushInt(0x2, 2);
  BitBuffer body;
  body.pushInt(0x1FF, 9);
  body.pushChar6("ZEL", 3);
  header.pushBuffer(body);
  EXPECT_EQ(body.size(), 27u) << "the pushed buffer stays as it was";
  EXPECT_EQ(header.size(), 29u);
  EXPECT_EQ(header.popInt(2), 0x2u);

  BitBuffer part = header.popBuffer(9);
  EXPECT_EQ(part.size(), 9u);
  EXPECT_EQ(part.popInt(9), 0x1FFu);
  EXPECT_EQ(header.popChar6(3), "ZEL");

  BitBuffer rest(fromHex("F0"));
  // Asking for too many bits returns just the eight that exist; unlike popInt, no zeros are added.
  BitBuffer all = rest.popBuffer(100);
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(rest.size(), 0u);

  BitBuffer self(fromHex("C0"));
  // One pop leaves the seven bits 1000000. Appending the buffer to itself must copy just those
  // unread bits, and stop at the old end, giving 14.
  self.popInt(1);
  self.pushBuffer(self);
  EXPECT_EQ(bitsOf(self), "10000001000000");
}

TEST(BitBufferTest, DataRealignsTheUnreadBits) {
  BitBuffer b(fromHex("FF00"));
  b.popInt(3);
  // The three bits already read are dropped and 11111 00000000 moves up to the byte boundary.
  EXPECT_EQ(toHex(b.data()), "F800");
  EXPECT_EQ(b.size(), 13u);
  EXPECT_EQ(toHex(b.data()), "F800") << "data() reads nothing";

  BitBuffer long_(
      fromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
              "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
  long_.popInt(4);
  for (int i = 0; i < 70; ++i) long_.popInt(8);  // past the point where read bytes are released
  // 640 - 4 - 560 = 76 bits remain, 19 hex digits, so the final 0 is padding. The next push must
  // fill that half byte and not start a new one.
  EXPECT_EQ(toHex(long_.data()), "DEF0123456789ABCDEF0");
  long_.pushInt(0xA, 4);
  EXPECT_EQ(toHex(long_.data()), "DEF0123456789ABCDEFA");

  BitBuffer a0;
  a0.pushInt(0xA0, 8);
  EXPECT_EQ(a0.toString(), "(1) A0");
  EXPECT_EQ(BitBuffer().toString(), "(0) ");
  // The fifteen missing columns of three characters are filled with spaces to keep the text column
  // in place.
  EXPECT_EQ(BitBuffer(fromHex("41")).dump(16), "41 " + std::string(15 * 3, ' ') + " | A\n");
}

// Index 0 is the lowest bit of the first byte, while push and pop start at the highest. Setting
// bit 7 of 01 gives 81, and clearing bit 0 then gives 80. An index past the end reads false, and
// setting it does not grow the buffer.
TEST(BitBufferTest, RandomAccessIsLeastSignificantBitFirst) {
  BitBuffer b(fromHex("01"));
  EXPECT_TRUE(b.bit(0));
  EXPECT_FALSE(b.bit(7));
  EXPECT_FALSE(b.bit(8));
  b.setBit(7, true);
  EXPECT_EQ(toHex(b.data()), "81");
  b.setBit(0, false);
  EXPECT_EQ(toHex(b.data()), "80");
  b.setBit(8, true);
  EXPECT_EQ(toHex(b.data()), "80");
}

}  // namespace BitBuffer_test
}  // namespace
