#include "Korvel/Codecs/CardUtils.h"

#include <algorithm>
#include <stdexcept>

#include "core/String.h"

namespace RFID {

namespace {

constexpr int CBaseYear = 1990;
constexpr int C2BaseYear = 2010;
constexpr int CompactBaseYear = 1900;

// The calendar fields of a date-time, read without another round through mktime.
struct Fields {
  int year, month, day, hour, minute, second;
};

Fields fieldsOf(const DateTime& dateTime) {
  const struct tm tm = dateTime.toCTime();
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

uint32_t yearOffset(int year, int base, int largest) {
  return static_cast<uint32_t>(std::clamp(year - base, 0, largest));
}

// ---- C forms ----

Fields fieldsOf(const Date& date) {
  return {date.year(), date.month(), date.day(), 0, 0, 0};
}

// A date-time from calendar fields with one normalisation: month and day below 1 count as 1
// (as Date does) and the time of day wraps at midnight without moving the date (as Time does).
DateTime dateTimeOf(Fields f) {
  const int secondOfDay = ((f.hour * 3600 + f.minute * 60 + f.second) % 86400 + 86400) % 86400;
  struct tm tm {};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = std::max(f.month, 1) - 1;
  tm.tm_mday = std::max(f.day, 1);
  tm.tm_hour = secondOfDay / 3600;
  tm.tm_min = secondOfDay / 60 % 60;
  tm.tm_sec = secondOfDay % 60;
  return DateTime::fromCTime(tm).addSeconds(0);
}

uint16_t dateCField(const Fields& f) {
  const uint32_t field = yearOffset(f.year, CBaseYear, 127) << 9 | static_cast<uint32_t>(f.month & 0xF) << 5 |
                         static_cast<uint32_t>(f.day & 0x1F);
  // Offset 0 on 1 January: 1990-01-01 and every earlier 1 January are stored as the empty date.
  return field == 0x0021 ? 0 : static_cast<uint16_t>(field);
}

Fields dateFieldsFromC(uint32_t field) {
  return {CBaseYear + static_cast<int>(field >> 9),
          static_cast<int>(field >> 5 & 0xF),
          static_cast<int>(field & 0x1F),
          0,
          0,
          0};
}

Date dateFromC(uint32_t field) {
  const Fields f = dateFieldsFromC(field);
  return Date(f.year, f.month, f.day);
}

uint16_t timeCField(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour << 11 | (minute & 0x3F) << 5 | (second / 2 & 0x1F));
}

// The time fields of a C time, on the given date fields.
Fields withTimeFromC(Fields date, uint32_t field) {
  date.hour = static_cast<int>(field >> 11);
  date.minute = static_cast<int>(field >> 5 & 0x3F);
  date.second = static_cast<int>(field & 0x1F) * 2;
  return date;
}

// ---- C2 forms ----

// Before 2010, and the first instant of 2010, are the all-zero field.
bool beforeC2(const Fields& f) {
  return f.year < C2BaseYear || (f.year == C2BaseYear && f.month == 1 && f.day == 1 && f.hour == 0 &&
                                 f.minute == 0 && f.second == 0);
}

uint32_t c2Word(const DateTime& dateTime) {
  const Fields f = fieldsOf(dateTime);
  if (beforeC2(f)) return 0;
  const uint32_t dateHalf = yearOffset(f.year, C2BaseYear, 63) << 10 |
                            static_cast<uint32_t>(f.month & 0xF) << 6 |
                            static_cast<uint32_t>(f.day & 0x1F) << 1 | static_cast<uint32_t>(f.hour >> 4 & 1);
  const uint32_t timeHalf = static_cast<uint32_t>(f.hour & 0xF) << 12 |
                            static_cast<uint32_t>(f.minute & 0x3F) << 6 |
                            static_cast<uint32_t>(f.second & 0x3F);
  return dateHalf << 16 | timeHalf;
}

// The C2 date half without its hour bit.
uint16_t c2DateField(const Date& date) {
  const Fields f = fieldsOf(date);
  if (beforeC2(f)) return 0;
  return static_cast<uint16_t>(yearOffset(f.year, C2BaseYear, 63) << 9 |
                               static_cast<uint32_t>(f.month & 0xF) << 5 |
                               static_cast<uint32_t>(f.day & 0x1F));
}

// A zero year field is the empty date, whatever the month and day bits hold.
Fields c2DateFields(uint32_t yearField, uint32_t month, uint32_t day) {
  if (yearField == 0) return {CBaseYear, 1, 1, 0, 0, 0};
  return {C2BaseYear + static_cast<int>(yearField), static_cast<int>(month), static_cast<int>(day), 0, 0, 0};
}

DateTime dateTimeFromC2(uint32_t word) {
  const uint32_t dateHalf = word >> 16;
  const uint32_t timeHalf = word & 0xFFFF;
  Fields f = c2DateFields(dateHalf >> 10, dateHalf >> 6 & 0xF, dateHalf >> 1 & 0x1F);
  f.hour = static_cast<int>((dateHalf & 1) << 4 | timeHalf >> 12);
  f.minute = static_cast<int>(timeHalf >> 6 & 0x3F);
  f.second = static_cast<int>(timeHalf & 0x3F);
  return dateTimeOf(f);
}

// ---- texts ----

// White space as the C library knows it: space, tab, line feed, vertical tab, form feed, return.
bool isBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isBlankOrNul(char c) {
  return c == '\0' || isBlank(c);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte of pushHexString: up to two characters read as an unsigned 16-bit hexadecimal
// number the way operator>> reads one (blanks, a sign, a "0x" prefix), its low byte kept.
uint8_t hexPairByte(const std::string& text, std::size_t start) {
  const std::size_t end = std::min(text.size(), start + 2);
  std::size_t i = start;
  while (i < end && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i + 1 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) return 0;
  unsigned value = 0;
  for (; i < end && hexDigitValue(text[i]) >= 0; ++i)
    value = value * 16 + static_cast<unsigned>(hexDigitValue(text[i]));
  return static_cast<uint8_t>(negative ? 0u - value : value);
}

}  // namespace

Date emptyCardDate() {
  return Date(CBaseYear, 1, 1);
}

// ---- integers ----

void pushByte(ByteWriter& it, uint8_t value) {
  it.byte(value);
}

uint8_t popByte(ByteReader& it) {
  return it.byte();
}

void pushShort(ByteWriter& it, uint16_t value) {
  it.le16(value);
}

uint16_t popShort(ByteReader& it) {
  return it.le16();
}

void pushReverseShort(ByteWriter& it, uint16_t value) {
  it.be16(value);
}

uint16_t popReverseShort(ByteReader& it) {
  return it.be16();
}

void pushLong(ByteWriter& it, uint32_t value) {
  it.le32(value);
}

uint32_t popLong(ByteReader& it) {
  return it.le32();
}

void pushReverseLong(ByteWriter& it, uint32_t value) {
  it.be32(value);
}

uint32_t popReverseLong(ByteReader& it) {
  return it.be32();
}

int32_t popSignedLong(ByteReader& it) {
  return static_cast<int32_t>(it.le32());
}

void pushReverseSignedLong(ByteWriter& it, int32_t value) {
  it.be32(static_cast<uint32_t>(value));
}

int32_t popReverseSignedLong(ByteReader& it) {
  return static_cast<int32_t>(it.be32());
}

// ---- dates and times ----

void pushDateC(ByteWriter& it, const Date& date) {
  it.le16(dateCField(fieldsOf(date)));
}

Date popDateC(ByteReader& it) {
  return dateFromC(it.le16());
}

void pushReverseDateC(ByteWriter& it, const Date& date) {
  it.be16(dateCField(fieldsOf(date)));
}

Date popReverseDateC(ByteReader& it) {
  const uint16_t field = it.be16();
  return field < 0x0200 ? emptyCardDate() : dateFromC(field);
}

void pushTimeC(ByteWriter& it, const Time& time) {
  it.le16(timeCField(time.hour(), time.minute(), time.second()));
}

Time popTimeC(ByteReader& it) {
  const Fields f = withTimeFromC({}, it.le16());
  return Time(f.hour, f.minute, f.second);
}

void pushDateTimeC(ByteWriter& it, const DateTime& dateTime) {
  const Fields f = fieldsOf(dateTime);
  const uint32_t date = dateCField(f);
  it.le32(static_cast<uint32_t>(timeCField(f.hour, f.minute, f.second)) << 16 | date);
}

DateTime popDateTimeC(ByteReader& it) {
  const uint32_t fields = it.le32();
  return dateTimeOf(withTimeFromC(dateFieldsFromC(fields & 0xFFFF), fields >> 16));
}

DateTime popDateTimeC2(ByteReader& it) {
  const uint32_t halves = it.le32();  // date half in the low 16 bits, time half in the high
  return dateTimeFromC2((halves & 0xFFFF) << 16 | halves >> 16);
}

void pushReverseDateTimeC2(ByteWriter& it, const DateTime& dateTime) {
  it.be32(c2Word(dateTime));
}

DateTime popReverseDateTimeC2(ByteReader& it) {
  return dateTimeFromC2(it.be32());
}

void pushInvertedDateTimeC2(ByteWriter& it, const DateTime& dateTime) {
  it.le32(c2Word(dateTime));
}

DateTime popInvertedDateTimeC2(ByteReader& it) {
  return dateTimeFromC2(it.le32());
}

void pushDateC2(ByteWriter& it, const Date& date) {
  it.le16(c2DateField(date));
}

void pushReverseDateC2(ByteWriter& it, const Date& date) {
  it.be16(c2DateField(date));
}

Date popReverseDateC2(ByteReader& it) {
  const uint16_t field = it.be16();
  const Fields f = c2DateFields(field >> 9 & 0x3F, field >> 5 & 0xF, field & 0x1F);
  return Date(f.year, f.month, f.day);
}

void pushReverseBCDDate(ByteWriter& it, const Date& date) {
  it.be32(date.toBCD());
}

Date popReverseBCDDate(ByteReader& it) {
  return Date::fromBCD(it.be32());
}

void pushCompactDate(ByteWriter& it, const Date& date) {
  const uint32_t offset = static_cast<uint32_t>(std::max(date.year() - CompactBaseYear, 0));
  const uint32_t yearMonth = (offset << 4 | static_cast<uint32_t>(date.month() & 0xF)) & 0xFFFF;
  const uint32_t day = static_cast<uint32_t>(date.day() << 3) & 0xFF;
  it.le24(day << 16 | yearMonth);
}

Date popCompactDate(ByteReader& it) {
  const uint32_t field = it.le24();
  const uint32_t yearMonth = field & 0xFFFF;
  return Date(CompactBaseYear + static_cast<int>(yearMonth >> 4), static_cast<int>(yearMonth & 0xF),
              static_cast<int>(field >> 16 >> 3));
}

void pushDate(ByteWriter& it, const DateTime& dateTime) {
  const Fields f = fieldsOf(dateTime);
  const auto offsetMinutes = static_cast<uint16_t>(dateTime.utcOffset() / 60);
  it.bytes(LinuxLib::ByteBuilder()
               .le16(offsetMinutes)
               .byte(static_cast<uint8_t>(f.second))
               .byte(static_cast<uint8_t>(f.minute))
               .byte(static_cast<uint8_t>(f.hour))
               .byte(0)
               .byte(static_cast<uint8_t>(f.day))
               .byte(static_cast<uint8_t>(f.month))
               .le16(static_cast<uint16_t>(f.year))
               .take());
}

DateTime popDate(ByteReader& it) {
  const CardBytes field = it.bytes(10);
  ByteReader fields(field);
  const uint16_t offset = fields.le16();
  const int second = fields.byte();
  const int minute = fields.byte();
  const int hour = fields.byte();
  fields.skip(1);
  const int day = fields.byte();
  const int month = fields.byte();
  const int year = fields.le16();
  const int utcOffset =
      offset == LinuxLib::UtcOffsetUnset ? LinuxLib::UtcOffsetUnset : static_cast<int16_t>(offset);
  return DateTime(Date(year, month, day), Time(hour, minute, second, utcOffset));
}

// ---- texts and bytes ----

void pushString(ByteWriter& it, const std::string& text, std::size_t n) {
  CardBytes field(n, 0);
  std::copy_n(text.begin(), std::min(n, text.size()), field.begin());
  it.bytes(field);
}

std::string popString(ByteReader& it, std::size_t n) {
  const CardBytes field = it.bytes(n);
  auto first = std::find_if_not(field.begin(), field.end(),
                                [](uint8_t c) { return isBlankOrNul(static_cast<char>(c)); });
  auto last = std::find_if_not(field.rbegin(), std::make_reverse_iterator(first),
                               [](uint8_t c) { return isBlankOrNul(static_cast<char>(c)); });
  return std::string(first, last.base());
}

void pushVector(ByteWriter& it, const CardBytes& bytes) {
  it.bytes(bytes);
}

CardBytes popVector(ByteReader& it, std::size_t n) {
  return it.bytes(n);
}

CardBytes popReverseVector(ByteReader& it, std::size_t n) {
  CardBytes bytes = it.bytes(n);
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

void pushHexString(ByteWriter& it, const std::string& text, std::size_t n) {
  if (text.size() > 2 * n + 1) {
    throw std::invalid_argument(
        LinuxLib::String::format("A %zu-byte hexadecimal field cannot take %zu characters", n, text.size()));
  }
  CardBytes field(n, 0);
  for (std::size_t i = 0; i < n; ++i) field[i] = hexPairByte(text, 2 * i);
  it.bytes(field);
}

std::string popHexString(ByteReader& it, std::size_t n) {
  return LinuxLib::String::toHex(it.bytes(n));
}

void pushInstanceID(ByteWriter& it, const std::string& text, std::size_t n) {
  CardBytes bytes = LinuxLib::String::fromHex(text);
  bytes.resize(n, 0);
  std::reverse(bytes.begin(), bytes.end());
  it.bytes(bytes);
}

std::string popInstanceID(ByteReader& it, std::size_t n) {
  return LinuxLib::String::toHex(popReverseVector(it, n));
}

}  // namespace RFID
