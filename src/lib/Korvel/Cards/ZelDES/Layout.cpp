#include "Korvel/Cards/ZelDES/Layout.h"

#include "Korvel/Cards/IrvaDESv1/Codecs.h"
#include "Korvel/Cards/IrvaDESv1/Layout.h"

namespace ZelDES {

using RFID::Field;
using RFID::RecordLayout;
using RFID::Codec::U8;
namespace Family = IrvaDESv1::Family;

namespace {
std::vector<Field> joined(std::vector<Field> a, const std::vector<Field>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace

const RecordLayout& cardInfoLayout() {
  static const RecordLayout layout(48, joined(Family::cardInfoFields(), {{3, &U8, "cardType"},
                                                                         {4, &U8, "cardSubType"},
                                                                         {5, &IrvaDESv1::Codec::Hex1, "algorithm"},
                                                                         {31, &U8, "cardState"}}));
  return layout;
}

const RecordLayout& profileLayout() {
  static const RecordLayout layout(
      50, joined(Family::profileDateFields("profile1/expireDate", "profile2/expireDate"),
                 {{2, &U8, "issueStatus"},
                  {7, &U8, "language"},
                  {8, &U8, "profileCode"},
                  {9, &U8, "profile1/code"},
                  {12, &U8, "profile2/code"},
                  {15, &U8, "saleStatus"}}));
  return layout;
}

const RecordLayout& transferLayout() {
  static const RecordLayout layout(52, Family::usageFields("startTrip/stationId"));
  return layout;
}

const RecordLayout& util1Layout() {
  static const RecordLayout layout(32, Family::util1Fields(2));
  return layout;
}

}  // namespace ZelDES
