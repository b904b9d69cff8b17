#pragma once
// One value of a record or payload, kept as text with a type tag. Numbers and flags are
// formatted into text when written and parsed again on every read, so a value reads the
// same whatever type it is asked for. The text keeps numbers whole: integers in decimal,
// doubles in the shortest form that reads back as the same double (with at least six digits,
// so 100.0 is "100"; 1000000.0 is "1e+06").
//
// A number is read by its value, never by its text: 100, 100.0 and 1e2 are one number, whatever
// form a host's language gave it. This is the one conversion of numbers from outside: every
// reader of a number takes it from here.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace LinuxLib {

class VariantMap;

class Variant {
 public:
  enum Type : int { Null = 0, String = 1, Int = 2, UInt = 3, Double = 4, Bool = 5, Map = 6 };

  Variant() = default;
  Variant(const std::string& text);
  Variant(const char* text);
  Variant(const std::string& text, Type type);
  // Unsigned and small types give UInt; char is taken as unsigned (0 to 255).
  Variant(char value);
  Variant(unsigned char value);
  Variant(unsigned short value);
  Variant(unsigned int value);
  Variant(unsigned long value);
  Variant(unsigned long long value);
  Variant(short value);
  Variant(int value);
  Variant(long value);
  Variant(long long value);
  Variant(double value);
  Variant(bool value);
  // The map's compact JSON form.
  Variant(const VariantMap& map);

  // Unlike the constructors, assigning a small unsigned type gives Int.
  Variant& operator=(const std::string& text);
  Variant& operator=(const char* text);
  Variant& operator=(char value);
  Variant& operator=(unsigned char value);
  Variant& operator=(short value);
  Variant& operator=(unsigned short value);
  Variant& operator=(int value);
  Variant& operator=(long value);
  Variant& operator=(unsigned int value);
  Variant& operator=(unsigned long value);
  Variant& operator=(double value);
  Variant& operator=(bool value);
  Variant& operator=(const VariantMap& map);

  Type type() const { return m_type; }
  bool isNull() const { return m_type == Null; }

  // Readers convert the text whatever the tag. The integer readers give the number's value
  // whatever form its text has: "100", "100.0", "1e2" and "1e+02" read 100, "-1e+02" reads
  // -100, "0x1f" and "017" read 31 and 15. Nothing is cut: a number with a fraction, and text
  // that is no number ("12abc", " 12", "abc"), raise std::invalid_argument, a number the type
  // cannot hold (toInt of 4294967296, toUInt of -1) std::out_of_range. Null and the empty
  // text hold no number and read 0. toDouble reads decimal text ("100", "-2.5e2") by the same
  // rules: other text raises std::invalid_argument, a number beyond the doubles std::out_of_range.
  std::string toString() const { return m_text; }
  int toInt() const;
  unsigned int toUInt() const;
  long long toInt64() const;
  unsigned long long toUInt64() const;
  double toDouble() const;
  bool toBool() const;
  // The value as a whole number of the integer type, as the readers above give it, or none
  // where they would raise, and for null and the empty text: for readers that refuse such a
  // value in words of their own.
  template <typename Integer>
  std::optional<Integer> toWhole() const;
  // Whether the type tag is a number's: Int, UInt or Double.
  bool isNumber() const { return m_type == Int || m_type == UInt || m_type == Double; }
  // The map held by a Map value (the text parsed as JSON); an empty map for any other type.
  VariantMap toMap() const;

  // The integer conversions read as the readers above, and raise as they do for a number the
  // type cannot hold (char as unsigned, 0 to 255).
  operator std::string() const { return m_text; }
  operator int() const { return toInt(); }
  operator long() const { return narrow<long>(toInt64()); }
  operator unsigned int() const { return toUInt(); }
  operator unsigned long() const { return narrow<unsigned long>(toUInt64()); }
  operator char() const { return static_cast<char>(narrow<unsigned char>(toUInt64())); }
  operator unsigned char() const { return narrow<unsigned char>(toUInt64()); }
  operator short() const { return narrow<short>(toInt64()); }
  operator unsigned short() const { return narrow<unsigned short>(toUInt64()); }
  operator double() const { return toDouble(); }
  operator bool() const { return toBool(); }

  // Numbers (Int, UInt and Double) are equal when their values are: Int -250, Double -250.0
  // and UInt 5, Int 5 are each one value. Maps are equal when their entries are, numbers by
  // value ({"a":-250} and {"a":-250.0}). Anything else needs text and tag both: String "5" is
  // no number, and differs from Int 5.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

 private:
  Variant& assign(std::string text, Type type);
  // The value when the type holds it; std::out_of_range naming the text else.
  template <typename Integer, typename Wide>
  Integer narrow(Wide value) const;
  [[noreturn]] void throwOutOfRange(const char* type) const;

  std::string m_text;
  Type m_type = Null;
};

template <typename Integer, typename Wide>
Integer Variant::narrow(Wide value) const {
  static_assert(std::is_integral_v<Integer> && std::is_integral_v<Wide>);
  if (!std::in_range<Integer>(value))
    throwOutOfRange(std::is_signed_v<Integer> ? "a signed type" : "an unsigned type");
  return static_cast<Integer>(value);
}

template <typename Integer>
std::optional<Integer> Variant::toWhole() const {
  static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
  if (m_text.empty()) return std::nullopt;
  try {
    if constexpr (std::is_signed_v<Integer>) {
      const long long value = toInt64();
      if (std::in_range<Integer>(value)) return static_cast<Integer>(value);
    } else {
      const unsigned long long value = toUInt64();
      if (std::in_range<Integer>(value)) return static_cast<Integer>(value);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace LinuxLib
