#include "Korvel/Cards/OrvoDESv3/Layout.h"

#include "Korvel/Layouts/MakerRecords.h"

namespace OrvoDESv3 {

using RFID::FileSpec;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

const RecordLayout& stateLayout() {
  static const RecordLayout layout(16, RFID::MakerRecords::stateHead(false));
  return layout;
}

const RecordLayout& infoLayout() {
  static const RecordLayout layout(16, {{0, &Codec::U8, "version"},
                                        {1, &Codec::U16, "issuerId"},
                                        {3, &Codec::DateTimeC, "issueTimestamp"},
                                        {7, &Codec::U16, "carrierId"},
                                        {9, &Codec::DateC, "passengerTypeExpiryDate"},
                                        {11, &Codec::U32, "passengerId"}});
  return layout;
}

const RecordLayout& productLayout() {
  static const RecordLayout layout = RFID::MakerRecords::productRecord({{0, &Codec::U8, "productType"}});
  return layout;
}

const RecordLayout& topupLogLayout() {
  static const RecordLayout layout(32, RFID::MakerRecords::transactionHead());
  return layout;
}

std::string productGroup(unsigned n) {
  return "product" + std::to_string(n);
}

const std::vector<FileSpec>& files() {
  static const std::vector<FileSpec> table{
      FileSpec::backup(File::State, 16, 0x1120),
      FileSpec::standard(File::Info, 16, 0x1220),
      FileSpec::backup(0x02, 16, 0x1120),
      FileSpec::backup(0x03, 16, 0x1120),
      FileSpec::backup(0x04, 16, 0x1120),
      // Created and never used.
      FileSpec::value(0x05, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(0x06, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(0x07, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::Balance, 0x1120, 0, 0, 0x7FFFFFFF),
      FileSpec::value(File::TransactionCounter, 0x1FF0, 0xFFFF, 0, 0xFFFF),
      FileSpec::cyclic(File::UsageLog, 32, 10, 0x1120),
      FileSpec::cyclic(File::TopupLog, 32, 10, 0x1120),
  };
  return table;
}

}  // namespace OrvoDESv3
