#pragma once
// How one field of a card file is stored and which value type it has in the card data. The
// type is fixed by the codec, not by where a value came from: numbers are unsigned, flags are
// booleans, dates are texts. A value read from the card and the same value given as JSON
// therefore encode to the same bytes, which is what change detection compares.
//
// Encoding refuses what it cannot store faithfully (a negative number, one wider than the
// field, text that is no number, a date text that does not parse) with std::invalid_argument;
// nothing is cut or guessed.

#include <cstdint>
#include <optional>

#include "Korvel/Codecs/CardUtils.h"
#include "Korvel/Readers/DataKeys.h"
#include "core/Variant.h"

namespace RFID {

struct FieldCodec {
  const char* name;
  unsigned width;  // bytes
  LinuxLib::Variant (*decode)(ByteReader& in);
  void (*encode)(ByteWriter& out, const LinuxLib::Variant& value);
};

namespace Codec {
// Unsigned integers, least significant byte first.
extern const FieldCodec U8;
extern const FieldCodec U16;
extern const FieldCodec U32;
// Unsigned integers, most significant byte first.
extern const FieldCodec U16BE;
extern const FieldCodec U32BE;
// Compact date "%Y-%m-%d" (2 bytes), compact date-time "%Y-%m-%dT%H:%M:%SZ" (4 bytes) and the
// 3-byte compact date "%Y-%m-%d".
extern const FieldCodec DateC;
extern const FieldCodec DateTimeC;
extern const FieldCodec CompactDate;
// One bit of a flags byte; the field names the bit. Handled by the record layout, which ORs
// the bits of one byte together.
extern const FieldCodec Flag;

// Codecs whose width is the field's: a layout makes its own FieldCodec of the width it needs
// with these functions ({"sn", 18, Codec::decodeText, Codec::encodeText}).
// Text cut or filled with zero bytes; read back without white space and zero bytes at its ends.
LinuxLib::Variant decodeText(ByteReader& in);
void encodeText(ByteWriter& out, const LinuxLib::Variant& value);
// Hexadecimal text (lower-case when read) of the whole field; a shorter text is filled with
// zero bytes, a longer one cut to the field.
LinuxLib::Variant decodeHex(ByteReader& in);
void encodeHex(ByteWriter& out, const LinuxLib::Variant& value);
}  // namespace Codec

// The check of a key's values that the codec's encoding makes: what it refuses, refused.
DataKeys::Check valueCheck(const FieldCodec& codec);
// For a layout whose hand-written decoder gave `shown` from blank bytes: a value of that kind,
// as a read may give it. A flag, an unsigned number of at most 32 bits, a date or date-time
// text of the card formats; other text is free.
DataKeys::Check shownKindCheck(const LinuxLib::Variant& shown);

// Strict hexadecimal text to bytes (an even number of digits); std::invalid_argument else.
CardBytes hexBytes(const std::string& text);

// The texts of card dates.
inline constexpr const char* DateFormat = "%Y-%m-%d";
inline constexpr const char* DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// The number fields take: a number of any kind whose value is whole, read by its value as the
// variant reads it (100, 100.0 and 1e2 alike), or text of decimal digits alone. Text in any other
// form ("1e3", " 12", "12abc") and a value with a fraction are refused, never cut.
//
// The value as an unsigned number of at most `bits` bits; anything else throws
// std::invalid_argument.
uint64_t unsignedValue(const LinuxLib::Variant& value, unsigned bits);
// As unsignedValue, taking besides hexadecimal text after "0x" ("0x1234"), as a few layouts'
// codecs do. Other digits are decimal, a leading 0 or not ("017" is 17).
uint64_t unsignedOrHex(const LinuxLib::Variant& value, unsigned bits);
// The value as a whole number from `low` to `high` (its text may have a "-" before the digits);
// anything else, null included, throws std::invalid_argument. Nothing is taken as 0 for want of
// a number.
int64_t wholeValue(const LinuxLib::Variant& value, int64_t low, int64_t high);
// The whole number a value of the forms above spells, in decimal, as an integer value (Int
// below 0, else UInt): "010" and 1e1 are 10. None for anything else. The form the layouts'
// writes are given a number in.
std::optional<LinuxLib::Variant> wholeForm(const LinuxLib::Variant& value);
// A boolean, or a number that is 0 or 1; anything else throws std::invalid_argument.
bool flagValue(const LinuxLib::Variant& value);
// Whole texts in the card date formats; anything else throws std::invalid_argument.
LinuxLib::Date parseDate(const LinuxLib::Variant& value);
LinuxLib::DateTime parseDateTime(const LinuxLib::Variant& value);

}  // namespace RFID
