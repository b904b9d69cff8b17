#include "core/Variant.h"

#include <cmath>
#include <stdexcept>

#include "core/LogText.h"
#include "core/String.h"
#include "core/VariantJson.h"
#include "core/VariantMap.h"

namespace LinuxLib {

namespace {

using Text = LinuxLib::String;

// Plain decimal, as String::fromInteger(value, 10, 1) writes it; std::to_string also keeps
// unsigned values above the signed 64-bit range positive.
template <typename Integer>
std::string decimal(Integer value) {
  return std::to_string(value);
}

const char* checkedText(const char* text) {
  if (text == nullptr) throw std::logic_error("Variant: construction from a null text pointer");
  return text;
}

std::string mapText(const VariantMap& map) {
  return map.toJson().dump();
}

// Two numbers by value, exactly: integers as integers, a double against an integer only where
// the double is whole (a 64-bit integer may have no double of its own value). A number's text
// that is no number (a variant made with a type and a text of its own) equals no other.
bool sameNumber(const Variant& a, const Variant& b) {
  const Text::Number x = Text::readNumber(a.toString()), y = Text::readNumber(b.toString());
  if (x.kind == Text::Number::None || y.kind == Text::Number::None) return false;
  if (x.kind == Text::Number::Integer && y.kind == Text::Number::Integer)
    return !x.beyond64Bits && !y.beyond64Bits && x.magnitude == y.magnitude &&
           (x.negative == y.negative || x.magnitude == 0);
  if (x.kind == Text::Number::Decimal && y.kind == Text::Number::Decimal) return x.value == y.value;
  const Text::Number& integer = x.kind == Text::Number::Integer ? x : y;
  const Text::Number& decimal = x.kind == Text::Number::Integer ? y : x;
  const double value = decimal.value;
  if (integer.beyond64Bits || !std::isfinite(value) || std::trunc(value) != value) return false;
  if ((value < 0) != (integer.negative && integer.magnitude != 0)) return false;
  const double magnitude = std::fabs(value);
  return magnitude < 18446744073709551616.0 &&
         static_cast<unsigned long long>(magnitude) == integer.magnitude;
}

// Two maps by their entries, numbers by value: {"amount":-250} and {"amount":-250.0} are one
// group. A text that is no map equals no other.
bool sameMap(const Variant& a, const Variant& b) {
  try {
    return a.toMap() == b.toMap();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Variant::Variant(const std::string& text) : m_text(text), m_type(String) {}
Variant::Variant(const char* text) : m_text(checkedText(text)), m_type(String) {}
Variant::Variant(const std::string& text, Type type) : m_text(text), m_type(type) {}
Variant::Variant(char value) : m_text(decimal(static_cast<unsigned char>(value))), m_type(UInt) {}
Variant::Variant(unsigned char value) : m_text(decimal(value)), m_type(UInt) {}
Variant::Variant(unsigned short value) : m_text(decimal(value)), m_type(UInt) {}
Variant::Variant(unsigned int value) : m_text(decimal(value)), m_type(UInt) {}
Variant::Variant(unsigned long value) : m_text(decimal(value)), m_type(UInt) {}
Variant::Variant(unsigned long long value) : m_text(decimal(value)), m_type(UInt) {}
Variant::Variant(short value) : m_text(decimal(value)), m_type(Int) {}
Variant::Variant(int value) : m_text(decimal(value)), m_type(Int) {}
Variant::Variant(long value) : m_text(decimal(value)), m_type(Int) {}
Variant::Variant(long long value) : m_text(decimal(value)), m_type(Int) {}
Variant::Variant(double value) : m_text(Text::fromDoubleExact(value)), m_type(Double) {}
Variant::Variant(bool value) : m_text(Text::fromBool(value)), m_type(Bool) {}
Variant::Variant(const VariantMap& map) : m_text(mapText(map)), m_type(Map) {}

Variant& Variant::assign(std::string text, Type type) {
  m_text = std::move(text);
  m_type = type;
  return *this;
}

Variant& Variant::operator=(const std::string& text) {
  return assign(text, String);
}
Variant& Variant::operator=(const char* text) {
  return assign(checkedText(text), String);
}
Variant& Variant::operator=(char value) {
  return assign(decimal(static_cast<unsigned char>(value)), Int);
}
Variant& Variant::operator=(unsigned char value) {
  return assign(decimal(value), Int);
}
Variant& Variant::operator=(short value) {
  return assign(decimal(value), Int);
}
Variant& Variant::operator=(unsigned short value) {
  return assign(decimal(value), Int);
}
Variant& Variant::operator=(int value) {
  return assign(decimal(value), Int);
}
Variant& Variant::operator=(long value) {
  return assign(decimal(value), Int);
}
Variant& Variant::operator=(unsigned int value) {
  return assign(decimal(value), UInt);
}
Variant& Variant::operator=(unsigned long value) {
  return assign(decimal(value), UInt);
}
Variant& Variant::operator=(double value) {
  return assign(Text::fromDoubleExact(value), Double);
}
Variant& Variant::operator=(bool value) {
  return assign(Text::fromBool(value), Bool);
}
Variant& Variant::operator=(const VariantMap& map) {
  return assign(mapText(map), Map);
}

int Variant::toInt() const {
  return narrow<int>(toInt64());
}

unsigned int Variant::toUInt() const {
  return narrow<unsigned int>(toUInt64());
}

long long Variant::toInt64() const {
  if (m_text.empty()) return 0;
  return Text::wholeSigned(Text::readNumber(m_text), m_text);
}

unsigned long long Variant::toUInt64() const {
  if (m_text.empty()) return 0;
  return Text::wholeUnsigned(Text::readNumber(m_text), m_text);
}

double Variant::toDouble() const {
  return Text::toDouble(m_text);
}

bool Variant::toBool() const {
  return Text::toBool(m_text);
}

bool Variant::operator==(const Variant& other) const {
  if (m_type == other.m_type && m_text == other.m_text) return true;
  if (isNumber() && other.isNumber()) return sameNumber(*this, other);
  return m_type == Map && other.m_type == Map && sameMap(*this, other);
}

void Variant::throwOutOfRange(const char* type) const {
  throw std::out_of_range("number " + LogText::excerpt(m_text) + " out of range for " + type);
}

VariantMap Variant::toMap() const {
  VariantMap map;
  if (m_type == Map) map.fromJson(VariantJson::parse(m_text));
  return map;
}

}  // namespace LinuxLib
