#include "Korvel/Cards/IrvaDESv1/Layout.h"

#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Enumerations.h"
#include "Korvel/Layouts/RecordChanges.h"

namespace IrvaDESv1 {

using LinuxLib::Variant;
using LinuxLib::VariantMap;
using RFID::Field;
using RFID::RecordLayout;
using RFID::Codec::Flag;
using RFID::Codec::U16BE;
using RFID::Codec::U32BE;
using RFID::Codec::U8;
namespace C = Codec;

namespace {
std::vector<Field> joined(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

namespace Family {

std::vector<Field> cardInfoFields() {
  return {{2, &U8, "version"},
          {6, &U8, "keyVersion"},
          {7, &U8, "idCenter"},
          {8, &U8, "provider"},
          {9, &C::Hex8, "cardId"},
          {17, &C::Hex5, "alterCardId"},
          {22, &C::BcdDate, "issueDate"},
          {26, &C::BcdDate, "expireDate"},
          {30, &U8, "userCode"},
          {32, &C::Hex2, "controlFlag"},
          {34, &U8, "regionCode"},
          {35, &U8, "deposit"},
          {36, &C::S32, "maxBalance"},
          {40, &C::S32, "maxTransAmount"},
          {44, &U16BE, "productCode"},
          {46, &C::OneMeansTrue, "extraInfo"}};
}

std::vector<Field> usageFields(const char* stationKey) {
  return {{2, &C::Bits<1, 6, 2>, "mapVersion"},
          {2, &Flag, "checkOut", 5},
          {2, &C::Bits<1, 0, 5>, "accumulatedCnt"},
          {3, &U8, "serialNo"},
          {5, &C::Bits<1, 5, 3>, "groupCode"},
          {5, &C::Bits<1, 0, 5>, "typeCode"},
          {6, &U8, "agencyId"},
          {7, &U8, "zoneId"},
          {8, &U16BE, "stageId"},
          {10, &U16BE, "routeId"},
          {12, &U16BE, "stopId"},
          {14, &U32BE, "terminalId"},
          {18, &C::Bits<1, 4, 4>, "transPassType"},
          {18, &C::Bits<1, 0, 4>, "transPassSlotNo"},
          {19, &U8, "passInfo/regionId"},
          {20, &U8, "passInfo/agencyId"},
          {21, &U8, "passInfo/groupId"},
          {22, &U8, "passInfo/detailId"},
          {23, &C::PackedDateTime, "useDate"},
          {27, &U16BE, "useAmount"},
          {29, &U16BE, "penaltyFare"},
          {31, &U16BE, "passInfo/remainTrips"},
          {34, &U32BE, "vehicleId"},
          {38, &C::PackedDateTime, "startTrip/date"},
          {42, &U32BE, "startTrip/samId"},
          {46, &U16BE, stationKey},
          // The one little-endian word of the record.
          {48, &C::Bits<2, 12, 4, true>, "accTripCount"},
          {48, &C::Bits<2, 0, 12, true>, "accTripAmount"},
          {50, &Flag, "airport/pass1/checkIn", 3},
          {50, &Flag, "airport/pass1/checkOut", 2},
          {50, &Flag, "airport/pass2/checkIn", 1},
          {50, &Flag, "airport/pass2/checkOut", 0}};
}

std::vector<Field> util1Fields(unsigned offset) {
  return {{offset, &U8, "statusCode"},
          {offset + 1, &U8, "transGroupCode"},
          {offset + 2, &U8, "transTypeCode"},
          {offset + 3, &U16BE, "routeId"},
          {offset + 5, &U16BE, "stopId"},
          {offset + 7, &U32BE, "vehicleId"},
          {offset + 11, &U32BE, "driverConsoleId"},
          {offset + 15, &C::PackedDateTime, "loginTime"}};
}

std::vector<Field> profileDateFields(const char* profile1, const char* profile2) {
  return {{3, &C::CompactDate, "startDate"},
          {5, &C::CompactDate, "expireDate"},
          {10, &C::CompactDate, profile1},
          {13, &C::CompactDate, profile2},
          {16, &U8, "agencyId"},
          {34, &U32BE, "profileId"},
          {38, &C::BcdDate, "birthDate"}};
}

}  // namespace Family

const RecordLayout& cardInfoLayout() {
  static const RecordLayout layout(
      48, joined(Family::cardInfoFields(), {{3, &Flag, "cardType/prepaid", 0},
                                            {3, &Flag, "cardType/pass", 1},
                                            {3, &Flag, "cardType/postPayment", 2},
                                            {3, &Flag, "cardType/autoReload", 3},
                                            {3, &C::Enum<mediaTypeToStr, C::notWritten, 4, 4>, "mediaType"},
                                            {4, &Flag, "userClass/customer", 0},
                                            {4, &Flag, "userClass/maintenance", 1},
                                            {4, &Flag, "userClass/staff", 2},
                                            {4, &C::Enum<staffTypeToStr, C::notWritten, 4, 4>, "staffType"},
                                            {5, &C::Enum<algorithmToStr>, "algorithm"},
                                            {31, &C::Enum<cardStateToStr>, "cardState"}}));
  return layout;
}

const RecordLayout& profileLayout() {
  static const RecordLayout layout(
      ProfileSize,
      joined(Family::profileDateFields("IRVAdiscProfile/expireDate", "FerrovydiscProfile/expireDate"),
             {{2, &C::Enum<issueStatusToStr, issueStatusFromStr>, "issueStatus"},
              {7, &C::Enum<profileLanguageToStr, profileLanguageFromStr>, "language"},
              {8, &C::Enum<profileCodeToStr, profileCodeFromStr>, "profileCode"},
              {9, &U8, "IRVAdiscProfile/code"},
              {12, &U8, "FerrovydiscProfile/code"},
              {15, &C::Enum<saleStatusToStr, saleStatusFromStr>, "saleStatus"}}));
  return layout;
}

const RecordLayout& productLayout() {
  static const RecordLayout layout(ProductSize, {{0, &C::Bits<1, 4, 4>, "mapVersion"},
                                                 {0, &Flag, "ferrovy/allowPassInIRVA", 0},
                                                 {1, &C::Character, "productType"},
                                                 {2, &U8, "regionCode"},
                                                 {3, &U8, "agencyId"},
                                                 {4, &U8, "groupId"},
                                                 {5, &U8, "productCode"},
                                                 {6, &C::PackedDateTime, "issueDate"},
                                                 {10, &C::ZeroMeansTrue, "useStartDate"},
                                                 {11, &C::CompactDate, "startDate"},
                                                 {13, &U16BE, "permtDaysCnt"},
                                                 {15, &U16BE, "permtTripsCnt"},
                                                 {17, &U16BE, "permitMins"},
                                                 {21, &U16BE, "expDaysCnt"},
                                                 {23, &U32BE, "deviceId"},
                                                 {27, &U8, "discountCode"},
                                                 {28, &U16BE, "ferrovy/startStationId"},
                                                 {30, &U16BE, "ferrovy/stopStationId"}});
  return layout;
}

const RecordLayout& util1Layout() {
  static const RecordLayout layout(32, Family::util1Fields(0));
  return layout;
}

const RecordLayout& topupLayout() {
  static const RecordLayout layout(38, {{2, &U8, "transType"},
                                        {3, &C::S32, "balance"},
                                        {7, &U32BE, "transSN"},
                                        {11, &C::S32, "amount"},
                                        {15, &C::Hex8, "samId"},
                                        {23, &U32BE, "samTransSN"},
                                        {27, &C::PackedDateTime, "loadingTime"},
                                        {31, &U8, "discProfileCode"},
                                        {32, &U8, "discountCode"},
                                        {33, &U8, "regionCode"},
                                        {34, &U8, "prodAgencyId"},
                                        {35, &U8, "prodGroupId"},
                                        {36, &U8, "productCode"}});
  return layout;
}

const RecordLayout& usageLayout() {
  static const RecordLayout layout(52, Family::usageFields("startTrip/stasionId"));
  return layout;
}

namespace Zone {

constexpr unsigned At = 19;
constexpr uint8_t Normal = 0xFF;

void decode(const RFID::CardBytes& product, const std::string& group, VariantMap& data) {
  const bool normal = product.at(At) == Normal;
  data.set(group + "/zone/type", Variant(normal ? "normal" : "limited"));
  data.set(group + "/zone/allowedCount", Variant(static_cast<unsigned>(normal ? product[At + 1] : 0)));
  data.set(group + "/zone/start", Variant(static_cast<unsigned>(normal ? 0 : product[At])));
  data.set(group + "/zone/end", Variant(static_cast<unsigned>(normal ? 0 : product[At + 1])));
}

void encode(const VariantMap& data, const std::string& group, RFID::CardBytes& product) {
  const auto byteOf = [&](const char* key) {
    return static_cast<uint8_t>(RFID::unsignedAt(data, group + "/zone/" + key, 8));
  };
  if (data[group + "/zone/type"].toString() == "normal") {
    product.at(At) = Normal;
    product.at(At + 1) = byteOf("allowedCount");
  } else {
    product.at(At) = byteOf("start");
    product.at(At + 1) = byteOf("end");
  }
}

}  // namespace Zone

}  // namespace IrvaDESv1
