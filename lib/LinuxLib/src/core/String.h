#pragma once
// Text helpers used by every layer: printf-style formatting, upper-case hex, number and
// boolean conversion, trimming, tokenising. Pure functions of their arguments.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace LinuxLib {

class String {
 public:
  String() = delete;

  // Formatting
  static std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static std::string interval(uint64_t seconds);
  static std::string bytes(uint64_t count);
  static std::string escape(const std::string& text);
  static std::string join(const std::vector<std::string>& parts, const std::string& separator);

  // Hex: upper case, two digits per byte, no separators.
  static std::string toHex(const std::vector<unsigned char>& bytes);
  static std::string toHex(const unsigned char* data, std::size_t length);
  // Throws std::invalid_argument ("Odd length!", "Not a hex digit!") on malformed text.
  static std::vector<unsigned char> fromHex(const std::string& hex);

  // Numbers and booleans. A number is read from the whole text, never only as far as its
  // digits go: no blank before or after it, nothing else beside it ("12abc" and " 12" are no
  // numbers).
  //
  // What a text spells as a number: an integer of the base (base 0 takes it from the prefix:
  // "0x" hexadecimal, a leading "0" octal, else decimal; 8 and 16 as given, hexadecimal with or
  // without "0x"; any other base decimal), a sign allowed before it; or, in a decimal base, a
  // decimal number with a fraction or an exponent ("100.0", "-2.5e2", "1e+06"), or inf or nan.
  struct Number {
    enum Kind { None, Integer, Decimal } kind = None;
    bool negative = false;
    bool beyond64Bits = false;         // an Integer whose magnitude 64 bits cannot hold
    unsigned long long magnitude = 0;  // an Integer's
    double value = 0;                  // a Decimal's (infinite beyond the double range)
  };
  static Number readNumber(const std::string& text, int base = 0);
  // The value of a number that is whole: an Integer, or a Decimal without a fraction ("1e2" is
  // 100). std::invalid_argument for no number or one with a fraction, std::out_of_range for one
  // the type cannot hold; `text` is quoted in the reason.
  static long long wholeSigned(const Number& number, const std::string& text);
  static unsigned long long wholeUnsigned(const Number& number, const std::string& text);

  // An integer of the base (as readNumber reads it, without decimal forms); the empty text is 0.
  // std::invalid_argument for text that is no integer, std::out_of_range for one beyond the type.
  static long long toInteger(const std::string& text, int base = 0);
  // As toInteger, for the whole unsigned 64-bit range.
  static unsigned long long toUnsigned(const std::string& text, int base = 0);
  static std::string fromInteger(long long value, int base = 10, int width = 1, char fill = '0');
  // A decimal number, with a fraction and an exponent or without; the empty text is 0.
  // std::invalid_argument for text that is no number, std::out_of_range beyond the double range.
  static double toDouble(const std::string& text);
  // Six significant digits, for display: 1234567.5 gives "1.23457e+06".
  static std::string fromDouble(double value);
  // The shortest text that reads back as the same double, in the same general notation, and
  // never shorter than the six digits fromDouble writes: "100", "1234567.5", "0.1", "1e+06".
  static std::string fromDoubleExact(double value);
  static bool isNumeric(const std::string& text);
  static bool toBool(const std::string& text);
  static std::string fromBool(bool value);

  // Case, trimming and editing. The reference forms change the text in place.
  static std::string& toUpper(std::string& text);
  static std::string toUpper(const std::string& text);
  static std::string& toLower(std::string& text);
  static std::string toLower(const std::string& text);
  static std::string& ltrim(std::string& text);
  static std::string& rtrim(std::string& text);
  static std::string& trim(std::string& text);
  static std::string trim(const std::string& text);
  static std::string& removeTrailingNewLineChar(std::string& text);
  static std::string& removeComments(std::string& text, const std::string& commentChars);
  static std::string replace(const std::string& text, const std::string& what, const std::string& with);
  static std::string erase(const std::string& text, char character);
  static bool compare(const std::string& a, const std::string& b, bool ignoreCase);
  static std::string extract(const std::string& text, const std::string& startSet, const std::string& endSet,
                             unsigned startPosition = 0);

  // Tokenising: every character of the set is a delimiter; empty pieces are dropped.
  static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
  static std::vector<std::string> split(const std::string& text, const std::string& delimiters);
  static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
};

}  // namespace LinuxLib
