#include "core/String.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/LogText.h"

namespace LinuxLib {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

bool isTrimmed(char c) {
  return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

// Calls add(piece) for every non-empty piece between delimiters.
template <typename Add>
void forEachToken(const std::string& text, const std::string& delimiters, Add add) {
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    add(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = text.find_first_not_of(delimiters, end);
  }
}

}  // namespace

std::string String::format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list retry;
  va_copy(retry, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string result;
  if (length >= static_cast<int>(sizeof buffer)) {
    result.resize(static_cast<std::size_t>(length));
    std::vsnprintf(result.data(), result.size() + 1, format, retry);
  } else if (length > 0) {
    result.assign(buffer, static_cast<std::size_t>(length));
  }
  va_end(retry);
  return result;
}

std::string String::interval(uint64_t seconds) {
  static constexpr struct {
    double divisor;
    const char* format;
  } units[] = {
      {2592000.0, "%.1f months"}, {86400.0, "%.1f days"}, {3600.0, "%.1f hours"}, {60.0, "%.1f mins"}};
  const double count = static_cast<double>(seconds);
  for (const auto& unit : units) {
    const double quotient = count / unit.divisor;
    if (quotient > 1) return format(unit.format, quotient);
  }
  return format("%llu secs", static_cast<unsigned long long>(seconds));
}

std::string String::bytes(uint64_t count) {
  const double value = static_cast<double>(count);
  if (value / 1e9 > 1) return format("%.1f GB", value / 1e9);
  if (value / 1e6 > 1) return format("%.1f MB", value / 1e6);
  return format("%.1f KB", value / 1000.0);
}

std::string String::escape(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        result += "\\t";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      default:
        result += c;
    }
  }
  return result;
}

std::string String::join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += separator;
    result += parts[i];
  }
  return result;
}

std::string String::toHex(const std::vector<unsigned char>& bytes) {
  return toHex(bytes.data(), bytes.size());
}

std::string String::toHex(const unsigned char* data, std::size_t length) {
  std::string result;
  result.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    result += hexDigits[data[i] >> 4];
    result += hexDigits[data[i] & 0x0F];
  }
  return result;
}

std::vector<unsigned char> String::fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("Odd length!");
  auto nibble = [](char c) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* found = upper == '\0' ? nullptr : std::strchr(hexDigits, upper);
    if (found == nullptr) throw std::invalid_argument("Not a hex digit!");
    return static_cast<unsigned char>(found - hexDigits);
  };
  std::vector<unsigned char> result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    result.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return result;
}

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits of `text` as an integer of the radix, or false when there are none or one is
// not a digit of it.
bool readDigits(std::string_view text, unsigned radix, String::Number& number) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(digitValue(c));
    if (digit >= radix) return false;
    if (number.magnitude > (ULLONG_MAX - digit) / radix) number.beyond64Bits = true;
    number.magnitude = number.magnitude * radix + digit;
  }
  number.kind = String::Number::Integer;
  return true;
}

bool allDecimalDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number with a fraction or an exponent: digits with a point among them (at least
// one digit), then an optional exponent of "e" or "E", a sign and digits; or inf or nan.
bool readDecimal(std::string_view text, String::Number& number) {
  if (text == "inf" || text == "nan") {
    number.kind = String::Number::Decimal;
    number.value = text == "inf" ? HUGE_VAL : std::nan("");
    if (number.negative) number.value = -number.value;
    return true;
  }
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  if (whole.size() + fraction.size() == 0 || !allDecimalDigits(whole) || !allDecimalDigits(fraction))
    return false;
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool below = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !allDecimalDigits(digits)) return false;
    // Far enough beyond any double either way: no more digits needed.
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000LL);
    if (below) exponent = -exponent;
  } else if (point == std::string_view::npos) {
    return false;  // plain digits: an integer
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return false;
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range, or so close to 0 that no double holds it: either way no whole
    // number a type holds. Infinity stands for the first, the smallest double for the second;
    // the place of the first digit that is not 0 tells them apart.
    const std::size_t lead = whole.find_first_not_of('0');
    const long long place = lead != std::string_view::npos
                                ? static_cast<long long>(whole.size() - lead)
                                : -static_cast<long long>(fraction.find_first_not_of('0'));
    value = place + exponent > 0 ? HUGE_VAL : std::numeric_limits<double>::denorm_min();
  } else if (error != std::errc()) {
    return false;
  }
  number.kind = String::Number::Decimal;
  number.value = number.negative ? -value : value;
  return true;
}

// The text may come from outside: the reasons quote an excerpt.
std::invalid_argument noNumber(const std::string& text, const char* what) {
  return std::invalid_argument(std::string("not ") + what + ": '" + LogText::excerpt(text) + "'");
}

std::out_of_range outOfRange(const std::string& text, const char* type) {
  return std::out_of_range("number " + LogText::excerpt(text) + " out of range for " + type);
}

// A Decimal's value when it is whole and the type holds it; else the reason, thrown.
template <typename Integer>
Integer wholeDecimal(const String::Number& number, const std::string& text, const char* type) {
  const double value = number.value;
  if (std::isnan(value) || (std::isfinite(value) && std::trunc(value) != value))
    throw noNumber(text, "a whole number");
  // The type's highest value rounds up to the next power of two as a double: that is out.
  using Limits = std::numeric_limits<Integer>;
  if (!(value >= static_cast<double>(Limits::min()) && value < std::ldexp(1.0, Limits::digits)))
    throw outOfRange(text, type);
  return static_cast<Integer>(value);
}

}  // namespace

String::Number String::readNumber(const std::string& text, int base) {
  Number number;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    number.negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  Number integer = number;
  bool read = false;
  if (base == 16) {
    if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
    read = readDigits(rest, 16, integer);
  } else if (base == 8) {
    read = readDigits(rest, 8, integer);
  } else if (base == 0 && rest.size() > 1 && rest[0] == '0' && rest[1] == 'x') {
    read = readDigits(rest.substr(2), 16, integer);
  } else if (base == 0 && rest.size() > 1 && rest[0] == '0' && allDecimalDigits(rest)) {
    read = readDigits(rest.substr(1), 8, integer);
  } else {
    read = readDigits(rest, 10, integer);
  }
  if (read) return integer;
  if (base != 8 && base != 16 && readDecimal(rest, number)) return number;
  return Number{};
}

long long String::wholeSigned(const Number& number, const std::string& text) {
  constexpr const char* type = "a signed 64-bit integer";
  switch (number.kind) {
    case Number::Integer:
      if (number.beyond64Bits ||
          number.magnitude > (number.negative ? 1ull << 63 : static_cast<unsigned long long>(LLONG_MAX)))
        throw outOfRange(text, type);
      return number.negative ? static_cast<long long>(0 - number.magnitude)
                             : static_cast<long long>(number.magnitude);
    case Number::Decimal:
      return wholeDecimal<long long>(number, text, type);
    default:
      throw noNumber(text, "a number");
  }
}

unsigned long long String::wholeUnsigned(const Number& number, const std::string& text) {
  constexpr const char* type = "an unsigned 64-bit integer";
  switch (number.kind) {
    case Number::Integer:
      if (number.beyond64Bits || (number.negative && number.magnitude != 0)) throw outOfRange(text, type);
      return number.magnitude;
    case Number::Decimal:
      return wholeDecimal<unsigned long long>(number, text, type);
    default:
      throw noNumber(text, "a number");
  }
}

long long String::toInteger(const std::string& text, int base) {
  if (text.empty()) return 0;
  const Number number = readNumber(text, base);
  if (number.kind != Number::Integer) throw noNumber(text, "an integer");
  return wholeSigned(number, text);
}

unsigned long long String::toUnsigned(const std::string& text, int base) {
  if (text.empty()) return 0;
  const Number number = readNumber(text, base);
  if (number.kind != Number::Integer) throw noNumber(text, "an integer");
  return wholeUnsigned(number, text);
}

std::string String::fromInteger(long long value, int base, int width, char fill) {
  std::ostringstream stream;
  if (base == 16) stream << std::hex;
  stream << std::setw(width) << std::setfill(fill) << value;
  return stream.str();
}

double String::toDouble(const std::string& text) {
  if (text.empty()) return 0.0;
  const Number number = readNumber(text, 10);
  switch (number.kind) {
    case Number::Integer: {
      // Decimal digits: the double nearest to them, as the text of a double reads.
      double value = 0;
      const auto read = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
      if (read.ec == std::errc::result_out_of_range) throw outOfRange(text, "a double");
      return value;
    }
    case Number::Decimal:
      if (std::isinf(number.value) && text.find("inf") == std::string::npos)
        throw outOfRange(text, "a double");
      return number.value;
    default:
      throw noNumber(text, "a number");
  }
}

std::string String::fromDouble(double value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// The shortest scientific form tells how many significant digits read back exactly;
// printf's %g with that precision writes them in the notation fromDouble uses.
std::string String::fromDoubleExact(double value) {
  char shortest[32];
  char* const end =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
  const int digits = static_cast<int>(std::count_if(shortest, std::find(shortest, end, 'e'), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  }));
  // Six digits at least, as fromDouble writes: a number that shows whole there (100, not 1e+02)
  // keeps that text. A subnormal number's six digits would spell more than the double holds.
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", std::isnormal(value) ? std::max(digits, 6) : std::max(digits, 1),
                value);
  return text;
}

bool String::isNumeric(const std::string& text) {
  if (text.empty()) return false;
  const char first = text.front();
  if (first != '+' && first != '-' && !std::isdigit(static_cast<unsigned char>(first))) return false;
  char* end = nullptr;
  std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() + text.size();
}

bool String::toBool(const std::string& text) {
  const std::string lower = toLower(text);
  return lower == "on" || lower == "true" || lower == "high" || lower == "1" || lower.rfind('y', 0) == 0;
}

std::string String::fromBool(bool value) {
  return value ? "true" : "false";
}

std::string& String::toUpper(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string String::toUpper(const std::string& text) {
  std::string copy = text;
  return toUpper(copy);
}

std::string& String::toLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string String::toLower(const std::string& text) {
  std::string copy = text;
  return toLower(copy);
}

std::string& String::ltrim(std::string& text) {
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isTrimmed));
  return text;
}

std::string& String::rtrim(std::string& text) {
  text.erase(std::find_if_not(text.rbegin(), text.rend(), isTrimmed).base(), text.end());
  return text;
}

std::string& String::trim(std::string& text) {
  return rtrim(ltrim(text));
}

std::string String::trim(const std::string& text) {
  std::string copy = text;
  return trim(copy);
}

std::string& String::removeTrailingNewLineChar(std::string& text) {
  for (char terminator : {'\n', '\r'}) {
    const std::size_t position = text.rfind(terminator);
    if (position != std::string::npos) text.erase(position, 1);
  }
  return text;
}

std::string& String::removeComments(std::string& text, const std::string& commentChars) {
  const std::size_t position = text.find_first_of(commentChars);
  if (position != std::string::npos) text.erase(position);
  return text;
}

std::string String::replace(const std::string& text, const std::string& what, const std::string& with) {
  std::string result = text;
  const std::size_t position = what.empty() ? std::string::npos : result.find(what);
  if (position != std::string::npos) result.replace(position, what.size(), with);
  return result;
}

std::string String::erase(const std::string& text, char character) {
  std::string result = text;
  std::erase(result, character);
  return result;
}

bool String::compare(const std::string& a, const std::string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  return a.size() == b.size() && toLower(a) == toLower(b);
}

std::string String::extract(const std::string& text, const std::string& startSet, const std::string& endSet,
                            unsigned startPosition) {
  const std::size_t marker = text.find_first_of(startSet, startPosition);
  if (marker == std::string::npos) return {};
  const std::size_t begin = marker + startSet.size();
  if (begin >= text.size()) return {};
  const std::size_t end = text.find_first_of(endSet, begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  forEachToken(text, delimiters, [&](std::string piece) { pieces.push_back(std::move(piece)); });
  return pieces;
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters) {
  return tokenizeV(text, delimiters);
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters) {
  std::list<std::string> pieces;
  forEachToken(text, delimiters, [&](std::string piece) { pieces.push_back(std::move(piece)); });
  return pieces;
}

}  // namespace LinuxLib
