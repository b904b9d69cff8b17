#pragma once
// The Pinex card files are bit streams: fields of any width follow one another without byte
// alignment, most significant bit first, with dates and times in compact forms of their own.
//
// Decoding takes fields from the front of a byte buffer: the remaining bits move up to bit 7
// of byte 0 and the buffer shrinks by the whole bytes taken, so a field always starts at the
// buffer's first bit. Taking more bits than the buffer holds throws std::out_of_range and
// takes nothing.
//
// Encoding appends fields to one bit accumulator of the process, kept between calls until a
// call asks for a restart, and rewrites the caller's buffer from all of it each time; only the
// card manager's thread encodes, one file at a time.

#include <cstdint>
#include <vector>

#include "core/DateTime.h"

namespace PinexDESv1 {

using Bytes = std::vector<uint8_t>;

// Widths of the compact date and time fields.
constexpr unsigned DateDataCBits = 14;
constexpr unsigned DateDataFBits = 32;
constexpr unsigned Time2Bits = 11;

// Takes n bits into `out`: the whole bytes first, then, when n is not a multiple of 8, one
// byte holding the last n mod 8 bits in its low bits.
void extractLeftmostBits(Bytes& buffer, unsigned n, Bytes& out);
// n bits as a big-endian number; a width above 32 takes nothing and gives 0.
uint32_t popBits(Bytes& buffer, unsigned n);
// n bits as the bytes of extractLeftmostBits.
Bytes popVector(Bytes& buffer, unsigned n);
// 14 bits: days since 1997-01-01.
LinuxLib::Date popDateDataC(Bytes& buffer);
// 32 bits: the date as BCD 0xYYYYMMDD.
LinuxLib::Date popDateDataF(Bytes& buffer);
// 11 bits: minutes since midnight, wrapping at midnight.
LinuxLib::Time popTime2(Bytes& buffer);

// Appends n bits of the right-aligned big-endian `source` (which must hold ceil(n/8) bytes,
// else std::out_of_range and nothing appended) to the accumulator, emptied first on restart;
// then `buffer` holds every accumulated bit, packed from bit 7 down, plus one last byte with
// the leftover bits (0 when there are none).
void pushBitsToBuf(Bytes& buffer, unsigned n, const Bytes& source, bool restart);
// The low n bits of value; returns n, or 0 without writing for a width above 32.
unsigned pushBits(Bytes& buffer, uint32_t value, unsigned n, bool restart);
void pushVector(Bytes& buffer, const Bytes& bytes, unsigned n);
// Only the low 14 bits of the day count are kept.
void pushDateDataC(Bytes& buffer, const LinuxLib::Date& date);
void pushDateDataF(Bytes& buffer, const LinuxLib::Date& date);

}  // namespace PinexDESv1
