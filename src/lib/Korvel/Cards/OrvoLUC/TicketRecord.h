#pragma once
// A fixed-size block of a ticket described by a table of its fields: each field's offset, its
// stored form and its key in the card data. Bytes no field names are written as zeros and
// never read. Several fields may share a byte (flags and nibbles), each taking its own bits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/Readers/DataKeys.h"
#include "core/VariantMap.h"

namespace OrvoLUC {

struct TicketField {
  enum class Codec {
    Byte,       // number of 8 bits
    Short,      // number of 16 bits, least significant byte first
    Timestamp,  // packed C date and time (2-second steps), text "%Y-%m-%dT%H:%M:%SZ"
    Date,       // packed C date, text "%Y-%m-%d"
    Flag,       // boolean in bit `shift` of the byte
    Nibble,     // number of the 4 bits at `shift`
    ZoneId,     // number in the high 4 bits
    ZoneCount,  // number in the low 4 bits
  };

  std::size_t offset;
  Codec codec;
  std::string key;
  unsigned shift = 0;
  // An absent optional key is stored as zero; an absent required one fails the encoding.
  bool optional = false;
};

class TicketRecord {
 public:
  using Bytes = std::vector<uint8_t>;

  TicketRecord(std::size_t size, std::vector<TicketField> fields);

  std::size_t size() const { return m_size; }
  const std::vector<TicketField>& fields() const { return m_fields; }

  // Raises std::out_of_range "Key not found: <key>" for a missing required key, and
  // std::invalid_argument naming the key for a value its field cannot hold: a number that is
  // none or does not fit (nothing is cut), a flag that is none, a date or timestamp that is not
  // a whole, valid text of its format.
  Bytes encode(const LinuxLib::VariantMap& data) const;
  // The block `made` holds from `offset` with the fields the data give laid over it: each key
  // given replaces its field, the others stay as made. Refuses as encode() does.
  Bytes encodeOver(const Bytes& made, std::size_t offset, const LinuxLib::VariantMap& data) const;
  // The fields' keys, each checked as encode() checks its value.
  RFID::DataKeys keys() const;
  // Sets every field's key from `bytes`, which hold at least size() bytes from `offset`:
  // numbers as integer variants, flags as booleans, dates and timestamps as text.
  void decode(const Bytes& bytes, std::size_t offset, LinuxLib::VariantMap& data) const;

 private:
  std::size_t m_size;
  std::vector<TicketField> m_fields;
};

}  // namespace OrvoLUC
