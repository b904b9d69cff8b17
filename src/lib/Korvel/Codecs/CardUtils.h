#pragma once
// Byte codecs of card and SAM records: each reads ("pop") or writes ("push") one fixed-layout
// field at a cursor and advances the cursor by the field's width, so a record is parsed or
// built by calling them in field order on one cursor. Pushes overwrite in place and never grow
// the buffer. These layouts are the cards' stored form: every bit, clamp and special value
// is binding, so cards written by any reader of the family read back identically.
//
// Byte order: a plain name is least significant byte first; "Reverse" means most significant
// byte first (for byte vectors: the bytes in reverse order); "Inverted" (only the C2 date and
// time) is its whole 32-bit word least significant byte first, so the time half comes first.
//
// The cursors are the runtime's bounded byte reader and writer: a field that would run past the
// end throws std::out_of_range and leaves the cursor and the buffer as they were, so a short
// card file is refused instead of being read (or written) past its end. Every bit pattern that
// fits decodes to some value: out-of-range date fields are normalised like the C calendar
// (month 0 is January, day 0 the 1st, larger values roll over).
//
// Packed dates (bit 15 or 31 is the most significant):
//   C date       year-1990 (7 bits) | month (4) | day (5); 1990-01-01 and earlier 1 Januaries as 0
//   C time       hour (5) | minute (6) | second/2 (5)
//   C2 date-time year-2010 (6) | month (4) | day (5) | hour (5) | minute (6) | second (6);
//                a year field 0 reads as the empty date 1990-01-01, so dates in 2010 lose their day
//   C2 date      0 | year-2010 (6) | month (4) | day (5)
//   compact date 16 bits LE of (year-1900) << 4 | month, then one byte day << 3
//   BCD date     YYYYMMDD, most significant digit pair first

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ByteStream.h"
#include "core/DateTime.h"

namespace RFID {

using CardBytes = LinuxLib::ByteVector;
using LinuxLib::ByteReader;
using LinuxLib::ByteWriter;
using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;

// The date the C and C2 forms store as zero.
Date emptyCardDate();

// ---- integers ----
void pushByte(ByteWriter& it, uint8_t value);
uint8_t popByte(ByteReader& it);
void pushShort(ByteWriter& it, uint16_t value);
uint16_t popShort(ByteReader& it);
void pushReverseShort(ByteWriter& it, uint16_t value);
uint16_t popReverseShort(ByteReader& it);
void pushLong(ByteWriter& it, uint32_t value);
uint32_t popLong(ByteReader& it);
void pushReverseLong(ByteWriter& it, uint32_t value);
uint32_t popReverseLong(ByteReader& it);
// Two's complement; the little-endian form is written with pushLong.
int32_t popSignedLong(ByteReader& it);
void pushReverseSignedLong(ByteWriter& it, int32_t value);
int32_t popReverseSignedLong(ByteReader& it);

// ---- dates and times ----
void pushDateC(ByteWriter& it, const Date& date);
Date popDateC(ByteReader& it);
void pushReverseDateC(ByteWriter& it, const Date& date);
// A zero year field reads as the empty date, whatever the month and day bits hold.
Date popReverseDateC(ByteReader& it);
// Odd seconds are stored one second earlier.
void pushTimeC(ByteWriter& it, const Time& time);
Time popTimeC(ByteReader& it);
// C date then C time, each little-endian.
void pushDateTimeC(ByteWriter& it, const DateTime& dateTime);
DateTime popDateTimeC(ByteReader& it);
// C2 date half then C2 time half, each little-endian.
DateTime popDateTimeC2(ByteReader& it);
void pushReverseDateTimeC2(ByteWriter& it, const DateTime& dateTime);
DateTime popReverseDateTimeC2(ByteReader& it);
void pushInvertedDateTimeC2(ByteWriter& it, const DateTime& dateTime);
DateTime popInvertedDateTimeC2(ByteReader& it);
void pushDateC2(ByteWriter& it, const Date& date);
void pushReverseDateC2(ByteWriter& it, const Date& date);
Date popReverseDateC2(ByteReader& it);
void pushReverseBCDDate(ByteWriter& it, const Date& date);
// Digits are taken at face value, not checked.
Date popReverseBCDDate(ByteReader& it);
void pushCompactDate(ByteWriter& it, const Date& date);
Date popCompactDate(ByteReader& it);
// Ten bytes: UTC offset in minutes (16 bits LE, 0xFFFF none), second, minute, hour, 0, day,
// month, year (16 bits LE). The offset written is the date-time's own, or its zone's at that
// instant; a stored offset is read as signed, so offsets west of UTC come back as written.
void pushDate(ByteWriter& it, const DateTime& dateTime);
DateTime popDate(ByteReader& it);

// ---- texts and bytes ----
// Exactly n bytes: the text cut, or filled with NUL bytes.
void pushString(ByteWriter& it, const std::string& text, std::size_t n);
// n bytes as text, white space and NUL removed at both ends.
std::string popString(ByteReader& it, std::size_t n);
// All of `bytes`, in order.
void pushVector(ByteWriter& it, const CardBytes& bytes);
// The next `n` bytes in order; `n` 0 gives an empty vector.
CardBytes popVector(ByteReader& it, std::size_t n);
CardBytes popReverseVector(ByteReader& it, std::size_t n);
// Exactly n bytes, byte i from the characters 2i and 2i+1 read as a hexadecimal number the way
// a formatted input stream reads one (leading blanks skipped, reading stops at the first
// character that cannot continue it; nothing readable, or no characters left, gives 0).
// A text longer than 2n+1 characters raises std::invalid_argument before anything is written.
void pushHexString(ByteWriter& it, const std::string& text, std::size_t n);
// n bytes as 2n upper-case hexadecimal digits.
std::string popHexString(ByteReader& it, std::size_t n);
// An identifier kept least significant byte first: the text's bytes (strict hex, else
// std::invalid_argument "Odd length!" / "Not a hex digit!"), cut or filled with zero bytes at
// the end to n, written in reverse order.
void pushInstanceID(ByteWriter& it, const std::string& text, std::size_t n);
std::string popInstanceID(ByteReader& it, std::size_t n);

}  // namespace RFID
