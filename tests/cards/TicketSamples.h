#pragma once
// Sample tickets of the maker's Ultralight EV1 layouts and their bytes, written by hand from
// the layouts' field tables (little-endian numbers; packed C date = year-1990 << 9 | month << 5
// | day, C time = hour << 11 | minute << 5 | second / 2, each least significant byte first).

#include <string>
#include <utility>
#include <vector>

#include "core/VariantMap.h"

namespace TicketTest {

inline LinuxLib::VariantMap mapOf(std::vector<std::pair<std::string, LinuxLib::Variant>> entries) {
  LinuxLib::VariantMap map;
  for (auto& [key, value] : entries) map[key] = value;
  return map;
}

// OrvoLUC: the 80-byte record.
inline LinuxLib::VariantMap orvoLucSample() {
  using V = LinuxLib::Variant;
  return mapOf({
      {"state/status", V(1)},
      {"state/statusDeviceType", V(2)},
      {"state/statusDeviceId", V(0x1234)},
      {"state/statusTimestamp", V("2024-03-15T10:20:30Z")},
      {"state/cardType/hasStoredJourneys", V(true)},
      {"state/cardType/hasPeriodPass", V(true)},
      {"info/version", V(1)},
      {"state/passengerType", V(3)},
      {"info/issuerId", V(0x0102)},
      {"info/issueTimestamp", V("2023-01-02T03:04:06Z")},
      {"info/expiryDate", V("2025-12-31")},
      {"periodPass/productId", V(0x0A0B)},
      {"periodPass/status", V(4)},
      {"periodPass/days", V(30)},
      {"periodPass/issueTimestamp", V("2024-03-01T00:00:00Z")},
      {"periodPass/activationTimestamp", V("2024-03-02T08:30:00Z")},
      {"storedJourneys/productId", V(0x0C0D)},
      {"storedJourneys/status", V(5)},
      {"storedJourneys/journeys", V(10)},
      {"storedJourneys/issueTimestamp", V("2020-06-15T12:00:00Z")},
      {"storedJourneys/activationTimestamp", V("2020-06-16T12:00:02Z")},
      {"usageLog/deviceType", V(6)},
      {"usageLog/productType", V(7)},
      {"usageLog/journeysBefore", V(10)},
      {"usageLog/journeysAfter", V(9)},
      {"usageLog/timestamp", V("2024-03-15T10:22:00Z")},
      {"usageLog/deviceId", V(0x2345)},
      {"usageLog/productId", V(0x0C0D)},
      {"usageLog/routeId", V(0x0101)},
      {"usageLog/routeExecutionId", V(0x0202)},
      {"usageLog/fromStopId", V(0x0303)},
      {"usageLog/toStopId", V(0x0404)},
      {"usageLog/vehicleId", V(0x0505)},
      {"info/carrierId", V(8)},
      {"topupLog/deviceType", V(1)},
      {"topupLog/productType", V(2)},
      {"topupLog/journeysBefore", V(0)},
      {"topupLog/journeysAfter", V(10)},
      {"topupLog/timestamp", V("2024-03-01T09:15:10Z")},
      {"topupLog/deviceId", V(0x3456)},
      {"topupLog/productId", V(0x0C0D)},
  });
}

inline const char* const kOrvoLucSampleHex =
    "010234126F448F52"   //  0: status, device type, device id, status timestamp
    "A103020122428318"   //  8: flags 80|20 with version 1, passenger, issuer, issue timestamp
    "9F470B0A041E6144"   // 16: expiry 2025-12-31, pass product, status, days, pass issued
    "00006244C0430D0C"   // 24: ... 00:00:00, activated 2024-03-02 08:30, journeys product
    "050ACF3C0060D03C"   // 32: status, journeys, issued 2020-06-15 12:00, activated 2020-06-16
    "016006070A096F44"   // 40: ... 12:00:02, usage device type, product type, before, after, time
    "C05245230D0C0101"   // 48: ... 10:22:00, device, product, route
    "0202030304040505"   // 56: route execution, from stop, to stop, vehicle
    "08000102000A6144"   // 64: carrier, reserved, top-up device type, product type, before, after
    "E54956340D0C0000";  // 72: ... 09:15:10, top-up device, product, reserved

// OrvoLUCv2: the common block (28 bytes) and one layout (44 bytes).
inline LinuxLib::VariantMap orvoLucV2Sample() {
  using V = LinuxLib::Variant;
  return mapOf({
      {"state/status", V(1)},
      {"state/passengerType", V(2)},
      {"state/statusDeviceId", V(0x1234)},
      {"state/statusTimestamp", V("2024-03-15T10:20:30Z")},
      {"state/statusDeviceType", V(5)},
      {"info/version", V(3)},
      {"info/carrierId", V(7)},
      {"info/issuerId", V(0x0102)},
      {"info/issueTimestamp", V("2023-01-02T03:04:06Z")},
      {"topupLog/transactionType", V(1)},
      {"topupLog/deviceType", V(4)},
      {"topupLog/deviceId", V(0x3456)},
      {"topupLog/transactionAmount", V(20)},
      {"topupLog/productId", V(0x0C0D)},
      {"topupLog/transactionTimestamp", V("2024-03-01T09:15:10Z")},
      {"product0/productId", V(0x0A0B)},
      {"product0/initialValue", V(10)},
      {"product0/remainingValue", V(9)},
      {"product0/activationTimestamp", V("2024-03-02T08:30:00Z")},
      {"product0/productType", V(1)},
      {"product0/status", V(2)},
      {"product1/status", V(3)},
      {"product1/productType", V(4)},
      {"product1/activationTimestamp", V("2020-06-15T12:00:00Z")},
      {"product1/productId", V(0x0C0D)},
      {"product1/initialValue", V(5)},
      {"product1/remainingValue", V(6)},
      {"usageLog/transactionType", V(7)},
      {"usageLog/deviceType", V(8)},
      {"usageLog/deviceId", V(0x2345)},
      {"usageLog/productId", V(0x0A0B)},
      {"usageLog/vehicleId", V(0x0505)},
      {"usageLog/routeId", V(0x0101)},
      {"usageLog/routeExecutionId", V(0x0202)},
      {"usageLog/fromStopId", V(0x0303)},
      {"usageLog/zone0Id", V(1)},
      {"usageLog/zone0Count", V(2)},
      {"usageLog/zone1Id", V(3)},
      {"usageLog/zone1Count", V(4)},
      {"usageLog/transactionTimestamp", V("2024-03-15T10:22:00Z")},
      {"usageLog/initialTimestamp", V("2024-03-15T10:20:30Z")},
  });
}

inline const char* const kOrvoLucV2CommonHex =
    "010234126F448F52"  //  0: status, passenger, device id, status timestamp
    "5307020122428318"  //  8: device type 5 | version 3, carrier, issuer, issue timestamp
    "010456341400"      // 16: top-up type, device type, device id, amount, reserved
    "0D0C6144E549";     // 22: top-up product, transaction timestamp
inline const char* const kOrvoLucV2LayoutHex =
    "0B0A0A096244C043"  //  0: product 0 id, initial, remaining, activation
    "01020304CF3C0060"  //  8: product 0 type, status; product 1 status, type, activation
    "0D0C050607084523"  // 16: product 1 id, initial, remaining; usage type, device type, device
    "0B0A050501010202"  // 24: usage product, vehicle, route, route execution
    "030312346F44C052"  // 32: from stop, zones 1/2 and 3/4, transaction timestamp
    "6F448F52";         // 40: initial timestamp

}  // namespace TicketTest
