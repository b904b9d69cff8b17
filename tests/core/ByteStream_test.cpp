/*
 * Puts the same values through a builder that grows its output, a writer over a fixed range and a
 * reader, and compares the bytes with hand-written hex. A round trip alone would miss a byte order
 * that is wrong in both directions. The later tests cover refusals, where the exception type
 * separates a bad width from a lack of room and the cursor has to stay where it was.
 */
#include "core/ByteStream.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;
using LinuxLib::ByteVector;
using LinuxLib::ByteWriter;
using TestSupport::fromHex;

namespace {
namespace ByteStream_test {

// Each value with its wire form in both byte orders, written out by hand.
struct IntegerCase {
  uint64_t value;
  std::size_t width;
  const char* littleEndian;
  const char* bigEndian;
};

// Widths 3 and 5 have no native integer type, so they show that the general form handles bytes one
// by one. 0x80000001 has its top bit set, which would expose sign extension on reading.
const IntegerCase integerCases[] = {
    {0x00, 1, "00", "00"},
    {0xA5, 1, "A5", "A5"},
    {0x1234, 2, "3412", "1234"},
    {0xFFFF, 2, "FFFF", "FFFF"},
    {0x010203, 3, "030201", "010203"},
    {0x12345678, 4, "78563412", "12345678"},
    {0x80000001, 4, "01000080", "80000001"},
    {0x0102030405, 5, "0504030201", "0102030405"},
    {0x0102030405060708, 8, "0807060504030201", "0102030405060708"},
    {0xFFFFFFFFFFFFFFFF, 8, "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
};

TEST(ByteStream, IntegersInBothByteOrders) {
  for (const auto& c : integerCases) {
    SCOPED_TRACE(c.bigEndian);
    EXPECT_EQ(ByteBuilder().le(c.value, c.width).take(), fromHex(c.littleEndian));
    EXPECT_EQ(ByteBuilder().be(c.value, c.width).take(), fromHex(c.bigEndian));

    // One 0xEE guard byte sits on each side of the field. For 0x1234 the four-byte buffer must
    // become EE 34 12 EE, so a write that starts early or runs long is seen.
    ByteVector buffer(c.width + 2, 0xEE);
    ByteWriter(buffer.begin() + 1, buffer.end()).le(c.value, c.width);
    EXPECT_EQ(buffer, fromHex(std::string("EE") + c.littleEndian + "EE"));
    ByteWriter(buffer.begin() + 1, buffer.end()).be(c.value, c.width);
    EXPECT_EQ(buffer, fromHex(std::string("EE") + c.bigEndian + "EE"));

    const ByteVector le = fromHex(c.littleEndian), be = fromHex(c.bigEndian);
    ByteReader leReader(le), beReader(be);
    EXPECT_EQ(leReader.le(c.width), c.value);
    EXPECT_EQ(beReader.be(c.width), c.value);
    EXPECT_TRUE(leReader.atEnd());
    EXPECT_TRUE(beReader.atEnd());
  }
}

TEST(ByteStream, NamedWidthsMatchTheGeneralForm) {
  // The values are chosen so that the output counts up from 01 to 13: le16(0x0302) gives 02 03 and
  // be16(0x0405) gives 04 05. A swapped field breaks the sequence.
  const ByteVector built =
      ByteBuilder().byte(0x01).le16(0x0302).be16(0x0405).le24(0x080706).be24(0x090A0B).le32(0x0F0E0D0C).be32(0x10111213).take();
  EXPECT_EQ(built, fromHex("0102030405060708090A0B0C0D0E0F10111213"));

  ByteReader reader(built);
  EXPECT_EQ(reader.byte(), 0x01);
  EXPECT_EQ(reader.le16(), 0x0302);
  EXPECT_EQ(reader.be16(), 0x0405);
  EXPECT_EQ(reader.le24(), 0x080706u);
  EXPECT_EQ(reader.be24(), 0x090A0Bu);
  EXPECT_EQ(reader.le32(), 0x0F0E0D0Cu);
  EXPECT_EQ(reader.be32(), 0x10111213u);
  EXPECT_TRUE(reader.atEnd());
}

// A field that does not fit is refused whole: nothing is read or written and the cursor stays.
TEST(ByteStream, FieldPastTheEndIsRefusedAndLeavesTheCursor) {
  const ByteVector answer = fromHex("010203");
  ByteReader reader(answer);
  EXPECT_THROW(reader.be32(), std::out_of_range);
  EXPECT_THROW(reader.bytes(4), std::out_of_range);
  EXPECT_THROW(reader.skip(4), std::out_of_range);
  EXPECT_EQ(reader.remaining(), 3u);
  reader.skip(1);
  EXPECT_EQ(reader.rest(), fromHex("0203"));
  EXPECT_THROW(reader.byte(), std::out_of_range);
  // An empty read is allowed even with the cursor at the end.
  EXPECT_TRUE(reader.bytes(0).empty());

  // The writer starts at index 2 and has room for three bytes, so both four-byte writes must fail
  // before they store their first byte.
  ByteVector buffer(5, 0xEE);
  ByteWriter writer(buffer.begin() + 2, buffer.end());
  EXPECT_THROW(writer.le32(0x11223344), std::out_of_range);
  EXPECT_THROW(writer.bytes({1, 2, 3, 4}), std::out_of_range);
  EXPECT_EQ(buffer, ByteVector(5, 0xEE));
  writer.bytes({1, 2, 3});
  EXPECT_THROW(writer.byte(0x44), std::out_of_range);
  EXPECT_EQ(buffer, fromHex("EEEE010203"));
}

TEST(ByteStream, IntegerWidthsOutsideOneToEightAreRefused) {
  // Nine bytes are enough for a width of 9, so that refusal can only come from the width rule, not
  // from the bounds.
  const ByteVector nine(9, 0);
  ByteReader reader(nine);
  EXPECT_THROW(reader.le(0), std::invalid_argument);
  EXPECT_THROW(reader.be(9), std::invalid_argument);
  EXPECT_EQ(reader.remaining(), 9u);
  EXPECT_THROW(ByteBuilder().le(1, 9), std::invalid_argument);
}

// An offset equal to the size is valid for an empty slice, but one past it is not. In the SIZE_MAX
// case offset plus count wraps to 0, so a check on the plain sum would let it through.
TEST(ByteStream, SliceIsBounded) {
  const ByteVector data = fromHex("0001020304");
  EXPECT_EQ(LinuxLib::slice(data, 1, 3), fromHex("010203"));
  EXPECT_EQ(LinuxLib::slice(data, 5, 0), ByteVector{});
  EXPECT_THROW(LinuxLib::slice(data, 3, 3), std::out_of_range);
  EXPECT_THROW(LinuxLib::slice(data, 6, 0), std::out_of_range);
  EXPECT_THROW(LinuxLib::slice(data, 1, SIZE_MAX), std::out_of_range);
}

}  // namespace ByteStream_test
}  // namespace
