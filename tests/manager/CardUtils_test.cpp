// ctest-labels: nfc
#include "Korvel/Codecs/CardUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <sstream>

#include "tests/support/TestSupport.h"

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;
using RFID::ByteReader;
using RFID::ByteWriter;
using RFID::CardBytes;
using TestSupport::fromHex;
using TestSupport::toHex;

namespace {
namespace CardUtils_test {

// Big-endian forms as the byte order is defined: most significant byte at the lowest address.
struct LongCase {
  uint32_t value;
  // Hex text in address order, so the leftmost pair is the byte at the lowest address.
  const char* bytes;
};

// 0x000000FF and 0xFF000000 are each other's byte reversal, and 0x12345678 has four different
// bytes, so a swapped order cannot pass.
const LongCase longCases[] = {
    {0x00000000, "00000000"}, {0x12345678, "12345678"}, {0xFFFFFFFF, "FFFFFFFF"},
    {0x000000FF, "000000FF"}, {0xFF000000, "FF000000"}, {0x80000001, "80000001"},
};

TEST(CardUtilsTest, ReverseLongIsMostSignificantFirst) {
  for (const auto& c : longCases) {
    // One guard byte lies on each side of the four-byte field. The writer starts after the first
    // and may reach the second, so an overrun shows as a changed EE: 0x12345678 must leave
    // EE12345678EE.
    CardBytes buffer(6, 0xEE);
    ByteWriter writer(buffer.begin() + 1, buffer.end());
    RFID::pushReverseLong(writer, c.value);
    EXPECT_EQ(buffer, fromHex(std::string("EE") + c.bytes + "EE")) << c.bytes;
    EXPECT_EQ(writer.remaining(), 1u);

    const CardBytes wire = fromHex(c.bytes);
    ByteReader reader(wire);
    EXPECT_EQ(RFID::popReverseLong(reader), c.value) << c.bytes;
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

TEST(CardUtilsTest, RecordBuiltInFieldOrderReadsBackInFieldOrder) {
  // The sum spells out the widths of the four fields in push order. The last one is empty, which
  // shows that a zero-width field is accepted when the buffer is already full.
  CardBytes record(1 + 3 + 4 + 0, 0x00);
  ByteWriter writer(record);
  RFID::pushByte(writer, 0xA5);
  RFID::pushVector(writer, {0x01, 0x02, 0x03});
  RFID::pushReverseLong(writer, 0xCAFEBABE);
  RFID::pushVector(writer, {});
  EXPECT_EQ(writer.remaining(), 0u);
  EXPECT_EQ(record, fromHex("A5010203CAFEBABE"));

  // Nothing in the record marks where a field starts, so the pops must repeat the order and widths
  // of the pushes.
  ByteReader reader(record);
  EXPECT_EQ(RFID::popByte(reader), 0xA5);
  EXPECT_EQ(RFID::popVector(reader, 3), fromHex("010203"));
  EXPECT_EQ(RFID::popReverseLong(reader), 0xCAFEBABEu);
  EXPECT_TRUE(RFID::popVector(reader, 0).empty());
  EXPECT_EQ(reader.remaining(), 0u);
}

// A field that does not fit is refused whole: nothing is read or written and the cursor stays.
TEST(CardUtilsTest, FieldPastTheEndIsRefusedAndLeavesTheCursor) {
  const CardBytes answer = fromHex("010203");
  ByteReader reader(answer);
  // Three bytes are there and four are asked for. The following read of three bytes succeeds only
  // because neither refused pop consumed any.
  EXPECT_THROW(RFID::popReverseLong(reader), std::out_of_range);
  EXPECT_THROW(RFID::popVector(reader, 4), std::out_of_range);
  EXPECT_EQ(reader.remaining(), 3u);
  EXPECT_EQ(RFID::popVector(reader, 3), answer);
  EXPECT_THROW(RFID::popByte(reader), std::out_of_range);
  // A field of no bytes still fits at the very end, where even a single byte is refused.
  EXPECT_TRUE(RFID::popVector(reader, 0).empty());

  CardBytes buffer(5, 0xEE);
  // Starting at offset 2 leaves room for three bytes. Both four-byte pushes must fail before
  // writing their first byte, or the comparison with the untouched EE pattern breaks.
  ByteWriter writer(buffer.begin() + 2, buffer.end());
  EXPECT_THROW(RFID::pushReverseLong(writer, 0x11223344), std::out_of_range);
  EXPECT_THROW(RFID::pushVector(writer, {1, 2, 3, 4}), std::out_of_range);
  EXPECT_EQ(buffer, CardBytes(5, 0xEE));
  EXPECT_EQ(writer.remaining(), 3u);
  RFID::pushVector(writer, {1, 2, 3});
  EXPECT_THROW(RFID::pushByte(writer, 0x44), std::out_of_range);
  // The first two bytes lie before the writer's start and stay EE; the refused 0x44 leaves no
  // trace.
  EXPECT_EQ(buffer, fromHex("EEEE010203"));
}

TEST(CardUtilsTest, EmptyBufferRefusesEveryField) {
  const CardBytes empty;
  ByteReader reader(empty);
  EXPECT_THROW(RFID::popByte(reader), std::out_of_range);
  EXPECT_THROW(RFID::popReverseLong(reader), std::out_of_range);
  EXPECT_THROW(RFID::popVector(reader, 1), std::out_of_range);
}

// ---- helpers: dates are compared by their calendar fields, never by printed text ----

std::string ymd(const Date& d) {
  // Numbers are not padded, so the expected texts in the tables are written as "2024-5-17".
  return std::to_string(d.year()) + "-" + std::to_string(d.month()) + "-" + std::to_string(d.day());
}

std::string hms(const Time& t) {
  return std::to_string(t.hour()) + ":" + std::to_string(t.minute()) + ":" + std::to_string(t.second());
}

// Date and time of day only: the UTC offset is not in the text and is compared separately where it
// matters.
std::string ymdhms(const DateTime& dt) {
  return ymd(dt.date()) + " " + hms(dt.time());
}

// Builds the time without an explicit UTC offset, which the packed C and C2 forms have no room
// for.
DateTime at(int y, int mo, int d, int h, int mi, int s) {
  return DateTime(Date(y, mo, d), Time(h, mi, s));
}

// Runs push on a buffer exactly `hex`'s size, framed by guard bytes, and checks the bytes and
// that the cursor moved by exactly the field's width.
void expectPushed(const std::function<void(ByteWriter&)>& push, const std::string& hex,
                  const std::string& what) {
  const CardBytes expected = fromHex(hex);
  // The writer gets one byte more than the field needs. A field one byte too wide then overwrites
  // the trailing guard instead of throwing, and both the guard and the remaining count report it.
  CardBytes buffer(expected.size() + 2, 0xEE);
  ByteWriter writer(buffer.begin() + 1, buffer.end());
  push(writer);
  EXPECT_EQ(toHex(CardBytes(buffer.begin() + 1, buffer.end() - 1)), toHex(expected)) << what;
  EXPECT_EQ(buffer.front(), 0xEE) << what;
  EXPECT_EQ(buffer.back(), 0xEE) << what;
  EXPECT_EQ(writer.remaining(), 1u) << what;
}

// Reads one field from `hex` and returns it, after checking that exactly its width was consumed.
// Callers must name Value themselves, because a lambda or function name gives the compiler nothing
// to deduce it from through std::function.
template <typename Value>
Value popped(const std::function<Value(ByteReader&)>& pop, const std::string& hex, const std::string& what) {
  // The extra byte lets a pop that reads too far succeed, so the remaining count shows the wrong
  // width; a remaining count of 1 is the right one.
  const CardBytes bytes = fromHex(hex + "EE");
  ByteReader reader(bytes);
  Value value = pop(reader);
  EXPECT_EQ(reader.remaining(), 1u) << what;
  return value;
}

// ---- integers ----

struct IntegerCase {
  const char* name;
  std::function<void(ByteWriter&)> push;
  std::function<long long(ByteReader&)> pop;
  // Wide enough for both 4294967295 and -2147483648, so signed and unsigned fields share one table
  // without wrapping.
  long long value;
  const char* bytes;
};

TEST(CardUtilsTest, IntegersInBothByteOrders) {
  // The plain forms put the low byte first, the Reverse forms the high byte. Negative numbers are
  // two's complement: -1500 is 0xFFFFFA24, stored high byte first as FFFFFA24. The little-endian
  // signed cases are written with pushLong, so their value is cast to unsigned first.
  const IntegerCase cases[] = {
      {"Short", [](ByteWriter& w) { RFID::pushShort(w, 0x1234); },
       [](ByteReader& r) { return RFID::popShort(r); }, 0x1234, "3412"},
      {"Short max", [](ByteWriter& w) { RFID::pushShort(w, 0xFFFF); },
       [](ByteReader& r) { return RFID::popShort(r); }, 0xFFFF, "FFFF"},
      {"ReverseShort", [](ByteWriter& w) { RFID::pushReverseShort(w, 0x1234); },
       [](ByteReader& r) { return RFID::popReverseShort(r); }, 0x1234, "1234"},
      {"Long", [](ByteWriter& w) { RFID::pushLong(w, 0x12345678); },
       [](ByteReader& r) { return RFID::popLong(r); }, 0x12345678, "78563412"},
      {"Long max", [](ByteWriter& w) { RFID::pushLong(w, 0xFFFFFFFF); },
       [](ByteReader& r) { return RFID::popLong(r); }, 0xFFFFFFFF, "FFFFFFFF"},
      {"ReverseLong", [](ByteWriter& w) { RFID::pushReverseLong(w, 0x00A9C002); },
       [](ByteReader& r) { return RFID::popReverseLong(r); }, 0x00A9C002, "00A9C002"},
      {"SignedLong -2", [](ByteWriter& w) { RFID::pushLong(w, static_cast<uint32_t>(-2)); },
       [](ByteReader& r) { return RFID::popSignedLong(r); }, -2, "FEFFFFFF"},
      {"SignedLong min", [](ByteWriter& w) { RFID::pushLong(w, 0x80000000u); },
       [](ByteReader& r) { return RFID::popSignedLong(r); }, -2147483648LL, "00000080"},
      {"SignedLong 1500", [](ByteWriter& w) { RFID::pushLong(w, 1500); },
       [](ByteReader& r) { return RFID::popSignedLong(r); }, 1500, "DC050000"},
      {"ReverseSignedLong -1500", [](ByteWriter& w) { RFID::pushReverseSignedLong(w, -1500); },
       [](ByteReader& r) { return RFID::popReverseSignedLong(r); }, -1500, "FFFFFA24"},
      {"ReverseSignedLong max", [](ByteWriter& w) { RFID::pushReverseSignedLong(w, 2147483647); },
       [](ByteReader& r) { return RFID::popReverseSignedLong(r); }, 2147483647, "7FFFFFFF"},
      {"Byte", [](ByteWriter& w) { RFID::pushByte(w, 0x80); }, [](ByteReader& r) { return RFID::popByte(r); },
       0x80, "80"},
  };
  // Push and pop are each held against the same literal bytes and not against each other, so one
  // shared mistake in byte order cannot cancel out.
  for (const auto& c : cases) {
    expectPushed(c.push, c.bytes, c.name);
    EXPECT_EQ(popped<long long>(c.pop, c.bytes, c.name), c.value) << c.name;
  }
}

// ---- packed dates and times ----

struct DateCase {
  const char* name;
  std::function<void(ByteWriter&)> push;  // empty: decode only
  // The bytes expected from the push and also the input of the pop, so one row can cover both
  // directions.
  const char* bytes;
  std::function<Date(ByteReader&)> pop;  // empty: encode only
  const char* date;                      // y-m-d, as read back
};

TEST(CardUtilsTest, PackedDatesOfTheLayoutTables) {
  // Each helper returns a closure holding its own copy of the date. The table rows are run after
  // the temporary Date objects are gone, so capturing by reference would dangle.
  const auto pushC = [](Date d) { return [d](ByteWriter& w) { RFID::pushDateC(w, d); }; };
  const auto pushRC = [](Date d) { return [d](ByteWriter& w) { RFID::pushReverseDateC(w, d); }; };
  const auto pushC2 = [](Date d) { return [d](ByteWriter& w) { RFID::pushDateC2(w, d); }; };
  const auto pushRC2 = [](Date d) { return [d](ByteWriter& w) { RFID::pushReverseDateC2(w, d); }; };
  const auto pushBCD = [](Date d) { return [d](ByteWriter& w) { RFID::pushReverseBCDDate(w, d); }; };
  const auto pushCompact = [](Date d) { return [d](ByteWriter& w) { RFID::pushCompactDate(w, d); }; };
  // Stored as std::function so that a row can pass either one of these or {} in the same column.
  const std::function<Date(ByteReader&)> popC = RFID::popDateC, popRC = RFID::popReverseDateC,
                                         popRC2 = RFID::popReverseDateC2, popBCD = RFID::popReverseBCDDate,
                                         popCompact = RFID::popCompactDate;
  // The C form packs (year - 1990) << 9 | month << 5 | day: 2024-05-17 is 0x4400 + 0xA0 + 0x11 =
  // 0x44B1, low byte first B144. C2 counts from 2010 in six year bits, giving 0x1CB1. BCD has one
  // decimal digit per half byte. Compact holds (year - 1900) << 4 | month, low byte first, then
  // day << 3: 0x07C5 and 0x88. Month or day 0 reads as 1, and larger values roll over: month
  // digits 1A count as 20, hence August of the next year.
  const DateCase cases[] = {
      {"C 1990-01-01", pushC(Date(1990, 1, 1)), "0000", popC, "1990-1-1"},
      {"C 1985-01-01", pushC(Date(1985, 1, 1)), "0000", popC, "1990-1-1"},
      {"C 1985-03-05 keeps month and day", pushC(Date(1985, 3, 5)), "6500", popC, "1990-3-5"},
      {"C 1990-01-02", pushC(Date(1990, 1, 2)), "2200", popC, "1990-1-2"},
      {"C 2024-05-17", pushC(Date(2024, 5, 17)), "B144", popC, "2024-5-17"},
      {"C 2117-12-31", pushC(Date(2117, 12, 31)), "9FFF", popC, "2117-12-31"},
      {"C 2200-06-01 saturates", pushC(Date(2200, 6, 1)), "C1FE", popC, "2117-6-1"},
      {"C month 0 day 0", {}, "0002", popC, "1991-1-1"},
      {"C month 13 rolls over", {}, "A103", popC, "1992-1-1"},
      {"C 31 February rolls over", {}, "5F04", popC, "1992-3-2"},
      {"ReverseC 2024-05-17", pushRC(Date(2024, 5, 17)), "44B1", popRC, "2024-5-17"},
      {"ReverseC 1990-01-01", pushRC(Date(1990, 1, 1)), "0000", popRC, "1990-1-1"},
      {"ReverseC zero year field", {}, "0065", popRC, "1990-1-1"},
      {"ReverseC 01FF still year 0", {}, "01FF", popRC, "1990-1-1"},
      {"ReverseC 0200", {}, "0200", popRC, "1991-1-1"},
      {"C2 2024-05-17", pushC2(Date(2024, 5, 17)), "B11C", {}, ""},
      {"ReverseC2 2024-05-17", pushRC2(Date(2024, 5, 17)), "1CB1", popRC2, "2024-5-17"},
      {"ReverseC2 2010-01-01", pushRC2(Date(2010, 1, 1)), "0000", popRC2, "1990-1-1"},
      {"ReverseC2 2009-12-31", pushRC2(Date(2009, 12, 31)), "0000", popRC2, "1990-1-1"},
      {"ReverseC2 2010-05-17 loses its day", pushRC2(Date(2010, 5, 17)), "00B1", popRC2, "1990-1-1"},
      {"ReverseC2 2073-12-31", pushRC2(Date(2073, 12, 31)), "7F9F", popRC2, "2073-12-31"},
      {"ReverseC2 2099-02-03 saturates", pushRC2(Date(2099, 2, 3)), "7E43", popRC2, "2073-2-3"},
      {"ReverseC2 bit 15 is no year bit", {}, "9CB1", popRC2, "2024-5-17"},
      {"BCD 2024-05-17", pushBCD(Date(2024, 5, 17)), "20240517", popBCD, "2024-5-17"},
      {"BCD 0999-12-31", pushBCD(Date(999, 12, 31)), "09991231", popBCD, "999-12-31"},
      {"BCD digits at face value", {}, "20241A00", popBCD, "2025-8-1"},
      {"Compact 2024-05-17", pushCompact(Date(2024, 5, 17)), "C50788", popCompact, "2024-5-17"},
      {"Compact 1900-01-01", pushCompact(Date(1900, 1, 1)), "010008", popCompact, "1900-1-1"},
      {"Compact 1850-07-04 clamps the year", pushCompact(Date(1850, 7, 4)), "070020", popCompact, "1900-7-4"},
      {"Compact 5995-12-31", pushCompact(Date(5995, 12, 31)), "FCFFF8", popCompact, "5995-12-31"},
      {"Compact 6000-01-01 keeps the low 16 bits", pushCompact(Date(6000, 1, 1)), "410008", popCompact,
       "1904-1-1"},
      {"Compact month 0 day 0", {}, "C00700", popCompact, "2024-1-1"},
  };
  for (const auto& c : cases) {
    // An empty function marks a direction the row does not cover: bytes that no push writes are
    // decoded only. Calling an empty std::function would throw, so both are tested first.
    if (c.push) expectPushed(c.push, c.bytes, c.name);
    if (c.pop) {
      // What comes back may differ from the date pushed. Popping C with year field 0 keeps month
      // and day, so 6500 is 1990-3-5, while popReverseDateC turns 0065 into 1990-1-1. ReverseC2
      // does the same with its year 0, so no day of 2010 survives a round trip.
      EXPECT_EQ(ymd(popped<Date>(c.pop, c.bytes, c.name)), c.date) << c.name;
    }
  }
}

TEST(CardUtilsTest, PackedTimesAndDateTimesOfTheLayoutTables) {
  // C time: two-second resolution, odd seconds stored one second earlier.
  expectPushed([](ByteWriter& w) { RFID::pushTimeC(w, Time(13, 45, 59)); }, "BD6D", "C time 13:45:59");
  // The field is hour << 11 | minute << 5 | second / 2, so 59 is stored as 29 and comes back as
  // 58: 0x6800 + 0x5A0 + 0x1D = 0x6DBD.
  EXPECT_EQ(hms(popped<Time>(RFID::popTimeC, "BD6D", "C time")), "13:45:58");
  EXPECT_FALSE(popped<Time>(RFID::popTimeC, "BD6D", "C time").hasUtcOffset());

  // C date-time: date field then time field, each little-endian.
  expectPushed([](ByteWriter& w) { RFID::pushDateTimeC(w, at(2024, 5, 17, 13, 45, 30)); }, "B144AF6D",
               "C date-time");
  EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popDateTimeC, "B144AF6D", "C date-time")), "2024-5-17 13:45:30");
  expectPushed([](ByteWriter& w) { RFID::pushDateTimeC(w, at(1990, 1, 1, 0, 0, 0)); }, "00000000", "C empty");
  // Out-of-range fields: month and day 0 count as 1, the time of day wraps without moving the date.
  EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popDateTimeC, "0044FFFF", "C wrapped")), "2024-1-1 8:4:2");
  // Here the seconds have six bits of their own and the hour field reads 15: 15:63:63 carries to
  // 16:04:03.
  EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popReverseDateTimeC2, "3800FFFF", "C2 wrapped")),
            "2024-1-1 16:4:3");

  struct C2Case {
    DateTime value;
    // The four bytes with the most significant first; the other two orders are built from this
    // text.
    const char* reverse;
    const char* readBack;
  };
  // The 32 bits are year, month, day, hour, minute and second, six bits for the year, counted from
  // 2010. The first instant of 2010 and anything earlier become zero, time included. One second
  // later is stored as 00420001, but its year field 0 still reads as 1990-1-1, with only the time
  // kept. Years after 2073 saturate while month, day and time stay as given.
  const C2Case c2[] = {
      {at(2024, 5, 17, 13, 45, 30), "3962DB5E", "2024-5-17 13:45:30"},
      {at(2009, 12, 31, 23, 59, 59), "00000000", "1990-1-1 0:0:0"},
      {at(2010, 1, 1, 0, 0, 0), "00000000", "1990-1-1 0:0:0"},
      {at(2010, 1, 1, 0, 0, 1), "00420001", "1990-1-1 0:0:1"},
      {at(2024, 5, 17, 23, 59, 59), "39637EFB", "2024-5-17 23:59:59"},
      {at(2073, 12, 31, 16, 0, 0), "FF3F0000", "2073-12-31 16:0:0"},
      {at(2090, 6, 15, 8, 30, 0), "FD9E8780", "2073-6-15 8:30:0"},
  };
  for (const auto& c : c2) {
    const std::string name = std::string("C2 ") + c.reverse;
    const std::string reverse = c.reverse;
    // All four bytes in opposite order: 3962DB5E becomes 5EDB6239.
    const std::string inverted =
        reverse.substr(6, 2) + reverse.substr(4, 2) + reverse.substr(2, 2) + reverse.substr(0, 2);
    // Date half first, then time half, each with its low byte first: 3962DB5E becomes 62395EDB.
    // This order is only read here, not written.
    const std::string halves =
        reverse.substr(2, 2) + reverse.substr(0, 2) + reverse.substr(6, 2) + reverse.substr(4, 2);
    expectPushed([&](ByteWriter& w) { RFID::pushReverseDateTimeC2(w, c.value); }, reverse, name);
    expectPushed([&](ByteWriter& w) { RFID::pushInvertedDateTimeC2(w, c.value); }, inverted, name);
    EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popReverseDateTimeC2, reverse, name)), c.readBack) << name;
    EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popInvertedDateTimeC2, inverted, name)), c.readBack) << name;
    EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popDateTimeC2, halves, name)), c.readBack) << name;
  }
  // The same bytes as a literal, so the halves form does not rest solely on the text shuffling in
  // the loop.
  EXPECT_EQ(ymdhms(popped<DateTime>(RFID::popDateTimeC2, "62395EDB", "C2 halves")), "2024-5-17 13:45:30");
}

struct FullDateCase {
  DateTime value;
  const char* bytes;
};

TEST(CardUtilsTest, TenByteDateKeepsItsUtcOffset) {
  // Bytes in order: offset in minutes as a signed 16-bit number, second, minute, hour, a zero,
  // day, month, and the year, both 16-bit numbers low byte first. 0x0078 is 120, and -300 is
  // 0xFED4, stored as D4FE.
  const FullDateCase cases[] = {
      {DateTime(Date(2024, 5, 17), Time(13, 45, 30, 120)), "78001E2D0D001105E807"},
      {DateTime(Date(2024, 12, 1), Time(6, 5, 4, 0)), "000004050600010CE807"},
      {DateTime(Date(1999, 12, 31), Time(23, 59, 58, -300)), "D4FE3A3B17001F0CCF07"},
  };
  for (const auto& c : cases) {
    expectPushed([&](ByteWriter& w) { RFID::pushDate(w, c.value); }, c.bytes, c.bytes);
    const DateTime back = popped<DateTime>(RFID::popDate, c.bytes, c.bytes);
    EXPECT_EQ(ymdhms(back), ymdhms(c.value)) << c.bytes;
    // Compared on its own because the text form above leaves the offset out.
    EXPECT_EQ(back.utcOffset(), c.value.utcOffset()) << c.bytes;
  }
  // 0xFFFF: no offset of its own; byte 5 is ignored.
  const DateTime none = popped<DateTime>(RFID::popDate, "FFFF1E2D0DAA1105E807", "no offset");
  EXPECT_EQ(ymdhms(none), "2024-5-17 13:45:30");
  // The expected offset is taken from a DateTime built without one, not from a fixed number, so
  // the check does not assume a particular time zone on the machine.
  EXPECT_EQ(none.utcOffset(), DateTime(Date(2024, 5, 17), Time(13, 45, 30)).utcOffset());
}

// ---- texts and bytes ----

TEST(CardUtilsTest, TextFieldsAreCutFilledAndTrimmed) {
  // The width is given in bytes: longer text is cut, shorter text is filled with zero bytes, and
  // spaces are written as they are. Trimming happens only when reading.
  expectPushed([](ByteWriter& w) { RFID::pushString(w, "ABCDEFG", 4); }, "41424344", "cut");
  expectPushed([](ByteWriter& w) { RFID::pushString(w, "AB", 4); }, "41420000", "filled");
  expectPushed([](ByteWriter& w) { RFID::pushString(w, " A ", 3); }, "204120", "written unchanged");
  expectPushed([](ByteWriter& w) { RFID::pushString(w, "", 0); }, "", "empty");
  // The leading space and the three zero bytes at the end are both removed.
  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popString(r, 6); }, "204142000000", "trim"),
            "AB");
  // Tab, space and carriage return are trimmed at the ends, but the zero bytes between A and B
  // belong to the text. The expected string needs its explicit length, since a plain literal would
  // stop at the first zero.
  EXPECT_EQ(
      popped<std::string>([](ByteReader& r) { return RFID::popString(r, 7); }, "0941000042200D", "inside"),
      std::string("A\0\0B", 4));
  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popString(r, 3); }, "000000", "blank"), "");
}

TEST(CardUtilsTest, ByteFieldsInOrderAndReversed) {
  // Only the order of the returned bytes differs between the two reads; each consumes its three
  // bytes from the front.
  EXPECT_EQ(
      toHex(popped<CardBytes>([](ByteReader& r) { return RFID::popReverseVector(r, 3); }, "010203", "rev")),
      "030201");
  EXPECT_EQ(toHex(popped<CardBytes>([](ByteReader& r) { return RFID::popVector(r, 3); }, "010203", "vec")),
            "010203");
}

TEST(CardUtilsTest, HexTextFields) {
  struct PushCase {
    const char* text;
    // The field width in bytes, so twice this many hex digits fill it.
    std::size_t n;
    const char* bytes;
  };
  // Text is taken two characters at a time. A single digit left over makes a byte of its own, so
  // "0a1" gives 0A01, but is dropped when the field is already full, as with "0a1B2" in two bytes.
  // A pair is read up to its first bad character: "1G" is 01 and "G1" is 00. Missing pairs become
  // zero bytes.
  const PushCase pushes[] = {
      {"0a1B", 2, "0A1B"}, {"0a1", 2, "0A01"},  {"0a1B2", 2, "0A1B"}, {"0A1B2C3D", 4, "0A1B2C3D"},
      {"", 2, "0000"},     {"0a", 3, "0A0000"}, {"1G", 1, "01"},      {"G1", 1, "00"},
      {" 7", 1, "07"},     {"", 0, ""},
  };
  for (const auto& c : pushes) {
    expectPushed([&](ByteWriter& w) { RFID::pushHexString(w, c.text, c.n); }, c.bytes, c.text);
  }
  CardBytes buffer(2, 0xEE);
  ByteWriter writer(buffer);
  // Six digits make three whole bytes for a field of two. That is refused rather than cut, before
  // anything is written, although one odd digit too many was accepted above.
  EXPECT_THROW(RFID::pushHexString(writer, "0a1B2C", 2), std::invalid_argument);
  EXPECT_EQ(buffer, CardBytes(2, 0xEE));
  EXPECT_EQ(writer.remaining(), 2u);

  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popHexString(r, 2); }, "0A1B", "hex"),
            "0A1B");
  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popHexString(r, 0); }, "", "none"), "");
}

// Each byte of a hex text is the low byte of what operator>> reads from its two characters.
TEST(CardUtilsTest, HexPairsReadAsAnInputStreamReadsThem) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      // The braces build a string of exactly two characters, so a zero character is kept as data
      // and does not end the text.
      const std::string pair{static_cast<char>(first), static_cast<char>(second)};
      std::istringstream stream(pair);
      // Must start at 0: with two blanks the stream finds nothing to extract and leaves the
      // variable untouched.
      unsigned short reference = 0;
      stream >> std::hex >> reference;
      CardBytes out(1);
      ByteWriter writer(out);
      RFID::pushHexString(writer, pair, 1);
      // The stream accepts a sign: "-1" wraps to 0xFFFF in an unsigned short, whose low byte is
      // FF. ASSERT ends the test at the first mismatch instead of reporting up to 65,536 pairs.
      ASSERT_EQ(out[0], reference & 0xFF) << "pair " << first << " " << second;
    }
  }
}

// The text is first cut or filled at its end, then stored backwards. "0102" in four bytes becomes
// 01020000 and is stored as 00000201, so it reads back with its filler as "01020000". Cutting
// keeps the front: "a1b2c3d4" in two bytes keeps A1B2 and stores B2A1.
TEST(CardUtilsTest, InstanceIdsAreStoredLastByteFirst) {
  expectPushed([](ByteWriter& w) { RFID::pushInstanceID(w, "A1B2C3", 3); }, "C3B2A1", "A1B2C3");
  expectPushed([](ByteWriter& w) { RFID::pushInstanceID(w, "0102", 4); }, "00000201", "filled");
  expectPushed([](ByteWriter& w) { RFID::pushInstanceID(w, "a1b2c3d4", 2); }, "B2A1", "cut");
  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popInstanceID(r, 3); }, "C3B2A1", "id"),
            "A1B2C3");
  EXPECT_EQ(popped<std::string>([](ByteReader& r) { return RFID::popInstanceID(r, 4); }, "00000201", "id"),
            "01020000");

  // Stricter than the hex text fields, which accept an odd length and stray characters. Here both
  // throw before the first byte is written.
  for (const auto& [text, message] :
       {std::pair{"A1B", "Odd length!"}, std::pair{"A1G2", "Not a hex digit!"}}) {
    CardBytes buffer(4, 0xEE);
    ByteWriter writer(buffer);
    try {
      RFID::pushInstanceID(writer, text, 4);
      // Reached only if the push did not throw; without it a push that accepts bad text could go
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(buffer, CardBytes(4, 0xEE));
    EXPECT_EQ(writer.remaining(), 4u);
  }
}

// ---- sweeps over every day a form can hold ----

struct CivilDay {
  // Plain integers, so expected fields can be computed without going through Date.
  int year;
  int month;
  int day;
};

// Calendar days from std::chrono, which shares nothing with the mktime-based Date.
template <typename Visit>
void forEachDay(int firstYear, int lastYear, Visit visit) {
  using namespace std::chrono;
  // The last day is included, so 31 December of `lastYear` is visited too.
  const sys_days last{year{lastYear} / December / 31};
  for (sys_days d{year{firstYear} / January / 1}; d <= last; d += days{1}) {
    const year_month_day c{d};
    // std::chrono months and days convert only to unsigned, hence the two-step casts.
    visit(CivilDay{static_cast<int>(c.year()), static_cast<int>(static_cast<unsigned>(c.month())),
                   static_cast<int>(static_cast<unsigned>(c.day()))});
  }
}

TEST(CardUtilsTest, EveryDayOfTheCDateRoundTrips) {
  int count = 0;
  forEachDay(1990, 2117, [&](const CivilDay& c) {
    const uint16_t field = static_cast<uint16_t>((c.year - 1990) << 9 | c.month << 5 | c.day);
    // 1990-01-01 would pack to 0x0021 but is stored as zero; no other day has this exception.
    const uint16_t stored = field == 0x0021 ? 0 : field;
    // Low byte first.
    const CardBytes expected{static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8)};
    CardBytes bytes(2);
    ByteWriter writer(bytes);
    RFID::pushDateC(writer, Date(c.year, c.month, c.day));
    ASSERT_EQ(bytes, expected) << c.year << "-" << c.month << "-" << c.day;
    ByteReader reader(bytes);
    const Date back = RFID::popDateC(reader);
    ASSERT_EQ(ymd(back), ymd(Date(c.year, c.month, c.day)));
    // The check before this one sends both sides through Date, so a constructor that altered its
    // input would pass it. This one compares with the calendar's own numbers.
    ASSERT_EQ(back.year() * 10000 + back.month() * 100 + back.day(), c.year * 10000 + c.month * 100 + c.day);
    // An ASSERT inside the lambda returns from the lambda only, so the sweep goes on after a
    // failure and that day is not counted.
    ++count;
  });
  // 128 * 365 + 31 = 46,751. The total also shows that the sweep really ran over the whole range.
  EXPECT_EQ(count, 46751);  // 128 years, 31 of them leap years
}

TEST(CardUtilsTest, EveryDayOfTheC2FormsRoundTrips) {
  static constexpr int hours[] = {0, 1, 3, 7, 12, 15, 16, 19, 23};  // no 02:xx: gone on spring-forward days
  int i = 0;
  // Starts at 2011 because year field 0, the year 2010, reads back as 1990-1-1.
  forEachDay(2011, 2073, [&](const CivilDay& c) {
    // Each day gets another time, so the time bits vary without a sweep of their own. Seven shares
    // no factor with 60, so the seconds run through all 60 values; at i = 10 the time is 01:10:10.
    const int h = hours[i % 9], mi = i % 60, s = (i * 7) % 60;
    ++i;
    // From 2042 on the year reaches the sign bit of int. C++20 defines that shift as wrapping, and
    // the cast turns the result back into plain bits.
    const uint32_t word =
        static_cast<uint32_t>((c.year - 2010) << 26 | c.month << 22 | c.day << 17 | h << 12 | mi << 6 | s);
    const CardBytes expected{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                             static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    CardBytes bytes(4);
    ByteWriter writer(bytes);
    RFID::pushReverseDateTimeC2(writer, at(c.year, c.month, c.day, h, mi, s));
    ASSERT_EQ(bytes, expected) << c.year << "-" << c.month << "-" << c.day;
    ByteReader reader(bytes);
    const DateTime back = RFID::popReverseDateTimeC2(reader);
    const Date d = back.date();
    const Time t = back.time();
    // Six numbers compared as one array. The extra parentheses keep the macro from taking the
    // commas as argument separators.
    ASSERT_EQ((std::array{d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()}),
              (std::array{c.year, c.month, c.day, h, mi, s}));

    // The date alone packs into 16 bits with the day at the bottom: 2011-01-01 is 0x0200 + 0x20 +
    // 1 = 0x0221, written as 02 21.
    const uint16_t dateField = static_cast<uint16_t>((c.year - 2010) << 9 | c.month << 5 | c.day);
    CardBytes dateBytes(2);
    ByteWriter dateWriter(dateBytes);
    RFID::pushReverseDateC2(dateWriter, Date(c.year, c.month, c.day));
    ASSERT_EQ(dateBytes, (CardBytes{static_cast<uint8_t>(dateField >> 8), static_cast<uint8_t>(dateField)}));
    ByteReader dateReader(dateBytes);
    ASSERT_EQ(ymd(RFID::popReverseDateC2(dateReader)), ymd(Date(c.year, c.month, c.day)));
  });
}

// ---- fields past the end ----

struct FieldCase {
  const char* name;
  // The exact number of bytes both functions must use; the sizes tried below are derived from it.
  std::size_t width;
  std::function<void(ByteReader&)> pop;
  std::function<void(ByteWriter&)> push;
};

// Each field, given one byte too few, throws and leaves cursor and buffer as they were; the
// reads run on a heap buffer of exactly that size, so ASan sees any read beyond it.
TEST(CardUtilsTest, EveryFieldPastTheEndIsRefused) {
  const Date date(2024, 5, 17);
  const DateTime dateTime = at(2024, 5, 17, 13, 45, 30);
  // Push and pop in a row need to share only their width, since no values are compared. Forms
  // without a push or pop of their own borrow one: DateTimeC2 is written with the Reverse form,
  // and ReverseVector with pushVector.
  const FieldCase fields[] = {
      {"Byte", 1, [](ByteReader& r) { RFID::popByte(r); }, [](ByteWriter& w) { RFID::pushByte(w, 1); }},
      {"Short", 2, [](ByteReader& r) { RFID::popShort(r); }, [](ByteWriter& w) { RFID::pushShort(w, 1); }},
      {"ReverseShort", 2, [](ByteReader& r) { RFID::popReverseShort(r); },
       [](ByteWriter& w) { RFID::pushReverseShort(w, 1); }},
      {"Long", 4, [](ByteReader& r) { RFID::popLong(r); }, [](ByteWriter& w) { RFID::pushLong(w, 1); }},
      {"ReverseLong", 4, [](ByteReader& r) { RFID::popReverseLong(r); },
       [](ByteWriter& w) { RFID::pushReverseLong(w, 1); }},
      {"SignedLong", 4, [](ByteReader& r) { RFID::popSignedLong(r); },
       [](ByteWriter& w) { RFID::pushLong(w, 1); }},
      {"ReverseSignedLong", 4, [](ByteReader& r) { RFID::popReverseSignedLong(r); },
       [](ByteWriter& w) { RFID::pushReverseSignedLong(w, -1); }},
      {"DateC", 2, [](ByteReader& r) { RFID::popDateC(r); },
       [&](ByteWriter& w) { RFID::pushDateC(w, date); }},
      {"ReverseDateC", 2, [](ByteReader& r) { RFID::popReverseDateC(r); },
       [&](ByteWriter& w) { RFID::pushReverseDateC(w, date); }},
      {"TimeC", 2, [](ByteReader& r) { RFID::popTimeC(r); },
       [](ByteWriter& w) { RFID::pushTimeC(w, Time(1, 2, 3)); }},
      {"DateTimeC", 4, [](ByteReader& r) { RFID::popDateTimeC(r); },
       [&](ByteWriter& w) { RFID::pushDateTimeC(w, dateTime); }},
      {"DateTimeC2", 4, [](ByteReader& r) { RFID::popDateTimeC2(r); },
       [&](ByteWriter& w) { RFID::pushReverseDateTimeC2(w, dateTime); }},
      {"ReverseDateTimeC2", 4, [](ByteReader& r) { RFID::popReverseDateTimeC2(r); },
       [&](ByteWriter& w) { RFID::pushReverseDateTimeC2(w, dateTime); }},
      {"InvertedDateTimeC2", 4, [](ByteReader& r) { RFID::popInvertedDateTimeC2(r); },
       [&](ByteWriter& w) { RFID::pushInvertedDateTimeC2(w, dateTime); }},
      {"DateC2", 2, [](ByteReader& r) { RFID::popReverseDateC2(r); },
       [&](ByteWriter& w) { RFID::pushDateC2(w, date); }},
      {"ReverseDateC2", 2, [](ByteReader& r) { RFID::popReverseDateC2(r); },
       [&](ByteWriter& w) { RFID::pushReverseDateC2(w, date); }},
      {"ReverseBCDDate", 4, [](ByteReader& r) { RFID::popReverseBCDDate(r); },
       [&](ByteWriter& w) { RFID::pushReverseBCDDate(w, date); }},
      {"CompactDate", 3, [](ByteReader& r) { RFID::popCompactDate(r); },
       [&](ByteWriter& w) { RFID::pushCompactDate(w, date); }},
      {"Date", 10, [](ByteReader& r) { RFID::popDate(r); },
       [&](ByteWriter& w) { RFID::pushDate(w, dateTime); }},
      {"String", 6, [](ByteReader& r) { RFID::popString(r, 6); },
       [](ByteWriter& w) { RFID::pushString(w, "AB", 6); }},
      {"Vector", 5, [](ByteReader& r) { RFID::popVector(r, 5); },
       [](ByteWriter& w) { RFID::pushVector(w, CardBytes(5, 1)); }},
      {"ReverseVector", 5, [](ByteReader& r) { RFID::popReverseVector(r, 5); },
       [](ByteWriter& w) { RFID::pushVector(w, CardBytes(5, 1)); }},
      {"HexString", 3, [](ByteReader& r) { RFID::popHexString(r, 3); },
       [](ByteWriter& w) { RFID::pushHexString(w, "0A1B2C", 3); }},
      {"InstanceID", 3, [](ByteReader& r) { RFID::popInstanceID(r, 3); },
       [](ByteWriter& w) { RFID::pushInstanceID(w, "0A1B2C", 3); }},
  };
  for (const auto& f : fields) {
    // Each shorter size is tried, down to an empty buffer. This matters for fields made of parts:
    // a date-time given two or three bytes has room for its date half, yet must be refused before
    // that half is read or written.
    for (std::size_t size = 0; size < f.width; ++size) {
      const auto bytes = std::make_unique<CardBytes>(size, 0x5A);
      ByteReader reader(*bytes);
      EXPECT_THROW(f.pop(reader), std::out_of_range) << f.name << " from " << size << " bytes";
      EXPECT_EQ(reader.remaining(), size) << f.name;

      CardBytes buffer(size, 0xEE);
      ByteWriter writer(buffer);
      EXPECT_THROW(f.push(writer), std::out_of_range) << f.name << " into " << size << " bytes";
      // Shows that no part of the field was written before the throw.
      EXPECT_EQ(buffer, CardBytes(size, 0xEE)) << f.name;
      EXPECT_EQ(writer.remaining(), size) << f.name;
    }
    // The opposite limit: a buffer of exactly the width must be accepted, so a bounds check that
    // is too strict by one fails here.
    CardBytes exact(f.width, 0);
    ByteWriter writer(exact);
    f.push(writer);
    EXPECT_TRUE(writer.atEnd()) << f.name;
    ByteReader reader(exact);
    // Reads what the push just wrote and checks only that it ends at the last byte.
    f.pop(reader);
    EXPECT_TRUE(reader.atEnd()) << f.name;
  }
}

}  // namespace CardUtils_test
}  // namespace
