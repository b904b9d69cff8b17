// The Pinex bit-stream and date codecs: takes of every width from the front of a buffer (the
// remaining bits move up, the buffer shrinks by the whole bytes taken), takes past the end,
// the compact dates and times, and the encoding accumulator with its restarts. The encoding
// accumulator is one per process, so its cases run in order inside one test.
// ctest-labels: pinex

#include "Korvel/Cards/PinexDESv1/BitStream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {
namespace PinexBitStream_test {

using PinexDESv1::Bytes;
using TestSupport::fromHex;
using TestSupport::toHex;

// ---- Taking bits ----

struct ExtractCase {
  unsigned n;
  const char* taken;
  const char* rest;
};

std::ostream& operator<<(std::ostream& out, const ExtractCase& c) {
  return out << c.n << " bits";
}

class PinexExtract : public ::testing::TestWithParam<ExtractCase> {};

// 0xB5 0x6C 0x39 = 10110101 01101100 00111001: every remainder 0-7 past one whole byte.
TEST_P(PinexExtract, TakesWholeBytesThenTheLastBitsRightAlignedAndMovesTheRestUp) {
  const ExtractCase& c = GetParam();
  Bytes buffer = fromHex("B56C39");
  Bytes taken;
  PinexDESv1::extractLeftmostBits(buffer, c.n, taken);
  EXPECT_EQ(toHex(taken), c.taken);
  EXPECT_EQ(toHex(buffer), c.rest);
  EXPECT_EQ(buffer.size(), 3u - c.n / 8);
}

INSTANTIATE_TEST_SUITE_P(EveryRemainder, PinexExtract,
                         ::testing::Values(ExtractCase{0, "", "B56C39"}, ExtractCase{1, "01", "6AD872"},
                                           ExtractCase{8, "B5", "6C39"}, ExtractCase{9, "B500", "D872"},
                                           ExtractCase{10, "B501", "B0E4"}, ExtractCase{11, "B503", "61C8"},
                                           ExtractCase{12, "B506", "C390"}, ExtractCase{13, "B50D", "8720"},
                                           ExtractCase{14, "B51B", "0E40"}, ExtractCase{15, "B536", "1C80"},
                                           ExtractCase{24, "B56C39", ""}));

struct PopCase {
  const char* name;
  const char* buffer;
  std::vector<unsigned> widths;
  std::vector<uint32_t> values;
  const char* rest;
};

std::ostream& operator<<(std::ostream& out, const PopCase& c) {
  return out << c.name;
}

class PinexPopBits : public ::testing::TestWithParam<PopCase> {};

TEST_P(PinexPopBits, GivesBigEndianNumbersAndLeavesTheRest) {
  const PopCase& c = GetParam();
  Bytes buffer = fromHex(c.buffer);
  std::vector<uint32_t> values;
  for (const unsigned n : c.widths) values.push_back(PinexDESv1::popBits(buffer, n));
  EXPECT_EQ(values, c.values);
  EXPECT_EQ(toHex(buffer), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, PinexPopBits,
    ::testing::Values(PopCase{"AByte", "ABCD", {8}, {0xAB}, "CD"},
                      PopCase{"ANibbleLeavesItsLastByteHalfFull", "ABCD", {4}, {0xA}, "BCD0"},
                      PopCase{"TwelveBits", "ABCDEF", {12}, {0xABC}, "DEF0"},
                      PopCase{"FortyBitsTakeNothing", "ABCDEF0102", {40}, {0}, "ABCDEF0102"},
                      PopCase{"ThirtyThreeBitsOnAShortBufferTakeNothing", "AB", {33}, {0}, "AB"},
                      // 0x9A3C5E71 cut at 3, 13 and 16 bits.
                      PopCase{"CutsOfOneBigEndianNumber", "9A3C5E71", {3, 13, 16}, {0x4, 0x1A3C, 0x5E71}, "00"},
                      PopCase{"ThirtyTwoBits", "12345678", {32}, {0x12345678}, ""},
                      PopCase{"ZeroBitsTakeNothing", "80", {0, 1}, {0, 1}, "00"},
                      PopCase{"TrailingZeroBitsOfEarlierTakesReadAsZeros", "FF", {4, 4, 4}, {0xF, 0xF, 0x0},
                              "00"}));

TEST(PinexBitStream, ATakePastTheEndThrowsAndTakesNothing) {
  Bytes buffer = fromHex("ABCD");
  EXPECT_THROW(PinexDESv1::popBits(buffer, 17), std::out_of_range);
  EXPECT_THROW(PinexDESv1::popVector(buffer, 24), std::out_of_range);
  EXPECT_THROW(PinexDESv1::popTime2(buffer = fromHex("FF")), std::out_of_range);
  EXPECT_EQ(toHex(buffer), "FF");
  Bytes empty;
  EXPECT_THROW(PinexDESv1::popBits(empty, 1), std::out_of_range);
  EXPECT_THROW(PinexDESv1::popDateDataC(empty), std::out_of_range);
}

TEST(PinexBitStream, VectorsOfAnyWidth) {
  Bytes buffer = fromHex("FFC0");
  EXPECT_EQ(toHex(PinexDESv1::popVector(buffer, 10)), "FF03");
  EXPECT_EQ(toHex(buffer), "00");

  // A name field: 85 bits as 11 bytes, the last holding 5 bits.
  buffer = fromHex("4142434445464748494AF8");
  EXPECT_EQ(toHex(PinexDESv1::popVector(buffer, 85)), "4142434445464748494A1F");
  EXPECT_EQ(toHex(buffer), "00");

  // Wider than any number: nothing ignored.
  buffer = fromHex("0102030405");
  EXPECT_EQ(toHex(PinexDESv1::popVector(buffer, 40)), "0102030405");
  EXPECT_TRUE(buffer.empty());
}

// ---- Dates and times ----

struct DateCase {
  const char* buffer;
  const char* text;
};

std::ostream& operator<<(std::ostream& out, const DateCase& c) {
  return out << c.buffer;
}

class PinexDateDataC : public ::testing::TestWithParam<DateCase> {};
class PinexTime2 : public ::testing::TestWithParam<DateCase> {};
class PinexDateDataF : public ::testing::TestWithParam<DateCase> {};

TEST_P(PinexDateDataC, CountsDaysFrom1997) {
  Bytes buffer = fromHex(GetParam().buffer);
  EXPECT_EQ(PinexDESv1::popDateDataC(buffer).toString("%Y-%m-%d"), GetParam().text);
}

TEST_P(PinexTime2, CountsMinutesFromMidnightAndWraps) {
  Bytes buffer = fromHex(GetParam().buffer);
  EXPECT_EQ(PinexDESv1::popTime2(buffer).toString("%H:%M:%S"), GetParam().text);
}

TEST_P(PinexDateDataF, ReadsBcd) {
  Bytes buffer = fromHex(GetParam().buffer);
  EXPECT_EQ(PinexDESv1::popDateDataF(buffer).toString("%Y-%m-%d"), GetParam().text);
}

// Fields at the front of the stream: 14 bits (value << 2), 11 bits (value << 5).
INSTANTIATE_TEST_SUITE_P(Days, PinexDateDataC,
                         ::testing::Values(DateCase{"0000", "1997-01-01"}, DateCase{"05B4", "1998-01-01"},
                                           DateCase{"120C", "2000-03-01"}, DateCase{"FFFC", "2041-11-09"}));
INSTANTIATE_TEST_SUITE_P(Minutes, PinexTime2,
                         ::testing::Values(DateCase{"0000", "00:00:00"}, DateCase{"0B40", "01:30:00"},
                                           DateCase{"B400", "00:00:00"}, DateCase{"FFE0", "10:07:00"}));
INSTANTIATE_TEST_SUITE_P(Bcd, PinexDateDataF,
                         ::testing::Values(DateCase{"20240315", "2024-03-15"}, DateCase{"19991231", "1999-12-31"}));

// ---- Encoding ----

TEST(PinexBitStream, TheAccumulatorKeepsBitsUntilARestart) {
  Bytes buffer;
  EXPECT_EQ(PinexDESv1::pushBits(buffer, 5, 3, true), 3u);
  PinexDESv1::pushBits(buffer, 1, 1, false);
  EXPECT_EQ(toHex(buffer), "B0");

  // A multiple of 8 bits still ends in one zero byte.
  PinexDESv1::pushBits(buffer, 0xAB, 8, true);
  EXPECT_EQ(toHex(buffer), "AB00");

  // Too wide: nothing written, the accumulator unchanged.
  EXPECT_EQ(PinexDESv1::pushBits(buffer, 0xFFFFFFFF, 33, false), 0u);
  EXPECT_EQ(toHex(buffer), "AB00");
  PinexDESv1::pushBits(buffer, 1, 1, false);
  EXPECT_EQ(toHex(buffer), "AB80");

  // Bits above the width are not written.
  PinexDESv1::pushBits(buffer, 0xFFFF1ABC, 13, true);
  EXPECT_EQ(toHex(buffer), "D5E0");

  // A vector: the low 2 bits of its first byte, then the second whole.
  PinexDESv1::pushBits(buffer, 0, 2, true);
  PinexDESv1::pushVector(buffer, fromHex("FDFF"), 10);
  EXPECT_EQ(toHex(buffer), "1FF0");

  // A source too short for the width is refused and leaves the accumulator as it was.
  EXPECT_THROW(PinexDESv1::pushVector(buffer, fromHex("FF"), 10), std::out_of_range);
  PinexDESv1::pushBits(buffer, 0xF, 4, false);
  EXPECT_EQ(toHex(buffer), "1FFF00");

  // Dates: 1998-01-01 is day 365 (0x16D), 2024-03-15 in BCD; read back by the decoder.
  PinexDESv1::pushBits(buffer, 0, 0, true);
  EXPECT_EQ(toHex(buffer), "00");
  PinexDESv1::pushDateDataC(buffer, LinuxLib::Date(1998, 1, 1));
  EXPECT_EQ(toHex(buffer), "05B4");
  PinexDESv1::pushDateDataF(buffer, LinuxLib::Date(2024, 3, 15));
  EXPECT_EQ(toHex(buffer), "05B480900C54");
  EXPECT_EQ(PinexDESv1::popDateDataC(buffer).toString("%Y-%m-%d"), "1998-01-01");
  EXPECT_EQ(PinexDESv1::popDateDataF(buffer).toString("%Y-%m-%d"), "2024-03-15");

  // Only the low 14 bits of the day count are kept: the day before the epoch is 0x3FFF.
  PinexDESv1::pushBits(buffer, 0, 0, true);
  PinexDESv1::pushDateDataC(buffer, LinuxLib::Date(1996, 12, 31));
  EXPECT_EQ(toHex(buffer), "FFFC");
}

}  // namespace PinexBitStream_test
}  // namespace
