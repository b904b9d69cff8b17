#include "core/String.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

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

// A stream over the digits of text, set to the base: 0 takes it from the prefix (0x
// hexadecimal, a leading 0 octal, else decimal).
std::istringstream numberStream(const std::string& text, int base) {
  std::istringstream stream;
  if (base == 0) {
    if (text.rfind("0x", 0) == 0) {
      stream.str(text.substr(2));
      stream >> std::hex;
    } else if (text.rfind('0', 0) == 0) {
      stream.str(text.substr(1));
      stream >> std::oct;
    } else {
      stream.str(text);
    }
  } else {
    stream.str(text);
    if (base == 16) stream >> std::hex;
    if (base == 8) stream >> std::oct;
  }
  return stream;
}

template <typename Integer>
Integer readInteger(const std::string& text, int base) {
  std::istringstream stream = numberStream(text, base);
  Integer value = 0;
  stream >> value;
  return value;
}

}  // namespace

long long String::toInteger(const std::string& text, int base) {
  return readInteger<long long>(text, base);
}

unsigned long long String::toUnsigned(const std::string& text, int base) {
  return readInteger<unsigned long long>(text, base);
}

std::string String::fromInteger(long long value, int base, int width, char fill) {
  std::ostringstream stream;
  if (base == 16) stream << std::hex;
  stream << std::setw(width) << std::setfill(fill) << value;
  return stream.str();
}

double String::toDouble(const std::string& text) {
  std::istringstream stream(text);
  double value = 0.0;
  stream >> value;
  return value;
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
  char text[32];
  std::snprintf(text, sizeof text, "%.*g", std::max(digits, 1), value);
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
