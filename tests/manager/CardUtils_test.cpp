// ctest-labels: nfc
#include "Korvel/Codecs/CardUtils.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

using RFID::ByteReader;
using RFID::ByteWriter;
using RFID::CardBytes;
using TestSupport::fromHex;

namespace {

// Big-endian forms as the byte order is defined: most significant byte at the lowest address.
struct LongCase {
  uint32_t value;
  const char* bytes;
};

const LongCase longCases[] = {
    {0x00000000, "00000000"}, {0x12345678, "12345678"}, {0xFFFFFFFF, "FFFFFFFF"},
    {0x000000FF, "000000FF"}, {0xFF000000, "FF000000"}, {0x80000001, "80000001"},
};

TEST(CardUtilsTest, ReverseLongIsMostSignificantFirst) {
  for (const auto& c : longCases) {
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
  CardBytes record(1 + 3 + 4 + 0, 0x00);
  ByteWriter writer(record);
  RFID::pushByte(writer, 0xA5);
  RFID::pushVector(writer, {0x01, 0x02, 0x03});
  RFID::pushReverseLong(writer, 0xCAFEBABE);
  RFID::pushVector(writer, {});
  EXPECT_EQ(writer.remaining(), 0u);
  EXPECT_EQ(record, fromHex("A5010203CAFEBABE"));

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
  EXPECT_THROW(RFID::popReverseLong(reader), std::out_of_range);
  EXPECT_THROW(RFID::popVector(reader, 4), std::out_of_range);
  EXPECT_EQ(reader.remaining(), 3u);
  EXPECT_EQ(RFID::popVector(reader, 3), answer);
  EXPECT_THROW(RFID::popByte(reader), std::out_of_range);
  EXPECT_TRUE(RFID::popVector(reader, 0).empty());

  CardBytes buffer(5, 0xEE);
  ByteWriter writer(buffer.begin() + 2, buffer.end());
  EXPECT_THROW(RFID::pushReverseLong(writer, 0x11223344), std::out_of_range);
  EXPECT_THROW(RFID::pushVector(writer, {1, 2, 3, 4}), std::out_of_range);
  EXPECT_EQ(buffer, CardBytes(5, 0xEE));
  EXPECT_EQ(writer.remaining(), 3u);
  RFID::pushVector(writer, {1, 2, 3});
  EXPECT_THROW(RFID::pushByte(writer, 0x44), std::out_of_range);
  EXPECT_EQ(buffer, fromHex("EEEE010203"));
}

TEST(CardUtilsTest, EmptyBufferRefusesEveryField) {
  const CardBytes empty;
  ByteReader reader(empty);
  EXPECT_THROW(RFID::popByte(reader), std::out_of_range);
  EXPECT_THROW(RFID::popReverseLong(reader), std::out_of_range);
  EXPECT_THROW(RFID::popVector(reader, 1), std::out_of_range);
}

}  // namespace
