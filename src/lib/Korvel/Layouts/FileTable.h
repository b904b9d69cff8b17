#pragma once
// One card file of a layout's application as the personalisation creates it: number, type,
// sizes, access rights and, for value files, the initial value and the limits. A layout lists
// its files as a table in creation order; the communication setting is the layout's.

#include <cstdint>
#include <vector>

#include "Korvel/Readers/DataKeys.h"

namespace RFID {

struct FileSpec {
  enum class Kind { StandardData, BackupData, Value, LinearRecord, CyclicRecord };

  uint8_t number = 0;
  Kind kind = Kind::StandardData;
  unsigned size = 0;  // data files: bytes; record files: bytes of one record
  uint16_t access = 0xEEEE;
  unsigned maxRecords = 0;
  unsigned initial = 0, lower = 0, upper = 0;
  bool limitedCredit = false, freeGetValue = false;

  static constexpr FileSpec standard(uint8_t number, unsigned size, uint16_t access) {
    return {number, Kind::StandardData, size, access};
  }
  static constexpr FileSpec backup(uint8_t number, unsigned size, uint16_t access) {
    return {number, Kind::BackupData, size, access};
  }
  static constexpr FileSpec value(uint8_t number, uint16_t access, unsigned initial, unsigned lower,
                                  unsigned upper, bool limitedCredit = false, bool freeGetValue = false) {
    return {number, Kind::Value, 4, access, 0, initial, lower, upper, limitedCredit, freeGetValue};
  }
  static constexpr FileSpec cyclic(uint8_t number, unsigned recordSize, unsigned maxRecords,
                                   uint16_t access) {
    return {number, Kind::CyclicRecord, recordSize, access, maxRecords};
  }
  static constexpr FileSpec linear(uint8_t number, unsigned recordSize, unsigned maxRecords,
                                   uint16_t access) {
    return {number, Kind::LinearRecord, recordSize, access, maxRecords};
  }
};

// The file of the table with the given number; std::logic_error when the table has none.
const FileSpec& fileNumbered(const std::vector<FileSpec>& files, uint8_t number);
// The values the value file of the table with the given number holds: unsigned numbers within
// its limits, which the card keeps whatever a credit or debit asks. The check a create runs
// before it makes the file.
DataKeys::Check valueFileCheck(const std::vector<FileSpec>& files, uint8_t number);

}  // namespace RFID
