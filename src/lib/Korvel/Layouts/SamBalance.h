#pragma once
// The QJ SAM's balance record, which the Irva layouts show beside the card data under
// "samMetadata/" after an operation and attach to the error of one that failed.

#include <nlohmann/json.hpp>

#include "Korvel/Readers/DataKeys.h"
#include "core/VariantMap.h"

namespace RFID {

struct SamBalance {
  unsigned samTransSN = 0, countBal = 0, daysBal = 0, minutesBal = 0, valueBal = 0;

  void addTo(LinuxLib::VariantMap& data) const;
  nlohmann::json toJson() const;
  // The keys addTo sets, each an unsigned 32-bit number.
  static DataKeys keys();
};

}  // namespace RFID
