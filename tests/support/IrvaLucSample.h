#pragma once
// A sample IrvaLUCv1 ticket, shared by the ticket tests and the layout benchmarks.

#include <cstdint>
#include <utility>

#include "core/VariantMap.h"

namespace TestSupport::Samples {

// A ticket's whole data as a write takes it; "value/counter" is the counter #2 the write
// will leave on the chip.
inline LinuxLib::VariantMap irvaSample(uint32_t valueCounter) {
  using LinuxLib::Variant;
  const std::pair<const char*, Variant> entries[] = {
      {"issueData/issueCenter", 1},
      {"issueData/cardHolder", 1},
      {"issueData/issueDate", "2026-12-14"},
      {"issueData/keyVersion", 1},
      {"issueData/mapVersion", 2},
      {"issueData/cardStatus", 1},
      {"passData/passIndex", 3},
      {"passData/timeDevision", 2},
      {"passData/startStatus", 1},
      {"passData/passType", 1},
      {"passData/permittedPeriod", 30},
      {"passData/permittedCount", 40},
      {"passData/transFlag", 1},
      {"passData/discountCode", 5},
      {"passData/passArea", 20},
      {"passData/productAgencyId", 7},
      {"passData/productGroupId", 18},
      {"passData/productCode", 52},
      {"passData/purchaseOrStartDate", "2026-12-01T08:30:15Z"},
      {"value/valueIndex", 2},
      {"value/trt", 9},
      {"value/accumCntBackup", 5},
      {"value/passRemainTrips", 677},
      {"value/permittedZone", 3},
      {"value/usedAmount", 4660},
      {"value/cardBalance", 175053u},
      {"value/counter", valueCounter},
      {"value/accTopUpCnt", 17},
      {"value/airportIn", 1},
      {"value/airportOut", 0},
      {"transOD/tripStartDate", "2026-12-13T17:45:00Z"},
      {"transOD/tripStartStationId", 258},
      {"transOD/accumCntDay", 4},
      {"transOD/accumAmtDay", 837},
      {"transOD/startStationId", 1286},
      {"transOD/endStationId", 1800},
      {"topupLog/reloadIndex", 6},
      {"topupLog/trt", 9},
      {"topupLog/discountProfileCode", 33},
      {"topupLog/reloadOrPassAmt", 126989u},
      {"topupLog/reloadDateTime", "2026-12-10T10:00:00Z"},
      {"topupLog/devIDorProdInfo", 3735928559u},
  };
  LinuxLib::VariantMap data;
  for (const auto& [key, value] : entries) data[key] = value;
  return data;
}

}  // namespace TestSupport::Samples
