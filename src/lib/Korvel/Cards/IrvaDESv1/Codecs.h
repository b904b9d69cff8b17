#pragma once
// The field codecs of the Irva card family (Irva's and Zel's DESFire cards): integers most
// significant byte first, dates packed into big-endian words, BCD dates, upper-case hex, and
// bit fields of one or two bytes. Each is a RFID::FieldCodec for the layout engine's tables.

#include <cstdint>

#include "Korvel/Layouts/FieldCodec.h"

namespace IrvaDESv1::Codec {

using RFID::FieldCodec;

// Date "%Y-%m-%d" in a big-endian word: year-1990 (7 bits), month (4), day (5); a word below
// 512 is the empty date.
extern const FieldCodec CompactDate;
// Date and time "%Y-%m-%dT%H:%M:%SZ" in a big-endian 32-bit word: year-2010 (6 bits), month
// (4), day (5), hour (5), minute (6), second (6).
extern const FieldCodec PackedDateTime;
// Date "%Y-%m-%d" as eight BCD digits YYYYMMDD.
extern const FieldCodec BcdDate;
// One character as a text of that character.
extern const FieldCodec Character;
// True when the byte is 0 (the product starts at its start date), else false; written 0 / 1.
extern const FieldCodec ZeroMeansTrue;
// True when the byte is 1; written 1 / 0.
extern const FieldCodec OneMeansTrue;

// Upper-case hex text of 1, 2, 5 and 8 bytes (written strictly: exactly the field's digits).
extern const FieldCodec Hex1, Hex2, Hex5, Hex8;
// A signed 32-bit number, big-endian, read back as the unsigned number of its bits.
extern const FieldCodec S32;

// Bits [Shift, Shift+Size) of a field of `Width` bytes (big-endian unless `LittleEndian`)
// as an unsigned number; fields sharing bytes are ORed by the record layout.
template <unsigned Width, unsigned Shift, unsigned Size, bool LittleEndian = false>
LinuxLib::Variant decodeBits(RFID::ByteReader& in) {
  const uint64_t word = LittleEndian ? in.le(Width) : in.be(Width);
  return LinuxLib::Variant(static_cast<unsigned>(word >> Shift & ((1u << Size) - 1)));
}
template <unsigned Width, unsigned Shift, unsigned Size, bool LittleEndian = false>
void encodeBits(RFID::ByteWriter& out, const LinuxLib::Variant& value) {
  const uint64_t word = RFID::unsignedValue(value, Size) << Shift;
  if (LittleEndian)
    out.le(word, Width);
  else
    out.be(word, Width);
}
template <unsigned Width, unsigned Shift, unsigned Size, bool LittleEndian = false>
inline const FieldCodec Bits{"bits", Width, decodeBits<Width, Shift, Size, LittleEndian>,
                             encodeBits<Width, Shift, Size, LittleEndian>};

// A coded byte (or the bits [Shift, Shift+Size) of it) shown as the text of its value.
template <std::string (*ToStr)(uint8_t), uint8_t (*FromStr)(const std::string&), unsigned Shift = 0,
          unsigned Size = 8>
LinuxLib::Variant decodeEnum(RFID::ByteReader& in) {
  return LinuxLib::Variant(ToStr(static_cast<uint8_t>(in.byte() >> Shift & ((1u << Size) - 1))));
}
template <std::string (*ToStr)(uint8_t), uint8_t (*FromStr)(const std::string&), unsigned Shift = 0,
          unsigned Size = 8>
void encodeEnum(RFID::ByteWriter& out, const LinuxLib::Variant& value);
// Fields that are only read: the texts of a code the card never gets from this side.
uint8_t notWritten(const std::string& text);
template <std::string (*ToStr)(uint8_t), uint8_t (*FromStr)(const std::string&) = notWritten, unsigned Shift = 0,
          unsigned Size = 8>
inline const FieldCodec Enum{"enum", 1, decodeEnum<ToStr, FromStr, Shift, Size>,
                             encodeEnum<ToStr, FromStr, Shift, Size>};

template <std::string (*ToStr)(uint8_t), uint8_t (*FromStr)(const std::string&), unsigned Shift, unsigned Size>
void encodeEnum(RFID::ByteWriter& out, const LinuxLib::Variant& value) {
  if (value.type() != LinuxLib::Variant::String) throw std::invalid_argument("not a text");
  out.byte(static_cast<uint8_t>(FromStr(value.toString()) << Shift));
}

}  // namespace IrvaDESv1::Codec
