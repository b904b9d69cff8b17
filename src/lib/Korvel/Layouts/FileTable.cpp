/*
 * Finds files by number in a layout's table, and turns a value file's limits into a check that can
 * run before the file exists.
 */
#include "Korvel/Layouts/FileTable.h"

#include <stdexcept>
#include <string>

#include "Korvel/Layouts/FieldCodec.h"

namespace RFID {

// The result refers into the caller's vector and is valid only while that vector lives unchanged.
const FileSpec& fileNumbered(const std::vector<FileSpec>& files, uint8_t number) {
  for (const FileSpec& file : files)
    if (file.number == number) return file;
  throw std::logic_error("no file " + std::to_string(number) + " in the table");
}

DataKeys::Check valueFileCheck(const std::vector<FileSpec>& files, uint8_t number) {
  const FileSpec& file = fileNumbered(files, number);
  if (file.kind != FileSpec::Kind::Value) throw std::logic_error("file " + std::to_string(number) + " holds no value");
  // The limits are copied, so the check may outlive the table. With limits 0 to 1000, "0500" comes
  // back as 500.
  return [lower = file.lower, upper = file.upper](const LinuxLib::Variant& value) {
    const uint64_t number = unsignedValue(value, 32);
    if (number < lower || number > upper)
      throw std::invalid_argument(std::to_string(number) + " outside the file's limits " + std::to_string(lower) +
                                  ".." + std::to_string(upper));
    return LinuxLib::Variant(static_cast<unsigned long long>(number));
  };
}

}  // namespace RFID
