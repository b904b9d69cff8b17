#include "Korvel/Cards/OrvoLUC/CardReader.h"

#include "core/String.h"

namespace OrvoLUC {

using Codec = TicketField::Codec;
using LinuxLib::VariantMap;

namespace {

constexpr int FirstPage = 4;
constexpr int PageCount = 22;  // the record (20 pages) and its MAC (2 pages)
constexpr size_t RecordSize = 80;
constexpr size_t MacSize = 8;
constexpr uint8_t DefaultMacLength = 0;  // the SAM's own: 8 bytes
constexpr size_t VersionByte = 8;
constexpr uint8_t FirstVersion = 1;

}  // namespace

const TicketRecord& CardReader::record() {
  static const TicketRecord table(RecordSize,
                                  {
                                      {0, Codec::Byte, "state/status"},
                                      {1, Codec::Byte, "state/statusDeviceType"},
                                      {2, Codec::Short, "state/statusDeviceId"},
                                      {4, Codec::Timestamp, "state/statusTimestamp"},
                                      {8, Codec::Flag, "state/cardType/hasStoredJourneys", 7},
                                      {8, Codec::Flag, "state/cardType/hasPeriodPass", 5},
                                      {8, Codec::Nibble, "info/version", 0},
                                      {9, Codec::Byte, "state/passengerType"},
                                      {10, Codec::Short, "info/issuerId"},
                                      {12, Codec::Timestamp, "info/issueTimestamp"},
                                      {16, Codec::Date, "info/expiryDate"},
                                      {18, Codec::Short, "periodPass/productId"},
                                      {20, Codec::Byte, "periodPass/status"},
                                      {21, Codec::Byte, "periodPass/days"},
                                      {22, Codec::Timestamp, "periodPass/issueTimestamp"},
                                      {26, Codec::Timestamp, "periodPass/activationTimestamp"},
                                      {30, Codec::Short, "storedJourneys/productId"},
                                      {32, Codec::Byte, "storedJourneys/status"},
                                      {33, Codec::Byte, "storedJourneys/journeys"},
                                      {34, Codec::Timestamp, "storedJourneys/issueTimestamp"},
                                      {38, Codec::Timestamp, "storedJourneys/activationTimestamp"},
                                      {42, Codec::Byte, "usageLog/deviceType"},
                                      {43, Codec::Byte, "usageLog/productType"},
                                      {44, Codec::Byte, "usageLog/journeysBefore"},
                                      {45, Codec::Byte, "usageLog/journeysAfter"},
                                      {46, Codec::Timestamp, "usageLog/timestamp"},
                                      {50, Codec::Short, "usageLog/deviceId"},
                                      {52, Codec::Short, "usageLog/productId"},
                                      {54, Codec::Short, "usageLog/routeId"},
                                      {56, Codec::Short, "usageLog/routeExecutionId"},
                                      {58, Codec::Short, "usageLog/fromStopId"},
                                      {60, Codec::Short, "usageLog/toStopId"},
                                      {62, Codec::Short, "usageLog/vehicleId"},
                                      {64, Codec::Byte, "info/carrierId", 0, true},
                                      {66, Codec::Byte, "topupLog/deviceType"},
                                      {67, Codec::Byte, "topupLog/productType"},
                                      {68, Codec::Byte, "topupLog/journeysBefore"},
                                      {69, Codec::Byte, "topupLog/journeysAfter"},
                                      {70, Codec::Timestamp, "topupLog/timestamp"},
                                      {74, Codec::Short, "topupLog/deviceId"},
                                      {76, Codec::Short, "topupLog/productId"},
                                  });
  return table;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : TicketReader(TemplateName, std::move(tag), sams,
                   {"activateOfflineKey", "encipherOfflineData", "generateMac", "verifyMac"}) {}

bool CardReader::presentPassword(uint32_t password, uint16_t pack) {
  uint16_t received = 0;
  const NFC::Ultralight::Error result = m_ultralight->authenticatePass(password, received);
  if (result != NFC::Ultralight::None) {
    setError("verifyPassword",
             LinuxLib::String::format("Error authenticating password : %d", static_cast<int>(result)));
    return false;
  }
  if (received != pack) {
    // The PACK is a secret of the card: which values differ stays out of the message.
    setError("verifyPassword", "Password authenticate mismatch");
    return false;
  }
  log(LinuxLib::Log::Info, "Password verified");
  return true;
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = record().keys();
  return keys;
}

bool CardReader::readTicket(VariantMap& data) {
  Bytes sealed;
  if (!readPages(FirstPage, PageCount, sealed) || !verifyMac(sealed, DefaultMacLength)) return false;
  record().decode(sealed, 0, data);
  return true;
}

bool CardReader::writeSealed(const Bytes& bytes) {
  Bytes mac;
  if (!generateMac(bytes, MacSize, DefaultMacLength, mac)) return false;
  Bytes sealed = bytes;
  sealed.insert(sealed.end(), mac.begin(), mac.end());
  // Pages in ascending order, so the MAC is written last.
  return writePages(FirstPage, PageCount, sealed);
}

bool CardReader::writeTicket(const VariantMap& data) {
  Bytes bytes;
  try {
    bytes = record().encode(data);
  } catch (const std::exception& e) {
    setError("serializeData", e.what());
    return false;
  }
  Bytes onCard;
  if (cardKnown() && cacheReadPages(FirstPage, static_cast<int>(RecordSize / 4), onCard) && onCard == bytes) {
    log(LinuxLib::Log::Info, "Nothing changed: the ticket is left as it is");
    return true;
  }
  return writeSealed(bytes);
}

bool CardReader::createTicket(const VariantMap& data) {
  Bytes bytes(RecordSize, 0x00);
  bytes[VersionByte] = FirstVersion;
  try {
    bytes = record().encodeOver(bytes, 0, data);
  } catch (const std::exception& e) {
    setError("serializeData", e.what());
    return false;
  }
  uint32_t password = 0;
  uint16_t pack = 0;
  // Derived before the pages go out, as the protection written after them needs it. A ticket
  // in use keeps its pages behind that password: presented first, as a read does, so that any
  // reader can make the ticket again, not only one that has read it in this tap.
  bool readProtected = false;
  return generatePassword(password, pack) && (!hasSam() || userPagesReadProtected(readProtected)) &&
         (!readProtected || presentPassword(password, pack)) && writeSealed(bytes) && writeProtection();
}

}  // namespace OrvoLUC
