#include "Korvel/Cards/Veltro/ProfileTables.h"

#include "Korvel/Cards/Veltro/ProfileCodecs.h"

namespace Veltro {

using RFID::RecordLayout;
namespace Strict = RFID::Codec;

namespace {

constexpr unsigned ShortProfileSize = 16, NamesProfileSize = 283;

// Both cards open profile 3 with the holder's numbers and names.
std::vector<RFID::Field> nameFields() {
  return {{0, &Codec::Text40, "academicNumber"},
          {40, &Codec::Text80, "firstName"},
          {120, &Codec::Text80, "lastName"},
          {200, &Codec::Text40, "firstNameLatin"},
          {240, &Codec::Text40, "lastNameLatin"}};
}

}  // namespace

const ProfileTable& studentTable() {
  static const RecordLayout profile1(ShortProfileSize, {{0, &Codec::Text12, "uniqueCode"},
                                                        {12, &Strict::DateC, "validPeriodFrom"},
                                                        {14, &Strict::DateC, "validPeriodTo"}});
  static const RecordLayout profile2(ShortProfileSize, {{0, &Codec::Number8, "studentshipType"},
                                                        {1, &Codec::Number8, "institutionId"},
                                                        {2, &Codec::Number16, "department"},
                                                        {4, &Codec::Number16, "departmentAddressCity"},
                                                        {6, &Codec::Number16, "departmentAddressPrefecture"},
                                                        {8, &Codec::Number16, "studentAddressLine1"},
                                                        {10, &Codec::Number16, "studentAddressLine2"}});
  static const RecordLayout profile3 = [] {
    auto fields = nameFields();
    fields.push_back({280, &Strict::DateC, "entryDate"});
    fields.push_back({282, &Codec::Flag, "erasmus"});
    return RecordLayout(NamesProfileSize, std::move(fields));
  }();
  static const ProfileTable table{"Veltro",
                                  0xF0EEF0,
                                  {{{0, &profile1, "PRK1", "writeStudentProfile1"},
                                    {1, &profile2, "PRK2", "writeStudentProfile2"},
                                    {2, &profile3, "PRK3", "writeStudentProfile3"}}}};
  return table;
}

const ProfileTable& staffTable() {
  static const RecordLayout profile1(ShortProfileSize, {{0, &Codec::UniqueCode, "uniqueCode"},
                                                        {12, &Codec::Number8, "studentshipType"},
                                                        {13, &Codec::Number8, "facultyMemberGrade"}});
  static const RecordLayout profile2(ShortProfileSize,
                                     {{0, &Codec::Number8, "institutionId"},
                                      {1, &Codec::Number16, "department"},
                                      {3, &Codec::Number16, "departmentAddressCity"},
                                      {5, &Codec::Number16, "departmentAddressPrefecture"}});
  static const RecordLayout profile3(NamesProfileSize, nameFields());
  static const ProfileTable table{"VeltroFac",
                                  0xF2EEF0,
                                  {{{0, &profile1, "PRK1", "writeProfile1"},
                                    {1, &profile2, "PRK2", "writeProfile2"},
                                    {2, &profile3, "PRK3", "writeProfile3"}}}};
  return table;
}

}  // namespace Veltro
