#include "Korvel/Cards/OrvoDESv4/Layout.h"

#include <stdexcept>

#include "Korvel/Layouts/MakerRecords.h"

namespace OrvoDESv4 {

using LinuxLib::Variant;
using RFID::Field;
using RFID::FileSpec;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

namespace {

Variant decodeProductType(RFID::ByteReader& in) {
  return Variant(static_cast<unsigned>(in.byte() & 0x0F));
}

// Four bits: a type that does not fit is refused, not cut.
void encodeProductType(RFID::ByteWriter& out, const Variant& value) {
  out.byte(static_cast<uint8_t>(RFID::unsignedValue(value, 4)));
}

const char* const Units[] = {"trips", "minutes", "days"};

Variant decodeValueUnit(RFID::ByteReader& in) {
  const unsigned unit = in.byte() >> 4;
  return Variant(Units[unit < 2 ? unit : 2]);
}

// One of the three unit texts; any other would read back as another unit.
void encodeValueUnit(RFID::ByteWriter& out, const Variant& value) {
  const std::string unit = value.toString();
  for (uint8_t code = 0; code < 3; ++code)
    if (value.type() == Variant::String && unit == Units[code]) {
      out.byte(static_cast<uint8_t>(code << 4));
      return;
    }
  throw std::invalid_argument("not a value unit (trips, minutes or days): '" + unit + "'");
}

const RFID::FieldCodec ProductType{"productType", 1, decodeProductType, encodeProductType};
const RFID::FieldCodec ValueUnit{"valueUnit", 1, decodeValueUnit, encodeValueUnit};
const RFID::FieldCodec Hex16{"hex", 16, Codec::decodeHex, Codec::encodeHex};
const RFID::FieldCodec Text18{"text", 18, Codec::decodeText, Codec::encodeText};

}  // namespace

const RecordLayout& productLayout() {
  static const RecordLayout layout =
      RFID::MakerRecords::productRecord({{0, &ProductType, "productType"}, {0, &ValueUnit, "valueUnit"}});
  return layout;
}

const RecordLayout& topupLogLayout() {
  static const RecordLayout layout = [] {
    std::vector<Field> fields = RFID::MakerRecords::transactionHead();
    fields.push_back({16, &Codec::U32, "actionId"});
    return RecordLayout(32, std::move(fields));
  }();
  return layout;
}

const RecordLayout& accountTokenLayout() {
  static const RecordLayout layout(16, {{0, &Hex16, "accountToken"}});
  return layout;
}

const RecordLayout& cappingLayout() {
  static const RecordLayout layout(24, {{0, &Codec::DateC, "date"},
                                        {2, &Codec::U16, "zone0Id"},
                                        {4, &Codec::U16, "zone0Count"},
                                        {6, &Codec::U16, "zone1Id"},
                                        {8, &Codec::U16, "zone1Count"},
                                        {10, &Codec::U16, "zone2Id"},
                                        {12, &Codec::U16, "zone2Count"},
                                        {14, &Codec::U16, "zone3Id"},
                                        {16, &Codec::U16, "zone3Count"},
                                        {18, &Codec::U16, "zone4Id"},
                                        {20, &Codec::U16, "zone4Count"}});
  return layout;
}

const RecordLayout& serialNumberLayout() {
  static const RecordLayout layout(18, {{0, &Text18, "sn"}});
  return layout;
}

std::string productGroup(unsigned n) {
  return "product" + std::to_string(n);
}

FileSpec serialNumberFile() {
  return FileSpec::standard(File::SerialNumber, 18, 0x1220);
}

const std::vector<FileSpec>& files() {
  static const std::vector<FileSpec> table{
      FileSpec::backup(File::State, 16, 0x1120),
      FileSpec::standard(File::Info, 16, 0x1220),
      FileSpec::backup(0x02, 16, 0x1120),
      FileSpec::backup(0x03, 16, 0x1120),
      FileSpec::backup(0x04, 16, 0x1120),
      FileSpec::value(File::ActionCounter, 0x2210, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::Balance, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::TransactionCounter, 0x1FF0, 0xFFFF, 0, 0xFFFF),
      FileSpec::cyclic(File::UsageLog, 32, 10, 0x1120),
      FileSpec::cyclic(File::TopupLog, 32, 10, 0x1120),
      FileSpec::standard(File::AccountToken, 16, 0x1220),
      FileSpec::backup(File::CappingTrips, 24, 0x1120),
      FileSpec::backup(File::CappingPurse, 24, 0x1120),
      serialNumberFile(),
  };
  return table;
}

}  // namespace OrvoDESv4
