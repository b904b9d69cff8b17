#pragma once
// One value of a record or payload, kept as text with a type tag. Numbers and flags are
// formatted into text when written and parsed again on every read, so a value reads the
// same whatever type it is asked for. The text keeps numbers whole: integers in decimal,
// doubles in the shortest form that reads back as the same double.

#include <string>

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

  // Readers convert the text whatever the tag; toInt, toUInt and the integer conversions
  // cut to 32 bits, toInt64 and toUInt64 read the whole value.
  std::string toString() const { return m_text; }
  int toInt() const;
  unsigned int toUInt() const;
  long long toInt64() const;
  unsigned long long toUInt64() const;
  double toDouble() const;
  bool toBool() const;
  // The map held by a Map value (the text parsed as JSON); an empty map for any other type.
  VariantMap toMap() const;

  operator std::string() const { return m_text; }
  operator int() const { return toInt(); }
  operator long() const { return toInt(); }
  operator unsigned int() const { return toUInt(); }
  operator unsigned long() const { return toUInt(); }
  operator char() const { return static_cast<char>(toUInt()); }
  operator unsigned char() const { return static_cast<unsigned char>(toUInt()); }
  operator short() const { return static_cast<short>(toUInt()); }
  operator unsigned short() const { return static_cast<unsigned short>(toUInt()); }
  operator double() const { return toDouble(); }
  operator bool() const { return toBool(); }

  // Text and tag both count: Int 5, UInt 5 and String "5" are three different values.
  bool operator==(const Variant& other) const { return m_type == other.m_type && m_text == other.m_text; }
  bool operator!=(const Variant& other) const { return !(*this == other); }

 private:
  Variant& assign(std::string text, Type type);

  std::string m_text;
  Type m_type = Null;
};

}  // namespace LinuxLib
