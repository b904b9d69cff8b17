#include "Korvel/Cards/IrvaLUCv1/TicketImage.h"

#include <stdexcept>

#include "Korvel/Codecs/CardUtils.h"
#include "Korvel/Layouts/FieldCodec.h"
#include "core/DateTime.h"
#include "core/String.h"

namespace IrvaLUCv1 {

using LinuxLib::Date;
using LinuxLib::DateTime;
using LinuxLib::Variant;

namespace {

const char* const DateFormat = "%Y-%m-%d";
const char* const DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

// The value of `key` when it is a whole number that fits `width` bits; text that is no number
// or a null is refused, never taken as 0.
uint32_t field(const VariantMap& data, const std::string& key, unsigned width) {
  try {
    return static_cast<uint32_t>(RFID::wholeValue(data[key], 0, (int64_t{1} << width) - 1));
  } catch (const std::invalid_argument& e) {
    throw std::out_of_range("Value of " + key + " does not fit its " + std::to_string(width) + " bits: " + e.what());
  }
}

uint8_t byte(uint32_t value) {
  return static_cast<uint8_t>(value);
}

void putBigEndian(Image& image, size_t at, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) image[at + i] = byte(value >> (8 * (bytes - 1 - i)));
}

uint32_t bigEndian(const Image& image, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | image[at + i];
  return value;
}

// A date or date-time text that is not a whole, valid one of its format is refused, naming
// its key, rather than stored as whatever a lenient parse makes of it.
template <class Parsed>
Parsed parsed(const VariantMap& data, const std::string& key, Parsed (*parse)(const Variant&)) {
  try {
    return parse(data[key]);
  } catch (const std::invalid_argument& e) {
    throw std::out_of_range("Invalid value of " + key + ": " + e.what());
  }
}

void putDateTime(Image& image, size_t at, const VariantMap& data, const std::string& key) {
  RFID::CardBytes four(4);
  RFID::ByteWriter writer(four);
  RFID::pushReverseDateTimeC2(writer, parsed(data, key, RFID::parseDateTime));
  std::copy(four.begin(), four.end(), image.begin() + static_cast<long>(at));
}

std::string dateTimeOf(const RFID::CardBytes& four) {
  RFID::ByteReader reader(four);
  return RFID::popReverseDateTimeC2(reader).toString(DateTimeFormat);
}

std::string dateTimeAt(const Image& image, size_t at) {
  return dateTimeOf(
      RFID::CardBytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 4));
}

Variant number(uint32_t value) {
  return Variant(static_cast<int>(value));
}
Variant unsignedNumber(uint32_t value) {
  return Variant(static_cast<unsigned>(value));
}

}  // namespace

uint8_t makeBCC(const std::vector<uint8_t>& bytes) {
  uint8_t bcc = 0;
  for (const uint8_t b : bytes) bcc ^= b;
  return bcc;
}

void serializeIssueData(Image& image, const VariantMap& data) {
  const uint32_t center = field(data, "issueData/issueCenter", 4);
  const uint32_t holder = field(data, "issueData/cardHolder", 5);
  RFID::CardBytes date(2);
  RFID::ByteWriter writer(date);
  RFID::pushReverseDateC2(writer, parsed(data, "issueData/issueDate", RFID::parseDate));
  const uint32_t keyVersion = field(data, "issueData/keyVersion", 2);
  const uint32_t mapVersion = field(data, "issueData/mapVersion", 2);
  const uint32_t status = field(data, "issueData/cardStatus", 4);
  image[0] = byte(center << 4 | holder >> 1);
  image[1] = byte((holder & 1) << 7 | date[0]);
  image[2] = date[1];
  image[3] = byte(keyVersion << 6 | mapVersion << 4 | status);
}

void serializePassData(Image& image, const VariantMap& data) {
  image[12] = byte(field(data, "passData/passIndex", 4) << 4 | field(data, "passData/timeDevision", 2) << 2 |
                   field(data, "passData/startStatus", 1) << 1 | field(data, "passData/passType", 1));
  image[13] = byte(field(data, "passData/permittedPeriod", 8));
  image[14] = byte(field(data, "passData/permittedCount", 8));
  image[15] = 0;
  image[16] = byte(field(data, "passData/transFlag", 1) << 4 | field(data, "passData/discountCode", 4));
  // Stored in tens: a whole number of tens below 160. Units would be dropped, so they are refused.
  const uint32_t area = field(data, "passData/passArea", 8);
  if (area / 10 > 0x0F || area % 10 != 0)
    throw std::out_of_range(LinuxLib::String::format(
        "Value %u of passData/passArea is not a whole number of tens below 160", area));
  image[17] = byte((area / 10) << 4 | field(data, "passData/productAgencyId", 4));
  image[18] = byte(field(data, "passData/productGroupId", 8));
  image[19] = byte(field(data, "passData/productCode", 8));
  putDateTime(image, 20, data, "passData/purchaseOrStartDate");
}

void serializeValueData(Image& image, const VariantMap& data) {
  image[84] = byte(field(data, "value/valueIndex", 4) << 4 | field(data, "value/trt", 4));
  const uint32_t trips = field(data, "value/passRemainTrips", 10);
  image[85] = byte(field(data, "value/accumCntBackup", 3) << 5 | trips >> 8);
  image[86] = byte(trips);
  image[87] = byte(field(data, "value/permittedZone", 8));
  const uint32_t used = field(data, "value/usedAmount", 14);
  const uint32_t balance = field(data, "value/cardBalance", 18);
  image[88] = byte(used >> 6);
  image[89] = byte((used & 0x3F) << 2 | balance >> 16);
  image[90] = byte(balance >> 8);
  image[91] = byte(balance);
  putBigEndian(image, 92, field(data, "value/counter", 24), 3);
  image[95] = byte(field(data, "value/accTopUpCnt", 6) << 2 | field(data, "value/airportIn", 1) << 1 |
                   field(data, "value/airportOut", 1));
}

void serializeEncTransData(Image& image, const VariantMap& data) {
  putDateTime(image, 68, data, "transOD/tripStartDate");
  image[72] = image[73] = image[74] = 0;
  putBigEndian(image, 76, field(data, "transOD/tripStartStationId", 16), 2);
  const uint32_t amount = field(data, "transOD/accumAmtDay", 12);
  image[78] = byte(field(data, "transOD/accumCntDay", 4) << 4 | amount >> 8);
  image[79] = byte(amount);
  putBigEndian(image, 80, field(data, "transOD/startStationId", 16), 2);
  putBigEndian(image, 82, field(data, "transOD/endStationId", 16), 2);
  image[75] = 0;
  image[75] =
      makeBCC(Image(image.begin() + Layout::TransOD, image.begin() + Layout::TransOD + Layout::BlockSize));
}

void serializeReloadData(Image& image, const VariantMap& data) {
  image[116] = byte(field(data, "topupLog/reloadIndex", 4) << 4 | field(data, "topupLog/trt", 4));
  const uint32_t amount = field(data, "topupLog/reloadOrPassAmt", 18);
  image[117] = byte(field(data, "topupLog/discountProfileCode", 6) << 2 | amount >> 16);
  image[118] = byte(amount >> 8);
  image[119] = byte(amount);
  putDateTime(image, 120, data, "topupLog/reloadDateTime");
  putBigEndian(image, 124, field(data, "topupLog/devIDorProdInfo", 32), 4);
}

void deserializeIssueData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["issueData/issueCenter"] = number(b[0] >> 4);
  data["issueData/cardHolder"] = number((b[0] & 0x0F) << 1 | b[1] >> 7);
  const RFID::CardBytes date{static_cast<uint8_t>(b[1] & 0x7F), b[2]};
  RFID::ByteReader reader(date);
  data["issueData/issueDate"] = RFID::popReverseDateC2(reader).toString(DateFormat);
  data["issueData/keyVersion"] = number(b[3] >> 6);
  data["issueData/mapVersion"] = number((b[3] >> 4) & 3);
  data["issueData/cardStatus"] = number(b[3] & 0x0F);
  data["issueData/issueCert"] = LinuxLib::String::toHex(&image[4], 2);
  data["issueData/groupCDcodeBackup"] = number(b[8]);
  data["issueData/typeAccumCntBackup"] = number(b[9] >> 1);
  data["issueData/useDateBackup"] = dateTimeOf({0, static_cast<uint8_t>(b[9] & 1), b[10], b[11]});
}

void deserializePassData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["passData/passIndex"] = number(b[12] >> 4);
  data["passData/timeDevision"] = number((b[12] >> 2) & 3);
  data["passData/startStatus"] = number((b[12] >> 1) & 1);
  data["passData/passType"] = number(b[12] & 1);
  data["passData/permittedPeriod"] = number(b[13]);
  data["passData/permittedCount"] = number(b[14]);
  data["passData/transFlag"] = number((b[16] >> 4) & 1);
  data["passData/discountCode"] = number(b[16] & 0x0F);
  data["passData/passArea"] = number((b[17] >> 4) * 10);
  data["passData/productAgencyId"] = number(b[17] & 0x0F);
  data["passData/productGroupId"] = number(b[18]);
  data["passData/productCode"] = number(b[19]);
  data["passData/purchaseOrStartDate"] = dateTimeAt(image, 20);
}

void deserializeUsageData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["usageLog/usingIndex"] = number(b[28] >> 4);
  data["usageLog/transNo"] = number((b[28] & 0x0F) << 1 | b[29] >> 7);
  data["usageLog/boardingType"] = number((b[29] >> 5) & 3);
  data["usageLog/accTransCnt"] = number(b[29] & 0x1F);
  data["usageLog/transGroupCd"] = number(b[30] >> 5);
  data["usageLog/transCode"] = number(b[30] & 0x1F);
  data["usageLog/passType"] = number(b[31] >> 4);
  data["usageLog/passengersNr"] = number(b[31] & 0x0F);
  data["usageLog/transVer"] = number(b[32] >> 6);
  data["usageLog/firstTrip"] = number((b[32] >> 2) & 3);
  data["usageLog/remainDayMin"] = number((b[32] & 3) << 6 | b[33] >> 2);
  data["usageLog/remainTripCnt"] = number((b[33] & 3) << 8 | b[34]);
  data["usageLog/zoneId"] = number(b[35]);
  data["usageLog/routeId"] = number(bigEndian(image, 36, 2));
  data["usageLog/stationId"] = number(bigEndian(image, 38, 2));
  data["usageLog/useDateTime"] = dateTimeAt(image, 40);
  data["usageLog/penaltyFare"] = number(b[44] << 6 | b[45] >> 2);
  data["usageLog/accAmtBackup"] = number(((b[45] & 3) << 8 | b[46]) * 10);
  data["usageLog/tripStartDtBackup"] = dateTimeOf({b[47], b[64], b[65], b[66]});
  data["usageLog/transDeviceId"] = unsignedNumber(bigEndian(image, 48, 4));
  data["usageLog/stageId"] = number(bigEndian(image, 52, 2));
  data["usageLog/vehicleId"] = unsignedNumber(bigEndian(image, 56, 4));
  data["usageLog/previousUseDate"] = dateTimeAt(image, 60);
  data["usageLog/bccResult"] =
      makeBCC(Image(image.begin() + Layout::Usage, image.begin() + Layout::TransOD - 1)) == b[67];
}

void deserializeTransData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["transOD/tripStartDate"] = dateTimeAt(image, 68);
  data["transOD/bccODresult"] = makeBCC(Image(image.begin() + Layout::TransOD,
                                              image.begin() + Layout::TransOD + Layout::BlockSize)) == 0;
  data["transOD/tripStartStationId"] = number(bigEndian(image, 76, 2));
  data["transOD/accumCntDay"] = number(b[78] >> 4);
  data["transOD/accumAmtDay"] = number((b[78] & 0x0F) << 8 | b[79]);
  data["transOD/startStationId"] = number(bigEndian(image, 80, 2));
  data["transOD/endStationId"] = number(bigEndian(image, 82, 2));
}

void deserializeValueData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["value/valueIndex"] = number(b[84] >> 4);
  data["value/trt"] = number(b[84] & 0x0F);
  data["value/accumCntBackup"] = number(b[85] >> 5);
  data["value/passRemainTrips"] = number((b[85] & 3) << 8 | b[86]);
  data["value/permittedZone"] = number(b[87]);
  data["value/usedAmount"] = number(b[88] << 6 | b[89] >> 2);
  data["value/cardBalance"] = unsignedNumber((b[89] & 3u) << 16 | b[90] << 8 | b[91]);
  data["value/counter"] = unsignedNumber(bigEndian(image, 92, 3));
  data["value/accTopUpCnt"] = number(b[95] >> 2);
  data["value/airportIn"] = number((b[95] >> 1) & 1);
  data["value/airportOut"] = number(b[95] & 1);
}

void deserializeReloadData(const Image& image, VariantMap& data) {
  const uint8_t* b = image.data();
  data["topupLog/reloadIndex"] = number(b[116] >> 4);
  data["topupLog/trt"] = number(b[116] & 0x0F);
  data["topupLog/discountProfileCode"] = number(b[117] >> 2);
  data["topupLog/reloadOrPassAmt"] = unsignedNumber((b[117] & 3u) << 16 | b[118] << 8 | b[119]);
  data["topupLog/reloadDateTime"] = dateTimeAt(image, 120);
  data["topupLog/devIDorProdInfo"] = unsignedNumber(bigEndian(image, 124, 4));
}

VariantMap deserializeData(const Image& image) {
  VariantMap data;
  deserializeIssueData(image, data);
  deserializePassData(image, data);
  deserializeUsageData(image, data);
  deserializeTransData(image, data);
  deserializeValueData(image, data);
  deserializeReloadData(image, data);
  return data;
}

}  // namespace IrvaLUCv1
