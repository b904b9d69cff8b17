#include "core/Variant.h"

#include <stdexcept>

#include "core/String.h"
#include "core/VariantJson.h"
#include "core/VariantMap.h"

namespace LinuxLib {

namespace {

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
Variant::Variant(double value) : m_text(LinuxLib::String::fromDoubleExact(value)), m_type(Double) {}
Variant::Variant(bool value) : m_text(LinuxLib::String::fromBool(value)), m_type(Bool) {}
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
  return assign(LinuxLib::String::fromDoubleExact(value), Double);
}
Variant& Variant::operator=(bool value) {
  return assign(LinuxLib::String::fromBool(value), Bool);
}
Variant& Variant::operator=(const VariantMap& map) {
  return assign(mapText(map), Map);
}

int Variant::toInt() const {
  return static_cast<int>(LinuxLib::String::toInteger(m_text, 0));
}

unsigned int Variant::toUInt() const {
  return static_cast<unsigned int>(LinuxLib::String::toInteger(m_text, 0));
}

long long Variant::toInt64() const {
  return LinuxLib::String::toInteger(m_text, 0);
}

unsigned long long Variant::toUInt64() const {
  return LinuxLib::String::toUnsigned(m_text, 0);
}

double Variant::toDouble() const {
  return LinuxLib::String::toDouble(m_text);
}

bool Variant::toBool() const {
  return LinuxLib::String::toBool(m_text);
}

VariantMap Variant::toMap() const {
  VariantMap map;
  if (m_type == Map) map.fromJson(VariantJson::parse(m_text));
  return map;
}

}  // namespace LinuxLib
