#include "Korvel/Cards/DunevaDES/Layout.h"

#include <cstdint>
#include <stdexcept>

#include "core/String.h"

namespace DunevaDES {

using LinuxLib::Variant;
using RFID::RecordLayout;
namespace Codec = RFID::Codec;

namespace {

Variant decodeSigned32(RFID::ByteReader& in) {
  return Variant(static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(in.le(4)))));
}

void encodeSigned32(RFID::ByteWriter& out, const Variant& value) {
  out.le(static_cast<uint32_t>(static_cast<int32_t>(RFID::wholeValue(value, INT32_MIN, INT32_MAX))), 4);
}

Variant decodeUpperHex(RFID::ByteReader& in) { return Variant(LinuxLib::String::toHex(in.rest())); }

const RFID::FieldCodec S32{"s32", 4, decodeSigned32, encodeSigned32};
const RFID::FieldCodec Hex7{"hex7", 7, decodeUpperHex, Codec::encodeHex};
const RFID::FieldCodec Hex5{"hex5", 5, decodeUpperHex, Codec::encodeHex};

}  // namespace

const RecordLayout& infoLayout() {
  static const RecordLayout layout(InfoSize, {{0, &Hex7, "cardElectronicId"},
                                              {7, &Codec::U8, "cardIteration"},
                                              {8, &Codec::U8, "cardType"},
                                              {9, &Codec::U8, "cardVersion"},
                                              {10, &Codec::U32, "riderTypeExpirationTimestamp"},
                                              {14, &Codec::U32, "cardExpirationTimestamp"},
                                              {18, &Codec::U8, "riderTypeExternalId"},
                                              {19, &Codec::U16, "preferredLanguage"},
                                              {21, &Codec::U32, "cardLastInitializationTimestamp"},
                                              {25, &Codec::U16, "issuerId"},
                                              {27, &Codec::U16, "currencyCode"},
                                              {29, &Codec::U32, "refundableDeposit"}});
  return layout;
}

const RecordLayout& stateLayout() {
  static const RecordLayout layout(StateSize, {{0, &Codec::U8, "blockStatus"}, {1, &Codec::U32, "blockTimestamp"}});
  return layout;
}

const RecordLayout& countersLayout() {
  static const RecordLayout layout(CountersSize, {{0, &Codec::U32, "transactionCounter"},
                                                  {4, &Codec::U32, "alic"},
                                                  {8, &Codec::U32, "alwc"},
                                                  {12, &Codec::U32, "countersTimestamp"},
                                                  {16, &S32, "storedValue"},
                                                  {20, &Codec::U8, "contractValue2"},
                                                  {21, &Codec::U8, "contractValue3"},
                                                  {22, &Codec::U8, "contractValue4"},
                                                  {23, &Codec::U8, "contractValue5"},
                                                  {24, &Codec::U32, "dailyCumulativeSpending"},
                                                  {28, &Codec::U32, "weeklyCumulativeSpending"},
                                                  {32, &Codec::U32, "monthlyCumulativeSpending"},
                                                  {36, &Codec::U32, "riderTypeExpirationTimestamp"}});
  return layout;
}

const RecordLayout& contractLayout() {
  static const RecordLayout layout(ContractSize, {{0, &Codec::U32, "contractId"},
                                                  {4, &Hex5, "instanceId"},
                                                  {9, &Codec::U8, "contractCategory"},
                                                  {10, &Codec::U8, "contractState"},
                                                  {11, &Codec::U32, "contractStateChangeDateTime"},
                                                  {15, &Codec::U32, "startDateTime"},
                                                  {19, &Codec::U32, "expirationDateTime"}});
  return layout;
}

const RecordLayout& usageLogLayout() {
  static const RecordLayout layout(LogRecordSize, {{0, &Codec::U32, "transactionDate"},
                                                   {4, &Codec::U16, "secondsValid"},
                                                   {6, &Codec::U8, "transfersLeft"},
                                                   {7, &Codec::U8, "contractCategory"},
                                                   {8, &Codec::U32, "contractId"},
                                                   {12, &Codec::U8, "usageLogContractPointer"},
                                                   {13, &Codec::U8, "activeTransitTypeId"},
                                                   {14, &Codec::U8, "fareItemCategory"},
                                                   {15, &Codec::U8, "fareItemType"},
                                                   {16, &Codec::U8, "activityType"},
                                                   {17, &Codec::U8, "boardingActivity"},
                                                   {18, &Codec::U8, "passengerRiderTypeExternalId1"},
                                                   {19, &Codec::U8, "noOfPassengers1"},
                                                   {20, &Codec::U8, "passengerRiderTypeExternalId2"},
                                                   {21, &Codec::U8, "noOfPassengers2"},
                                                   {22, &Codec::U8, "passengerRiderTypeExternalId3"},
                                                   {23, &Codec::U8, "noOfPassengers3"},
                                                   {24, &Codec::U16, "routeMachineId"},
                                                   {26, &Codec::U32, "boardingStopMachineId"},
                                                   {30, &Codec::U32, "journeyId"},
                                                   {34, &Codec::U8, "journeySequenceCounter"},
                                                   {35, &Codec::U16, "terminalId"},
                                                   {37, &Codec::U8, "terminalType"},
                                                   {38, &Codec::U32, "transactionId"},
                                                   {42, &Codec::U32, "amountDebited"},
                                                   {46, &Codec::U16, "merchantShortNumber"},
                                                   {48, &Codec::U8, "ptoReference"},
                                                   {49, &Codec::U32, "alightingStopMachineId"},
                                                   {53, &Codec::U16, "boardingZoneStageMachineId"},
                                                   {55, &Codec::U16, "alightingZoneStageMachineId"},
                                                   {57, &Codec::U16, "tripDistanceTraveled"},
                                                   {59, &Codec::U8, "tripStagesOrZonesTraveled"},
                                                   {60, &Codec::U16, "journeyDistanceTraveled"},
                                                   {62, &Codec::U8, "journeyStagesOrZonesTraveled"}});
  return layout;
}

const RecordLayout& topupLogLayout() {
  // "merchantShorthNumber" is the name the clients use for this record.
  static const RecordLayout layout(TopupSignedSize, {{0, &Codec::U32, "transactionDate"},
                                                     {4, &Codec::U8, "contractCategory"},
                                                     {5, &Codec::U32, "contractId"},
                                                     {9, &Codec::U8, "topupLogContractPointer"},
                                                     {10, &Codec::U8, "fareItemCategory"},
                                                     {11, &Codec::U8, "fareItemType"},
                                                     {12, &Codec::U8, "activityType"},
                                                     {13, &Codec::U16, "terminalId"},
                                                     {15, &Codec::U8, "terminalType"},
                                                     {16, &Codec::U32, "transactionId"},
                                                     {20, &Codec::U32, "amountCredited"},
                                                     {24, &Codec::U16, "merchantShorthNumber"},
                                                     {26, &Codec::U8, "ptoReference"}});
  return layout;
}

}  // namespace DunevaDES
