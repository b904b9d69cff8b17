/*
 * Converts card fields between their stored bytes and Variant values, and checks values before
 * they are written. Each codec pairs a decode with an encode function; number encoders pass
 * through unsignedValue and date encoders through parseDate or parseDateTime, so a bad value is
 * refused before its bytes go out. valueCheck reuses a codec as a validator by encoding into a
 * scratch buffer and decoding it again, while shownKindCheck derives a check from a sample value.
 * The number readers share numberKind as their gate and turn conversion failures into
 * std::invalid_argument, which callers here also catch as a plain "does not match".
 */
#include "Korvel/Layouts/FieldCodec.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include "core/LogText.h"
#include "core/String.h"

namespace RFID {

using LinuxLib::Variant;

namespace {

bool allDigits(const std::string& text) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits. A 20-digit text may still
  // overflow, which the later conversion has to report; a longer one is refused even if it is only
  // leading zeros.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The broken-down fields of a whole text in `format`, or an exception.
std::tm parseWhole(const Variant& value, const char* format, const char* what) {
  if (value.type() != Variant::String) throw std::invalid_argument(std::string("not a ") + what + " text");
  // Zeroed because strptime sets only the fields its format names; a date alone would otherwise
  // leave the time fields undefined.
  std::tm tm{};
  const std::string text = value.toString();
  // The whole text and the whole format, nothing left of either.
  const char* end = strptime(text.c_str(), format, &tm);
  // strptime returns null on a mismatch, else the first unread character, so "2024-03-05x" stops
  // at the "x" and is refused.
  if (!end || *end != '\0')
    throw std::invalid_argument(std::string("not a ") + what + " text: '" + text + "'");
  return tm;
}

template <unsigned Bits, uint64_t (ByteReader::*Read)(std::size_t)>
Variant decodeUnsigned(ByteReader& in) {
  return Variant(static_cast<unsigned long long>((in.*Read)(Bits / 8)));
}

template <unsigned Bits, bool BigEndian>
void encodeUnsigned(ByteWriter& out, const Variant& value) {
  // The range check comes before the first byte is written: 300 for an 8-bit field throws here and
  // leaves the writer untouched.
  const uint64_t number = unsignedValue(value, Bits);
  if (BigEndian)
    out.be(number, Bits / 8);
  else
    out.le(number, Bits / 8);
}

Variant decodeDateC(ByteReader& in) {
  return Variant(popDateC(in).toString(DateFormat));
}
void encodeDateC(ByteWriter& out, const Variant& value) {
  pushDateC(out, parseDate(value));
}
Variant decodeDateTimeC(ByteReader& in) {
  return Variant(popDateTimeC(in).toString(DateTimeFormat));
}
void encodeDateTimeC(ByteWriter& out, const Variant& value) {
  pushDateTimeC(out, parseDateTime(value));
}
Variant decodeCompactDate(ByteReader& in) {
  return Variant(popCompactDate(in).toString(DateFormat));
}
void encodeCompactDate(ByteWriter& out, const Variant& value) {
  pushCompactDate(out, parseDate(value));
}

// The table entry needs functions to point to, but one bit cannot be placed without its record
// layout, so a direct call fails loudly.
Variant decodeFlag(ByteReader&) {
  throw std::logic_error("a flag is decoded by its record layout");
}
void encodeFlag(ByteWriter&, const Variant&) {
  throw std::logic_error("a flag is encoded by its record layout");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CardBytes hexBytes(const std::string& text) {
  // An even length also keeps text[i + 1] below in range. Empty text passes and gives no bytes.
  if (text.size() % 2) throw std::invalid_argument("odd number of hexadecimal digits");
  CardBytes bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("not hexadecimal text");
    // "3f" gives 3 << 4 | 15, which is 63.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

namespace Codec {

// Takes all that remains, so the caller must hand over a reader limited to the field.
Variant decodeText(ByteReader& in) {
  return Variant(popString(in, in.remaining()));
}

void encodeText(ByteWriter& out, const Variant& value) {
  if (value.type() != Variant::String) throw std::invalid_argument("not a text");
  pushString(out, value.toString(), out.remaining());
}

Variant decodeHex(ByteReader& in) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : in.rest()) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return Variant(text);
}

void encodeHex(ByteWriter& out, const Variant& value) {
  if (value.type() != Variant::String) throw std::invalid_argument("not hexadecimal text");
  CardBytes bytes = hexBytes(value.toString());
  // One resize both fills and cuts: with 4 bytes remaining, "abcd" becomes ab cd 00 00, and
  // "0102030405" loses its 05.
  bytes.resize(out.remaining(), 0);
  out.bytes(bytes);
}

// The width given here must equal the template's bits divided by 8, since valueCheck sizes its
// scratch buffer from it.
const FieldCodec U8{"u8", 1, decodeUnsigned<8, &ByteReader::le>, encodeUnsigned<8, false>};
const FieldCodec U16{"u16", 2, decodeUnsigned<16, &ByteReader::le>, encodeUnsigned<16, false>};
const FieldCodec U32{"u32", 4, decodeUnsigned<32, &ByteReader::le>, encodeUnsigned<32, false>};
const FieldCodec U16BE{"u16be", 2, decodeUnsigned<16, &ByteReader::be>, encodeUnsigned<16, true>};
const FieldCodec U32BE{"u32be", 4, decodeUnsigned<32, &ByteReader::be>, encodeUnsigned<32, true>};
const FieldCodec DateC{"dateC", 2, decodeDateC, encodeDateC};
const FieldCodec DateTimeC{"dateTimeC", 4, decodeDateTimeC, encodeDateTimeC};
const FieldCodec CompactDate{"compactDate", 3, decodeCompactDate, encodeCompactDate};
const FieldCodec Flag{"flag", 1, decodeFlag, encodeFlag};
}  // namespace Codec

DataKeys::Check valueCheck(const FieldCodec& codec) {
  // Flag is recognised by address, so a copy of it would miss this branch and reach encodeFlag,
  // which throws.
  if (&codec == &Codec::Flag) return DataKeys::asGiven(flagValue);
  // The codec is held by reference and must outlive the returned check; the constants above do, a
  // codec local to a function would not.
  return [&codec](const Variant& value) {
    CardBytes scratch(codec.width, 0);
    ByteWriter out(scratch);
    codec.encode(out, value);
    // The field's bytes read back tell its kind. A number is taken as the whole number the
    // value spells in decimal (a codec may read its bits back otherwise, as unsigned), or as
    // the card holds it where the value spells none ("0x1f"); anything else as given.
    ByteReader in(scratch);
    const Variant stored = codec.decode(in);
    return stored.isNumber() ? wholeForm(value).value_or(stored) : value;
  };
}

DataKeys::Check shownKindCheck(const Variant& shown) {
  switch (shown.type()) {
    case Variant::Bool:
      return DataKeys::asGiven(flagValue);
    case Variant::Int:
    case Variant::UInt:
      return [](const Variant& value) { return Variant(static_cast<unsigned long long>(unsignedValue(value, 32))); };
    case Variant::String:
      // Parsing serves as a probe here: a refusal only means the sample is not of that format, and
      // the next one is tried.
      try {
        parseDateTime(shown);
        return DataKeys::asGiven(parseDateTime);
      } catch (const std::invalid_argument&) {
      }
      try {
        parseDate(shown);
        return DataKeys::asGiven(parseDate);
      } catch (const std::invalid_argument&) {
      }
      return {};
    default:
      return {};
  }
}

namespace {

// The value's text for a reason: text from outside is cut short.
std::string quoted(const Variant& value) {
  return "'" + LinuxLib::LogText::excerpt(value.toString()) + "'";
}

// Whether a whole-number field takes the value's kind: a number of any kind, whose value the
// variant reads, or decimal digits (after a "-" where `minus`), read as the decimal number they
// spell ("0144" is 144).
bool numberKind(const Variant& value, bool minus) {
  if (value.isNumber()) return true;
  if (value.type() != Variant::String) return false;
  const std::string text = value.toString();
  // A lone "-" leaves an empty rest, which allDigits refuses, as it does the second sign in "--5".
  return allDigits(minus && !text.empty() && text[0] == '-' ? text.substr(1) : text);
}

// The number the value's text reads, by `read`, that fits `bits` bits; refused else.
template <typename Read>
uint64_t unsignedFitting(const Variant& value, unsigned bits, Read read) {
  uint64_t number = 0;
  try {
    number = read();
  } catch (const std::out_of_range&) {
    // out_of_range covers both ends of the range, so the sign in the text decides which message
    // fits.
    const bool negative = !value.toString().empty() && value.toString()[0] == '-';
    throw std::invalid_argument((negative ? "negative number " : "number too large: ") + value.toString());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("not a whole unsigned number: " + value.toString());
  }
  // Shifting a 64-bit number by 64 is undefined, hence the guard. For 8 bits, 255 >> 8 is 0 and
  // fits, while 256 >> 8 is 1 and is refused.
  if (bits < 64 && number >> bits)
    throw std::invalid_argument("number " + std::to_string(number) + " does not fit " + std::to_string(bits) +
                                " bits");
  return number;
}

}  // namespace

uint64_t unsignedValue(const Variant& value, unsigned bits) {
  if (!numberKind(value, false)) throw std::invalid_argument("not a number: " + quoted(value));
  // The conversion is passed as a lambda so that it runs inside unsignedFitting's try block, where
  // its exceptions are reworded.
  return unsignedFitting(value, bits, [&] {
    return value.isNumber() ? value.toUInt64() : LinuxLib::String::toUnsigned(value.toString(), 10);
  });
}

uint64_t unsignedOrHex(const Variant& value, unsigned bits) {
  using LinuxLib::String;
  const std::string text = value.toString();
  // Only a lower-case "0x" at the very start counts; "0X1F" goes on to unsignedValue and is
  // refused there as not being digits.
  if (value.type() != Variant::String || text.rfind("0x", 0) != 0) return unsignedValue(value, bits);
  const String::Number number = String::readNumber(text, 16);
  // The length test refuses a bare "0x", which has no digits to read.
  if (text.size() <= 2 || number.kind != String::Number::Integer)
    throw std::invalid_argument("not a number: " + quoted(value));
  return unsignedFitting(value, bits, [&] { return String::wholeUnsigned(number, text); });
}

int64_t wholeValue(const Variant& value, int64_t low, int64_t high) {
  // Shared by two failures: a number too large for int64_t, and one that converts but lies beyond
  // the limits, which are themselves allowed.
  const auto outside = [&] {
    return std::invalid_argument(value.toString() + " outside " + std::to_string(low) + ".." +
                                 std::to_string(high));
  };
  if (!numberKind(value, true)) throw std::invalid_argument("not a whole number: " + quoted(value));
  int64_t number = 0;
  try {
    number = value.isNumber() ? value.toInt64() : LinuxLib::String::toInteger(value.toString(), 10);
  } catch (const std::out_of_range&) {
    throw outside();
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("not a whole number: " + quoted(value));
  }
  if (number < low || number > high) throw outside();
  return number;
}

std::optional<Variant> wholeForm(const Variant& value) {
  if (!numberKind(value, true)) return std::nullopt;
  try {
    // The signed reading goes first because it alone can keep a negative number: "-5" becomes an
    // Int, "010" the UInt 10.
    const int64_t number = wholeValue(value, INT64_MIN, INT64_MAX);
    return number < 0 ? Variant(static_cast<long long>(number)) : Variant(static_cast<unsigned long long>(number));
  } catch (const std::invalid_argument&) {
  }
  // Reached by numbers above INT64_MAX such as 9223372036854775808, which still fit unsigned; what
  // fails here too has no whole form.
  try {
    return Variant(static_cast<unsigned long long>(unsignedValue(value, 64)));
  } catch (const std::invalid_argument&) {
  }
  return std::nullopt;
}

bool flagValue(const Variant& value) {
  if (value.type() == Variant::Bool) return value.toBool();
  if (value.isNumber()) {
    const auto number = value.toWhole<int>();
    // Other numbers fall through to the throw, so 2 is refused and not taken as true.
    if (number == 0 || number == 1) return number == 1;
  }
  throw std::invalid_argument("not a flag: " + quoted(value));
}

LinuxLib::Date parseDate(const Variant& value) {
  const std::tm tm = parseWhole(value, DateFormat, "date");
  // strptime checks each field by itself and lets 2023-02-30 through, so the calendar check is
  // made here. tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
  if (!LinuxLib::Date::isValid(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday))
    throw std::invalid_argument("not a date: '" + value.toString() + "'");
  return LinuxLib::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

LinuxLib::DateTime parseDateTime(const Variant& value) {
  const std::tm tm = parseWhole(value, DateTimeFormat, "date and time");
  if (!LinuxLib::Date::isValid(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) ||
      !LinuxLib::Time::isValid(tm.tm_hour, tm.tm_min, tm.tm_sec))
    throw std::invalid_argument("not a date and time: '" + value.toString() + "'");
  // The fields are used as parsed, without mktime, so the local time zone cannot shift them.
  return LinuxLib::DateTime(LinuxLib::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                            LinuxLib::Time(tm.tm_hour, tm.tm_min, tm.tm_sec));
}

}  // namespace RFID
