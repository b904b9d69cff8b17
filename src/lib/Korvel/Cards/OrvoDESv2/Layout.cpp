#include "Korvel/Cards/OrvoDESv2/Layout.h"

namespace OrvoDESv2 {

using RFID::Field;
using RFID::FileSpec;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

const RecordLayout& stateLayout() {
  static const RecordLayout layout(10, {{0, &Codec::U8, "status"},
                                        {1, &Codec::DateTimeC, "statusTimestamp"},
                                        {5, &Codec::U8, "statusDeviceType"},
                                        {6, &Codec::U16, "statusDeviceId"},
                                        {8, &Codec::Flag, "cardType/hasEPurse", 0},
                                        {8, &Codec::Flag, "cardType/hasPeriodPass0", 1},
                                        {8, &Codec::Flag, "cardType/hasPeriodPass1", 2},
                                        {8, &Codec::Flag, "cardType/hasStoredJourneys", 3},
                                        {8, &Codec::Flag, "cardType/personalized", 5},
                                        {9, &Codec::U8, "passengerType"}});
  return layout;
}

const RecordLayout& infoLayout() {
  static const RecordLayout layout(16, {{0, &Codec::U8, "version"},
                                        {1, &Codec::U16, "issuerId"},
                                        {3, &Codec::DateTimeC, "issueTimestamp"},
                                        {7, &Codec::DateC, "expiryDate"},
                                        {9, &Codec::DateC, "passengerTypeExpiryDate"},
                                        {11, &Codec::U32, "passengerId"}});
  return layout;
}

const RecordLayout& periodPassLayout() {
  static const RecordLayout layout(13, {{0, &Codec::U16, "productId"},
                                        {2, &Codec::U8, "status"},
                                        {3, &Codec::DateTimeC, "issueTimestamp"},
                                        {7, &Codec::DateTimeC, "activationTimestamp"},
                                        {11, &Codec::U16, "days"}});
  return layout;
}

const RecordLayout& storedJourneysLayout() {
  static const RecordLayout layout(13, {{0, &Codec::U16, "productId"},
                                        {2, &Codec::U8, "status"},
                                        {3, &Codec::DateTimeC, "issueTimestamp"},
                                        {7, &Codec::DateTimeC, "activationTimestamp"},
                                        {11, &Codec::U16, "journeys"}});
  return layout;
}

namespace {
// The fields a top-up record shares with a usage record (bytes 0-23).
std::vector<Field> transactionFields() {
  return {{0, &Codec::U8, "deviceType"},       {1, &Codec::U16, "deviceId"},
          {3, &Codec::U8, "productType"},      {4, &Codec::U16, "productId"},
          {6, &Codec::DateTimeC, "timestamp"}, {10, &Codec::U16, "transactionCounter"},
          {12, &Codec::U32, "balanceBefore"},  {16, &Codec::U32, "balanceAfter"},
          {20, &Codec::U16, "journeysBefore"}, {22, &Codec::U16, "journeysAfter"}};
}
}  // namespace

const RecordLayout& usageLogLayout() {
  static const RecordLayout layout = [] {
    std::vector<Field> fields = transactionFields();
    fields.insert(fields.end(), {{24, &Codec::U16, "routeId"},
                                 {26, &Codec::U16, "routeExecutionId"},
                                 {28, &Codec::U16, "fromStopId"},
                                 {30, &Codec::U16, "toStopId"}});
    return RecordLayout(48, std::move(fields));
  }();
  return layout;
}

const RecordLayout& topupLogLayout() {
  static const RecordLayout layout(48, transactionFields());
  return layout;
}

const std::vector<FileSpec>& files() {
  static const std::vector<FileSpec> table{
      FileSpec::backup(File::State, 10, 0x1120),
      FileSpec::standard(File::Info, 16, 0x1220),
      FileSpec::backup(File::PeriodPass0, 13, 0x1120),
      FileSpec::backup(File::PeriodPass1, 13, 0x1120),
      FileSpec::backup(File::StoredJourneys, 13, 0x1120),
      FileSpec::value(File::TransactionCounter, 0x1FF0, 0xFFFF, 0, 0xFFFF),
      FileSpec::value(File::RemainingJourneys, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::Balance, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::cyclic(File::UsageLog, 48, 10, 0x1120),
      FileSpec::cyclic(File::TopupLog, 48, 10, 0x1120),
  };
  return table;
}

}  // namespace OrvoDESv2
