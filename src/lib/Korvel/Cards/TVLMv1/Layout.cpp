#include "Korvel/Cards/TVLMv1/Layout.h"

#include "Korvel/Cards/TVLMv1/CardReader.h"

namespace TVLMv1 {

using LinuxLib::Variant;
using RFID::ByteReader;
using RFID::ByteWriter;
using RFID::FileSpec;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

namespace {

constexpr const char* TimestampFormat = "%Y-%m-%dT%H:%M:%S";  // no zone letter on this card

Variant decodeStatus(ByteReader& in) {
  return Variant(CardReader::statusToStr(in.byte()));
}
void encodeStatus(ByteWriter& out, const Variant& value) {
  out.byte(static_cast<uint8_t>(CardReader::statusFromStr(value.toString())));
}
Variant decodeType(ByteReader& in) {
  return Variant(CardReader::typeToStr(in.byte()));
}
void encodeType(ByteWriter& out, const Variant& value) {
  out.byte(static_cast<uint8_t>(CardReader::typeFromStr(value.toString())));
}

Variant decodeTimestamp(ByteReader& in) {
  return Variant(RFID::popDateTimeC(in).toString(TimestampFormat));
}
void encodeTimestamp(ByteWriter& out, const Variant& value) {
  if (value.type() != Variant::String) throw std::invalid_argument("not a date and time text");
  // The engine's parser takes the common form, which differs only by the zone letter.
  RFID::pushDateTimeC(out, RFID::parseDateTime(Variant(value.toString() + "Z")));
}

const RFID::FieldCodec Status{"status", 1, decodeStatus, encodeStatus};
const RFID::FieldCodec Type{"type", 1, decodeType, encodeType};
const RFID::FieldCodec Timestamp{"timestamp", 4, decodeTimestamp, encodeTimestamp};
const RFID::FieldCodec Id{"id", 11, Codec::decodeText, Codec::encodeText};

}  // namespace

const RecordLayout& cardInfoLayout() {
  static const RecordLayout layout(
      16, {{0, &Codec::U8, "version"}, {1, &Status, "status"}, {2, &Codec::U16, "customsId"}});
  return layout;
}

const RecordLayout& usageLogLayout() {
  static const RecordLayout layout(32, {{0, &Type, "type"},
                                        {1, &Timestamp, "timestamp"},
                                        {5, &Codec::U32, "usageCounter"},
                                        {9, &Id, "deviceId"},
                                        {20, &Id, "locationId"}});
  return layout;
}

const std::vector<FileSpec>& files() {
  static const std::vector<FileSpec> table{
      FileSpec::standard(File::CardInfo, 16, 0x0000),
      FileSpec::value(File::UsageCounter, 0xFF00, 0, 0, 0xFFFFFF),
      FileSpec::cyclic(File::UsageLog, 32, 32, 0x0000),
  };
  return table;
}

}  // namespace TVLMv1
