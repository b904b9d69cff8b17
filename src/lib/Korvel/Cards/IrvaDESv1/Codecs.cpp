#include "Korvel/Cards/IrvaDESv1/Codecs.h"

#include <climits>
#include <stdexcept>

namespace IrvaDESv1::Codec {

using LinuxLib::Variant;
using RFID::ByteReader;
using RFID::ByteWriter;
using RFID::DateFormat;
using RFID::DateTimeFormat;

namespace {

Variant decodeCompactDate(ByteReader& in) { return Variant(RFID::popReverseDateC(in).toString(DateFormat)); }
void encodeCompactDate(ByteWriter& out, const Variant& v) { RFID::pushReverseDateC(out, RFID::parseDate(v)); }

Variant decodePacked(ByteReader& in) { return Variant(RFID::popReverseDateTimeC2(in).toString(DateTimeFormat)); }
void encodePacked(ByteWriter& out, const Variant& v) { RFID::pushReverseDateTimeC2(out, RFID::parseDateTime(v)); }

Variant decodeBcd(ByteReader& in) { return Variant(RFID::popReverseBCDDate(in).toString(DateFormat)); }
void encodeBcd(ByteWriter& out, const Variant& v) { RFID::pushReverseBCDDate(out, RFID::parseDate(v)); }

Variant decodeCharacter(ByteReader& in) { return Variant(std::string(1, static_cast<char>(in.byte()))); }
void encodeCharacter(ByteWriter& out, const Variant& v) {
  const std::string text = v.toString();
  if (v.type() != Variant::String || text.empty()) throw std::invalid_argument("not a character");
  out.byte(static_cast<uint8_t>(text[0]));
}

Variant decodeZeroTrue(ByteReader& in) { return Variant(in.byte() == 0); }
void encodeZeroTrue(ByteWriter& out, const Variant& v) { out.byte(RFID::flagValue(v) ? 0 : 1); }
Variant decodeOneTrue(ByteReader& in) { return Variant(in.byte() == 1); }
void encodeOneTrue(ByteWriter& out, const Variant& v) { out.byte(RFID::flagValue(v) ? 1 : 0); }

Variant decodeHexUpper(ByteReader& in) { return Variant(RFID::popHexString(in, in.remaining())); }
void encodeHexStrict(ByteWriter& out, const Variant& v) {
  if (v.type() != Variant::String) throw std::invalid_argument("not hexadecimal text");
  const RFID::CardBytes bytes = RFID::hexBytes(v.toString());
  if (bytes.size() != out.remaining())
    throw std::invalid_argument("'" + v.toString() + "' is not " + std::to_string(out.remaining()) + " bytes");
  out.bytes(bytes);
}

Variant decodeS32(ByteReader& in) { return Variant(in.be32()); }
// A signed or an unsigned 32-bit number: the bits are the same.
void encodeS32(ByteWriter& out, const Variant& v) {
  out.be32(static_cast<uint32_t>(RFID::wholeValue(v, INT32_MIN, UINT32_MAX)));
}

}  // namespace

const FieldCodec CompactDate{"compactDate", 2, decodeCompactDate, encodeCompactDate};
const FieldCodec PackedDateTime{"packedDateTime", 4, decodePacked, encodePacked};
const FieldCodec BcdDate{"bcdDate", 4, decodeBcd, encodeBcd};
const FieldCodec Character{"character", 1, decodeCharacter, encodeCharacter};
const FieldCodec ZeroMeansTrue{"zeroMeansTrue", 1, decodeZeroTrue, encodeZeroTrue};
const FieldCodec OneMeansTrue{"oneMeansTrue", 1, decodeOneTrue, encodeOneTrue};

const FieldCodec Hex1{"hex", 1, decodeHexUpper, encodeHexStrict};
const FieldCodec Hex2{"hex", 2, decodeHexUpper, encodeHexStrict};
const FieldCodec Hex5{"hex", 5, decodeHexUpper, encodeHexStrict};
const FieldCodec Hex8{"hex", 8, decodeHexUpper, encodeHexStrict};
const FieldCodec S32{"s32", 4, decodeS32, encodeS32};

uint8_t notWritten(const std::string& text) {
  throw std::invalid_argument("'" + text + "' is a field this side never writes");
}

}  // namespace IrvaDESv1::Codec
