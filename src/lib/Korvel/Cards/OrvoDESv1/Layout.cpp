#include "Korvel/Cards/OrvoDESv1/Layout.h"

#include "Korvel/Cards/OrvoDESv1/LogRecords.h"

namespace OrvoDESv1 {

using LinuxLib::ByteReader;
using LinuxLib::ByteWriter;
using LinuxLib::Variant;
using RFID::FieldCodec;
using RFID::FileSpec;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

namespace {

Variant decodeDate(ByteReader& in) {
  const unsigned day = in.byte(), month = in.byte(), year = in.be16();
  if (day == 0 && month == 0 && year == 0) return Variant("");
  return Variant(cardDate(day, month, year).toString(RFID::DateFormat));
}

void encodeDate(ByteWriter& out, const Variant& value) {
  // The empty text a read gives for no date; a null is no text at all, and refused.
  if (value.type() == Variant::String && value.toString().empty()) {
    for (int i = 0; i < 4; ++i) out.byte(0);
    return;
  }
  const LinuxLib::Date date = RFID::parseDate(value);
  out.byte(uint8_t(date.day()));
  out.byte(uint8_t(date.month()));
  out.be16(uint16_t(date.year()));
}

// Text up to its first zero byte; written cut or filled with zero bytes.
Variant decodeZeroText(ByteReader& in) {
  std::string text;
  bool ended = false;
  while (in.remaining() > 0) {
    const uint8_t c = in.byte();
    ended = ended || c == 0;
    if (!ended) text.push_back(char(c));
  }
  return Variant(text);
}

// Numbers the record keeps signed, as a new record's defaults are.
Variant decodeSignedByte(ByteReader& in) {
  return Variant(int(in.byte()));
}
Variant decodeSignedWord(ByteReader& in) {
  return Variant(int(in.be16()));
}
void encodeByte(ByteWriter& out, const Variant& value) {
  out.byte(uint8_t(RFID::unsignedValue(value, 8)));
}
void encodeWord(ByteWriter& out, const Variant& value) {
  out.be16(uint16_t(RFID::unsignedValue(value, 16)));
}
const FieldCodec SignedByte{"signedByte", 1, decodeSignedByte, encodeByte};
const FieldCodec SignedWord{"signedWord", 2, decodeSignedWord, encodeWord};

const FieldCodec Name{"name", 30, decodeZeroText, Codec::encodeText};
const FieldCodec SerialNumber{"studentSN", 20, decodeZeroText, Codec::encodeText};
const FieldCodec BlockedFlag{
    "blocked", 1, [](ByteReader& in) { return Variant(in.byte() != 0); },
    [](ByteWriter& out, const Variant& value) { out.byte(RFID::flagValue(value) ? 1 : 0); }};

}  // namespace

const FieldCodec DayMonthYear{"dayMonthYear", 4, decodeDate, encodeDate};

const RecordLayout& passengerLayout() {
  static const RecordLayout layout(55, {{0, &SignedByte, "userGroup"},
                                        {1, &Name, "passengerName"},
                                        {31, &SerialNumber, "studentSN"},
                                        {51, &DayMonthYear, "expiryDate"}});
  return layout;
}

const RecordLayout& blockLayout() {
  static const RecordLayout layout(35, {{0, &DayMonthYear, "date"}, {4, &BlockedFlag, "blocked"}});
  return layout;
}

const RecordLayout& logHeaderLayout() {
  static const RecordLayout layout(
      LogHeader::Size, {{0, &SignedWord, "capacity"}, {2, &SignedWord, "size"}, {4, &SignedWord, "next"}});
  return layout;
}

const std::vector<FileSpec>& files() {
  // Key 1 reads; key 2 writes the passenger's details and credits; debits and the other
  // files take either. Every transfer is enciphered, value reading included.
  static const std::vector<FileSpec> table{
      FileSpec::value(File::Balance, 0x1120, 0, 0, BalanceLimit, true, false),
      FileSpec::standard(File::Passenger, 55, 0x1220),
      FileSpec::standard(File::Log, LogFileSize, 0x1120),
      FileSpec::standard(File::Block, 35, 0x1120),
  };
  return table;
}

}  // namespace OrvoDESv1
