/*
 * Turns a table of fields into the bytes of a ticket block and back again. Encoding starts from a
 * block of zeros and lays in one field after another; decoding walks the same table and fills the
 * card data. Laying new values over an existing block is a decode, a merge by key and a fresh
 * encode, and checking a single value runs the same field encoder on a scratch block. The bounds
 * check made at construction is what lets the later steps index by field offset unchecked.
 */
#include "Korvel/Cards/OrvoLUC/TicketRecord.h"

#include <cctype>
#include <stdexcept>

#include "Korvel/Codecs/CardUtils.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "core/String.h"

namespace OrvoLUC {

using Codec = TicketField::Codec;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

constexpr unsigned NibbleMax = 0x0F;

// Must agree with what encodeField() pushes and decode() pops, because the constructor's bounds
// check relies on it. The default covers the codecs that stay within one byte.
std::size_t widthOf(Codec codec) {
  switch (codec) {
    case Codec::Short:
    case Codec::Date:
      return 2;
    case Codec::Timestamp:
      return 4;
    default:
      return 1;
  }
}

// A whole number for a field of `bits` bits: a number, decimal digits, or hexadecimal text ("0x1234").
unsigned numberOf(const Variant& value, unsigned bits) {
  return static_cast<unsigned>(RFID::unsignedOrHex(value, bits));
}

// A flag: a boolean, 0 or 1, or one of the texts on/off, true/false, high/low, yes/no.
bool flagOf(const Variant& value) {
  if (value.type() == Variant::Bool) return value.toBool();
  const std::string text = LinuxLib::String::toLower(value.toString());
  for (const char* yes : {"1", "on", "true", "high", "yes", "y"})
    if (text == yes) return true;
  for (const char* no : {"0", "off", "false", "low", "no", "n"})
    if (text == no) return false;
  throw std::invalid_argument("not a flag: '" + value.toString() + "'");
}

// The field's bits already in position, the rest zero: a Flag with shift 3 gives 0x08 when set, a
// ZoneId of 5 gives 0x50, a ZoneCount of 3 gives 0x03. The two zone codecs ignore `shift`.
uint8_t bitsOf(const TicketField& field, const Variant& value) {
  if (field.codec == Codec::Flag) return static_cast<uint8_t>(flagOf(value) ? 1u << field.shift : 0u);
  const unsigned shift = field.codec == Codec::ZoneId ? 4 : field.codec == Codec::ZoneCount ? 0 : field.shift;
  return static_cast<uint8_t>(numberOf(value, 4) << shift);
}

// Puts the field's value into `bytes`, ORed in where fields share a byte; a value the field
// cannot hold throws std::invalid_argument.
void encodeField(const TicketField& field, const Variant& value, TicketRecord::Bytes& bytes) {
  RFID::ByteWriter at(bytes.begin() + static_cast<long>(field.offset), bytes.end());
  switch (field.codec) {
    case Codec::Byte:
      RFID::pushByte(at, static_cast<uint8_t>(numberOf(value, 8)));
      break;
    case Codec::Short:
      RFID::pushShort(at, static_cast<uint16_t>(numberOf(value, 16)));
      break;
    case Codec::Timestamp:
      RFID::pushDateTimeC(at, RFID::parseDateTime(value));
      break;
    case Codec::Date:
      RFID::pushDateC(at, RFID::parseDate(value));
      break;
    default:
      // ORed, not assigned, so a neighbour's bits survive: 0x50 then 0x03 leaves 0x53. This needs
      // a byte that started at zero, as old bits are not cleared.
      bytes[field.offset] |= bitsOf(field, value);
      break;
  }
}

}  // namespace

TicketRecord::TicketRecord(std::size_t size, std::vector<TicketField> fields)
    : m_size(size), m_fields(std::move(fields)) {
  // A Timestamp at offset 26 of a 28-byte record ends at 30 and is refused. Overlapping fields are
  // not, since flags and nibbles share bytes.
  for (const TicketField& field : m_fields)
    if (field.offset + widthOf(field.codec) > m_size)
      throw std::logic_error("Ticket field '" + field.key + "' lies outside its record");
}

TicketRecord::Bytes TicketRecord::encode(const VariantMap& data) const {
  Bytes bytes(m_size, 0x00);
  for (const TicketField& field : m_fields) {
    if (field.optional && !data.exists(field.key)) continue;
    // Outside the try, so a missing required key keeps its own error instead of being reported as
    // an invalid value.
    const Variant& value = data[field.key];
    try {
      encodeField(field, value, bytes);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("Invalid value of " + field.key + ": " + e.what());
    }
  }
  return bytes;
}

// With 0x53 in a zone byte and only a count of 7 given, the id 5 is decoded and encoded again,
// giving 0x57. Bytes no field names come out as zero, whatever `made` held there.
TicketRecord::Bytes TicketRecord::encodeOver(const Bytes& made, std::size_t offset, const VariantMap& data) const {
  VariantMap record;
  decode(made, offset, record);
  for (const TicketField& field : m_fields)
    if (data.exists(field.key)) record.set(field.key, data[field.key]);
  return encode(record);
}

RFID::DataKeys TicketRecord::keys() const {
  RFID::DataKeys keys;
  // Each check captures copies of the field and the size, not `this`, so the keys may outlive the
  // record.
  for (const TicketField& field : m_fields)
    keys.add(field.key, [field, size = m_size](const Variant& value) {
      Bytes scratch(size, 0x00);
      encodeField(field, value, scratch);
      // As the card will hold it, so that the writer and the answer hold what the codec read
      // ("0x64" and 1e2 as 100, "on" as true); dates and times as given, their one text form.
      if (field.codec == Codec::Timestamp || field.codec == Codec::Date) return value;
      VariantMap held;
      TicketRecord(size, {field}).decode(scratch, 0, held);
      return held[field.key];
    });
  return keys;
}

void TicketRecord::decode(const Bytes& bytes, std::size_t offset, VariantMap& data) const {
  // Longer input is accepted, so a block may be followed by other data such as its MAC.
  if (bytes.size() < offset + m_size) throw std::out_of_range("Ticket record shorter than its fields");
  for (const TicketField& field : m_fields) {
    const std::size_t at = offset + field.offset;
    RFID::ByteReader in(bytes.begin() + static_cast<long>(at), bytes.end());
    switch (field.codec) {
      case Codec::Byte:
        data[field.key] = static_cast<int>(RFID::popByte(in));
        break;
      case Codec::Short:
        data[field.key] = static_cast<int>(RFID::popShort(in));
        break;
      case Codec::Timestamp:
        data[field.key] = RFID::popDateTimeC(in).toString(RFID::DateTimeFormat);
        break;
      case Codec::Date:
        data[field.key] = RFID::popDateC(in).toString(RFID::DateFormat);
        break;
      case Codec::Flag:
        data[field.key] = ((bytes[at] >> field.shift) & 1u) != 0;
        break;
      case Codec::Nibble:
        data[field.key] = static_cast<int>((bytes[at] >> field.shift) & NibbleMax);
        break;
      case Codec::ZoneId:
        // The byte is unsigned, so the shift alone leaves 0 to 15 and no mask is needed.
        data[field.key] = static_cast<int>(bytes[at] >> 4);
        break;
      case Codec::ZoneCount:
        data[field.key] = static_cast<int>(bytes[at] & NibbleMax);
        break;
    }
  }
}

}  // namespace OrvoLUC
