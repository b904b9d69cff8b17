#include "Korvel/Cards/DunevaLUC/Fields.h"

#include "core/String.h"

namespace DunevaLUC {

namespace Codec = RFID::Codec;

namespace {

LinuxLib::Variant decodeUpperHex(RFID::ByteReader& in) { return LinuxLib::Variant(LinuxLib::String::toHex(in.rest())); }

const RFID::FieldCodec ElectronicId{"hex7", 7, decodeUpperHex, Codec::encodeHex};

}  // namespace

std::vector<TicketField> ticketFields(const char* contractKey, bool withRiderType) {
  constexpr unsigned L = TicketReader::LayoutOffset;
  std::vector<TicketField> fields{{0, &Codec::U32, "blockStatusShortNumber"},
                                  {4, &Codec::U32, "info/cardExpirationTimestamp"},
                                  {8, &Codec::U32, "info/contractId"},
                                  {12, &Codec::U8, "info/contractCategory"},
                                  {13, &ElectronicId, "info/cardElectronicId"},
                                  {20, &Codec::U8, "info/cardType"},
                                  {21, &Codec::U8, "info/cardVersion"},
                                  {22, &Codec::U16, "info/issuerId"},
                                  {24, &Codec::U16, "info/terminalId"},
                                  {26, &Codec::U8, "info/terminalTypeShortNumber"},
                                  {27, &Codec::U16, "info/merchantShorthNumber"},
                                  {29, &Codec::U8, "info/ptoReference"},
                                  {L + 0, &Codec::U32, contractKey},
                                  {L + 4, &Codec::U16, "counters/transactionCounterShort"},
                                  {L + 6, &Codec::U8, "counters/alicShort"},
                                  {L + 7, &Codec::U8, "counters/contractValue"},
                                  {L + 8, &Codec::U32, "usageLog/transactionDate"},
                                  {L + 12, &Codec::U8, "usageLog/fareItemCategoryShortNumber"},
                                  {L + 13, &Codec::U8, "usageLog/fareItemTypeShortNumber"},
                                  {L + 14, &Codec::U8, "usageLog/activityTypeShortNumber"},
                                  {L + 15, &Codec::U8, "usageLog/boardingActivityShortNumber"},
                                  {L + 16, &Codec::U32, "usageLog/boardingStopMachineId"},
                                  {L + 20, &Codec::U16, "usageLog/routeMachineId"},
                                  {L + 22, &Codec::U16, "usageLog/terminalId"},
                                  {L + 24, &Codec::U16, "usageLog/transactionIdShort"},
                                  {L + 26, &Codec::U16, "usageLog/merchantShortNumber"},
                                  {L + 28, &Codec::U8, "usageLog/terminalTypeShortNumber"},
                                  {L + 29, &Codec::U8, "usageLog/ptoReference"}};
  if (withRiderType) fields.push_back({30, &Codec::U8, "info/riderType"});
  return fields;
}

}  // namespace DunevaLUC
