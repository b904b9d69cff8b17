#include "Korvel/Layouts/MakerRecords.h"

#include "core/Log.h"

namespace RFID::MakerRecords {

using LinuxLib::Log;
using LinuxLib::Variant;

namespace {

const char* const DefaultBirthDate = "1900-01-01";

Variant decodeBirthDate(ByteReader& in) {
  return Codec::CompactDate.decode(in);
}

void encodeBirthDate(ByteWriter& out, const Variant& value) {
  const std::string text = value.toString();
  Variant date(DefaultBirthDate);
  if (text.empty()) {
    Log::warning("Birthdate is empty. Setting to %s", DefaultBirthDate);
  } else if (text.size() != 10) {
    Log::warning("Birthdate is invalid. Setting to %s", DefaultBirthDate);
  } else if (parseDate(value).year() < 1900) {
    Log::warning("Birthdate is less than epoch. Setting to %s", DefaultBirthDate);
  } else {
    date = value;
  }
  Codec::CompactDate.encode(out, date);
}

}  // namespace

const FieldCodec BirthDate{"birthDate", 3, decodeBirthDate, encodeBirthDate};

std::vector<Field> stateHead(bool withAbt) {
  std::vector<Field> fields{{0, &Codec::U8, "status"},
                            {1, &Codec::DateTimeC, "statusTimestamp"},
                            {5, &Codec::U8, "statusDeviceType"},
                            {6, &Codec::U16, "statusDeviceId"},
                            {8, &Codec::Flag, "flags/hasEPurse", 0},
                            {8, &Codec::Flag, "flags/hasProduct0", 1},
                            {8, &Codec::Flag, "flags/hasProduct1", 2},
                            {8, &Codec::Flag, "flags/hasProduct2", 3},
                            {8, &Codec::Flag, "flags/personalized", 5},
                            {8, &Codec::Flag, "flags/employee", 6},
                            {9, &Codec::U8, "passengerType"}};
  if (withAbt) fields.push_back({8, &Codec::Flag, "flags/hasAbt", 7});
  return fields;
}

const RecordLayout& abtState() {
  static const RecordLayout layout = [] {
    std::vector<Field> fields = stateHead(true);
    fields.push_back({10, &Codec::DateC, "passengerTypeExpiryDate"});
    return RecordLayout(16, std::move(fields));
  }();
  return layout;
}

const RecordLayout& abtInfo() {
  static const RecordLayout layout(16, {{0, &Codec::U8, "version"},
                                        {1, &Codec::U16, "issuerId"},
                                        {3, &Codec::DateTimeC, "issueTimestamp"},
                                        {7, &Codec::U16, "carrierId"},
                                        {9, &BirthDate, "passengerBirthDate"},
                                        {12, &Codec::U32, "passengerId"}});
  return layout;
}

RecordLayout productRecord(std::vector<Field> typeFields) {
  std::vector<Field> fields = std::move(typeFields);
  fields.insert(fields.end(), {{1, &Codec::U16, "productId"},
                               {3, &Codec::U8, "status"},
                               {4, &Codec::DateTimeC, "issueTimestamp"},
                               {8, &Codec::DateTimeC, "activationTimestamp"},
                               {12, &Codec::U16, "initialValue"},
                               {14, &Codec::U16, "remainingValue"}});
  return RecordLayout(16, std::move(fields));
}

std::vector<Field> transactionHead() {
  return {{0, &Codec::U8, "transType"},     {1, &Codec::DateTimeC, "transTimestamp"},
          {5, &Codec::U16, "transCounter"}, {7, &Codec::U32, "transAmount"},
          {11, &Codec::U16, "deviceId"},    {13, &Codec::U8, "deviceType"},
          {14, &Codec::U16, "productId"}};
}

const RecordLayout& usageRecord() {
  static const RecordLayout layout = [] {
    std::vector<Field> fields = transactionHead();
    fields.insert(fields.end(), {{16, &Codec::DateTimeC, "initialTimestamp"},
                                 {20, &Codec::U16, "routeExecutionId"},
                                 {22, &Codec::U16, "routeId"},
                                 {24, &Codec::U16, "vehicleId"},
                                 {26, &Codec::U16, "boardingStopId"},
                                 {28, &Codec::U16, "alightingStopId"}});
    return RecordLayout(32, std::move(fields));
  }();
  return layout;
}

}  // namespace RFID::MakerRecords
