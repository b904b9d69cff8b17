#include "Korvel/Cards/OrvoLUC/TicketRecord.h"

#include <stdexcept>

#include "Korvel/Codecs/CardUtils.h"
#include "Korvel/Layouts/FieldCodec.h"

namespace OrvoLUC {

using Codec = TicketField::Codec;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

constexpr unsigned NibbleMax = 0x0F;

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

uint8_t bitsOf(const TicketField& field, const Variant& value) {
  const unsigned number = value.toUInt();
  switch (field.codec) {
    case Codec::Flag:
      return static_cast<uint8_t>(value.toBool() ? 1u << field.shift : 0u);
    case Codec::Nibble:
      return static_cast<uint8_t>((number & NibbleMax) << field.shift);
    case Codec::ZoneId:
      return static_cast<uint8_t>(number <= NibbleMax ? number << 4 : 0u);
    case Codec::ZoneCount:
      return static_cast<uint8_t>(number <= NibbleMax ? number : NibbleMax);
    default:
      return 0;
  }
}

}  // namespace

TicketRecord::TicketRecord(std::size_t size, std::vector<TicketField> fields)
    : m_size(size), m_fields(std::move(fields)) {
  for (const TicketField& field : m_fields)
    if (field.offset + widthOf(field.codec) > m_size)
      throw std::logic_error("Ticket field '" + field.key + "' lies outside its record");
}

TicketRecord::Bytes TicketRecord::encode(const VariantMap& data) const {
  Bytes bytes(m_size, 0x00);
  for (const TicketField& field : m_fields) {
    if (field.optional && !data.exists(field.key)) continue;
    const Variant& value = data[field.key];
    RFID::ByteWriter at(bytes.begin() + static_cast<long>(field.offset), bytes.end());
    switch (field.codec) {
      case Codec::Byte:
        RFID::pushByte(at, static_cast<uint8_t>(value.toUInt()));
        break;
      case Codec::Short:
        RFID::pushShort(at, static_cast<uint16_t>(value.toUInt()));
        break;
      case Codec::Timestamp:
        RFID::pushDateTimeC(at, RFID::parseDateTime(value));
        break;
      case Codec::Date:
        RFID::pushDateC(at, RFID::parseDate(value));
        break;
      default:
        bytes[field.offset] |= bitsOf(field, value);
        break;
    }
  }
  return bytes;
}

void TicketRecord::decode(const Bytes& bytes, std::size_t offset, VariantMap& data) const {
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
        data[field.key] = static_cast<int>(bytes[at] >> 4);
        break;
      case Codec::ZoneCount:
        data[field.key] = static_cast<int>(bytes[at] & NibbleMax);
        break;
    }
  }
}

}  // namespace OrvoLUC
