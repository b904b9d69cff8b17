#include "Korvel/Cards/OrvoDESv1/LogRecords.h"

#include <cctype>
#include <stdexcept>

#include <algorithm>

namespace OrvoDESv1 {

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Time;

namespace {
void requireBytes(const Bytes& bytes, unsigned size, const char* what) {
  if (bytes.size() < size)
    throw std::invalid_argument(std::string(what) + " needs " + std::to_string(size) + " bytes, got " +
                                std::to_string(bytes.size()));
}

unsigned u16(const Bytes& b, size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }
void putU16(Bytes& b, unsigned value) {
  b.push_back(uint8_t(value >> 8));
  b.push_back(uint8_t(value));
}
}  // namespace

LogHeader::LogHeader() {
  setCapacity(DefaultCapacity);
  setSize(0);
  setNext(0);
}

Bytes LogHeader::toVector() const {
  Bytes bytes;
  putU16(bytes, unsigned(capacity()) & 0xFFFF);
  putU16(bytes, unsigned(size()) & 0xFFFF);
  putU16(bytes, unsigned(next()) & 0xFFFF);
  return bytes;
}

void LogHeader::fromVector(const Bytes& bytes) {
  requireBytes(bytes, Size, "Log header");
  setCapacity(int(u16(bytes, 0)));
  setSize(int(u16(bytes, 2)));
  setNext(int(u16(bytes, 4)));
}

LogEntry::LogEntry() {
  setAmount(0);
  setTerminalID("");
  setTimestamp(DateTime::currentDateTime());
}

DateTime LogEntry::timestamp() const { return DateTime::fromString(m_map["timestamp"].toString(), TimestampFormat); }

Bytes LogEntry::toVector() const {
  const DateTime time = parseTimestamp(m_map["timestamp"].toString());
  const Date date = time.date();
  const Time clock = time.time();
  Bytes bytes(TerminalIdSize, 0);
  const std::string id = terminalID();
  std::copy_n(id.begin(), std::min<size_t>(id.size(), TerminalIdSize), bytes.begin());
  bytes.push_back(uint8_t(date.day()));
  bytes.push_back(uint8_t(date.month()));
  putU16(bytes, unsigned(date.year()));
  bytes.push_back(uint8_t(clock.hour()));
  bytes.push_back(uint8_t(clock.minute()));
  bytes.push_back(uint8_t(clock.second()));
  const auto amount = static_cast<uint32_t>(this->amount());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(amount >> shift));
  return bytes;
}

void LogEntry::fromVector(const Bytes& bytes) {
  requireBytes(bytes, Size, "Log entry");
  std::string id;
  for (unsigned i = 0; i < TerminalIdSize && bytes[i] != 0; ++i) id.push_back(char(bytes[i]));
  setTerminalID(id);
  const Date date = cardDate(bytes[5], bytes[6], u16(bytes, 7));
  setTimestamp(DateTime(date, Time(bytes[9], bytes[10], bytes[11])));
  const uint32_t raw = uint32_t(bytes[12]) << 24 | uint32_t(bytes[13]) << 16 | uint32_t(bytes[14]) << 8 | bytes[15];
  setAmount(static_cast<int32_t>(raw));
}

DateTime parseTimestamp(const std::string& text) {
  bool digits = text.size() == 14;
  for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (!digits) throw std::invalid_argument("Invalid timestamp: '" + text + "'");
  const auto number = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  if (!Date::isValid(year, month, day) || !Time::isValid(hour, minute, second))
    throw std::invalid_argument("Invalid timestamp: '" + text + "'");
  return DateTime(Date(year, month, day), Time(hour, minute, second));
}

Date cardDate(unsigned day, unsigned month, unsigned year) {
  return Date(int(year), month ? int(month) : 1, day ? int(day) : 1);
}

unsigned ringSlot(unsigned next, unsigned n, unsigned capacity) {
  if (capacity == 0) throw std::invalid_argument("Log capacity is 0");
  if (next >= capacity)
    throw std::invalid_argument("Log slot " + std::to_string(next) + " outside a log of " +
                                std::to_string(capacity));
  return (next + capacity - 1 - n % capacity) % capacity;
}

}  // namespace OrvoDESv1
