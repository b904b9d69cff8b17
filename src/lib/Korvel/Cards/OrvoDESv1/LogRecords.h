#pragma once
// The two records of the card's transaction log, as small maps with their byte forms: the
// 6-byte header (capacity, size, next slot) and the 16-byte entry, whose form is the same on
// the card and in the TCP card protocol. Every multi-byte number is big-endian.

#include <cstdint>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/VariantMap.h"

namespace OrvoDESv1 {

using Bytes = std::vector<uint8_t>;

class Element {
 public:
  virtual ~Element() = default;

  virtual LinuxLib::VariantMap toMap() const { return m_map; }
  virtual void fromMap(const LinuxLib::VariantMap& map) { m_map = map; }
  virtual Bytes toVector() const = 0;
  // Raises std::invalid_argument when the bytes are fewer than the form needs.
  virtual void fromVector(const Bytes& bytes) = 0;

 protected:
  LinuxLib::VariantMap m_map;
};

class LogHeader : public Element {
 public:
  static constexpr unsigned Size = 6;
  static constexpr int DefaultCapacity = 115;

  LogHeader();

  int capacity() const { return m_map["capacity"].toInt(); }
  int size() const { return m_map["size"].toInt(); }
  int next() const { return m_map["next"].toInt(); }
  void setCapacity(int capacity) { m_map.set("capacity", capacity); }
  void setSize(int size) { m_map.set("size", size); }
  void setNext(int next) { m_map.set("next", next); }

  // Each value cut to its low 16 bits.
  Bytes toVector() const override;
  void fromVector(const Bytes& bytes) override;
};

class LogEntry : public Element {
 public:
  static constexpr unsigned Size = 16;
  static constexpr unsigned TerminalIdSize = 5;
  static constexpr const char* TimestampFormat = "%Y%m%d%H%M%S";

  // Amount 0, no terminal, the current local date and time.
  LogEntry();

  int amount() const { return m_map["amount"].toInt(); }
  std::string terminalID() const { return m_map["terminalID"].toString(); }
  LinuxLib::DateTime timestamp() const;
  void setAmount(int amount) { m_map.set("amount", amount); }
  void setTerminalID(const std::string& id) { m_map.set("terminalID", id); }
  void setTimestamp(const LinuxLib::DateTime& time) { m_map.set("timestamp", time.toString(TimestampFormat)); }

  // The identifier cut or padded with zero bytes to 5; the timestamp's text must be whole
  // (std::invalid_argument else), so that no entry goes out with a made-up date.
  Bytes toVector() const override;
  // The identifier is taken up to its first zero byte; a day or month of 0 reads as 1.
  void fromVector(const Bytes& bytes) override;
};

// Text of a 14-digit "%Y%m%d%H%M%S" timestamp; anything else raises std::invalid_argument.
LinuxLib::DateTime parseTimestamp(const std::string& text);
// The date of a card's day, month and year bytes: a day or month of 0 stands for 1.
LinuxLib::Date cardDate(unsigned day, unsigned month, unsigned year);

// The slot of the n-th newest entry (n = 0 the newest) of a ring whose next slot is `next`.
// Raises std::invalid_argument for a capacity of 0 or a next slot outside the ring.
unsigned ringSlot(unsigned next, unsigned n, unsigned capacity);
// Byte offset of a slot in the log file.
constexpr unsigned slotOffset(unsigned slot) { return LogHeader::Size + LogEntry::Size * slot; }

}  // namespace OrvoDESv1
