#include "Korvel/Cards/OrvoLUCv2/CardReader.h"

#include "core/String.h"

namespace OrvoLUCv2 {

using Codec = OrvoLUC::TicketField::Codec;
using LinuxLib::Log;
using LinuxLib::VariantMap;
using OrvoLUC::TicketRecord;

namespace {

constexpr int OtpPage = 3;
constexpr int CommonPage = 4;
constexpr int CommonPages = 7;
constexpr int FlagPage = 11;
constexpr int LayoutPages = 12;  // the layout (11 pages) and its MAC
constexpr int LayoutAPage = 12;
constexpr int LayoutBPage = 24;
constexpr size_t CommonSize = 28;
constexpr size_t LayoutSize = 44;
constexpr size_t MacSize = 4;
constexpr uint8_t MacLength = 4;
constexpr size_t VersionByte = 8;
constexpr size_t FlagOffset = (FlagPage - CommonPage) * 4;
constexpr uint8_t DefaultVersion = 3;

const char* const ZoneKeys[] = {"usageLog/zone0Id", "usageLog/zone0Count", "usageLog/zone1Id",
                                "usageLog/zone1Count"};

}  // namespace

const TicketRecord& CardReader::commonBlock() {
  static const TicketRecord table(CommonSize, {
                                                  {0, Codec::Byte, "state/status"},
                                                  {1, Codec::Byte, "state/passengerType"},
                                                  {2, Codec::Short, "state/statusDeviceId"},
                                                  {4, Codec::Timestamp, "state/statusTimestamp"},
                                                  {8, Codec::Nibble, "state/statusDeviceType", 4},
                                                  {8, Codec::Nibble, "info/version", 0},
                                                  {9, Codec::Byte, "info/carrierId"},
                                                  {10, Codec::Short, "info/issuerId"},
                                                  {12, Codec::Timestamp, "info/issueTimestamp"},
                                                  {16, Codec::Byte, "topupLog/transactionType"},
                                                  {17, Codec::Byte, "topupLog/deviceType"},
                                                  {18, Codec::Short, "topupLog/deviceId"},
                                                  {20, Codec::Byte, "topupLog/transactionAmount"},
                                                  {22, Codec::Short, "topupLog/productId"},
                                                  {24, Codec::Timestamp, "topupLog/transactionTimestamp"},
                                              });
  return table;
}

const TicketRecord& CardReader::layout() {
  static const TicketRecord table(LayoutSize, {
                                                  {0, Codec::Short, "product0/productId"},
                                                  {2, Codec::Byte, "product0/initialValue"},
                                                  {3, Codec::Byte, "product0/remainingValue"},
                                                  {4, Codec::Timestamp, "product0/activationTimestamp"},
                                                  {8, Codec::Byte, "product0/productType"},
                                                  {9, Codec::Byte, "product0/status"},
                                                  {10, Codec::Byte, "product1/status"},
                                                  {11, Codec::Byte, "product1/productType"},
                                                  {12, Codec::Timestamp, "product1/activationTimestamp"},
                                                  {16, Codec::Short, "product1/productId"},
                                                  {18, Codec::Byte, "product1/initialValue"},
                                                  {19, Codec::Byte, "product1/remainingValue"},
                                                  {20, Codec::Byte, "usageLog/transactionType"},
                                                  {21, Codec::Byte, "usageLog/deviceType"},
                                                  {22, Codec::Short, "usageLog/deviceId"},
                                                  {24, Codec::Short, "usageLog/productId"},
                                                  {26, Codec::Short, "usageLog/vehicleId"},
                                                  {28, Codec::Short, "usageLog/routeId"},
                                                  {30, Codec::Short, "usageLog/routeExecutionId"},
                                                  {32, Codec::Short, "usageLog/fromStopId"},
                                                  {34, Codec::ZoneId, "usageLog/zone0Id"},
                                                  {34, Codec::ZoneCount, "usageLog/zone0Count"},
                                                  {35, Codec::ZoneId, "usageLog/zone1Id"},
                                                  {35, Codec::ZoneCount, "usageLog/zone1Count"},
                                                  {36, Codec::Timestamp, "usageLog/transactionTimestamp"},
                                                  {40, Codec::Timestamp, "usageLog/initialTimestamp"},
                                              });
  return table;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const Sams& sams)
    : TicketReader(TemplateName, std::move(tag), sams,
                   {"", "generatePassword", "generateSignature", "verifySignature"}) {}

int CardReader::readCardVersion(const std::shared_ptr<NFC::Ultralight>& ultralight) {
  // Page 3 alone: a READ from it would reach into the pages a created ticket protects.
  Bytes answer;
  if (!ultralight || ultralight->fastRead(OtpPage, 1, answer) != NFC::Ultralight::None || answer.empty())
    return 0;
  return answer[0];
}

bool CardReader::liveLayout(Layout& live) {
  Bytes flag;
  if (!cacheReadPages(FlagPage, 1, flag)) return false;
  live = flag[0] != 0 ? Layout::B : Layout::A;
  return true;
}

RFID::DataKeys CardReader::dataKeys() const {
  // The first version's stop, which a write leaves for the zones it replaced (zonesSettled).
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys =
      RFID::DataKeys().add("", commonBlock().keys()).add("", layout().keys()).add("usageLog/toStopId");
  return keys;
}

bool CardReader::readTicket(VariantMap& data) {
  Bytes common;
  if (!readPages(CommonPage, CommonPages + 1, common)) return false;
  const bool b = common[FlagOffset] != 0;
  log(Log::Info, b ? "Reading Card Layout B" : "Reading Card Layout A");
  Bytes sealed;
  if (!readPages(b ? LayoutBPage : LayoutAPage, LayoutPages, sealed)) return false;
  log(Log::Info, "Verifying signature (size=%d)", static_cast<int>(LayoutSize));
  if (!verifyMac(sealed, MacLength)) return false;
  commonBlock().decode(common, 0, data);
  layout().decode(sealed, 0, data);
  return true;
}

VariantMap CardReader::zonesSettled(const VariantMap& data, const VariantMap& card) {
  if (!data.exists("usageLog/toStopId")) return data;
  log(Log::Warning, "WARN: Invalid field 'usageLog.toStopId'. Skipping writing.");
  VariantMap settled = data;
  for (const char* key : ZoneKeys) settled[key] = card.exists(key) ? card[key] : LinuxLib::Variant(0);
  return settled;
}

bool CardReader::sealLayout(const Bytes& layoutBytes, Bytes& sealed) {
  log(Log::Info, "Generating signature (size=%d)", static_cast<int>(LayoutSize));
  Bytes mac;
  if (!generateMac(layoutBytes, MacSize, MacLength, mac)) return false;
  sealed = layoutBytes;
  sealed.insert(sealed.end(), mac.begin(), mac.end());
  return true;
}

bool CardReader::writeIdleLayout(const Bytes& common, const Bytes& sealed, Layout live) {
  const Layout written = live == Layout::A ? Layout::B : Layout::A;
  log(Log::Info, written == Layout::B ? "Writing Card Layout B" : "Writing Card Layout A");
  const Bytes flag{static_cast<uint8_t>(written == Layout::B ? 1 : 0), 0, 0, 0};
  // Until the flag page names the new layout, the card reads with the one it had.
  return writePages(CommonPage, CommonPages, common) &&
         writePages(written == Layout::B ? LayoutBPage : LayoutAPage, LayoutPages, sealed) &&
         writePages(FlagPage, 1, flag);
}

bool CardReader::holds(const Bytes& common, const Bytes& layoutBytes, Layout live) {
  Bytes onCard, liveBytes;
  return cardKnown() && cacheReadPages(CommonPage, CommonPages, onCard) && onCard == common &&
         cacheReadPages(live == Layout::B ? LayoutBPage : LayoutAPage, static_cast<int>(LayoutSize / 4),
                        liveBytes) &&
         liveBytes == layoutBytes;
}

bool CardReader::writeTicket(const VariantMap& data) {
  Bytes common, layoutBytes;
  try {
    const VariantMap settled = zonesSettled(data, m_activeCard->data());
    common = commonBlock().encode(settled);
    layoutBytes = layout().encode(settled);
  } catch (const std::exception& e) {
    setError("encodeData", e.what());
    return false;
  }
  Layout live = Layout::A;
  if (!liveLayout(live)) return false;
  if (holds(common, layoutBytes, live)) {
    log(Log::Info, "Nothing changed: the ticket is left as it is");
    return true;
  }
  Bytes sealed;
  return sealLayout(layoutBytes, sealed) && writeIdleLayout(common, sealed, live);
}

bool CardReader::writeNewTicket(const Bytes& common, const Bytes& sealed) {
  log(Log::Info, "Writing default data to card.");
  Layout live = Layout::A;
  if (!liveLayout(live)) return false;
  // Like a write, so that a ticket made again keeps its layout until its flag page changes:
  // the idle layout first; the layout that was live is cleared last. On a blank card (flag 0)
  // that leaves layout B live, and the first write goes to A.
  return writeOTP({CardVersion, 0, 0, 0}) && writeIdleLayout(common, sealed, live) &&
         writePages(live == Layout::A ? LayoutAPage : LayoutBPage, LayoutPages, sealed);
}

bool CardReader::unsealLiveLayout() {
  // Without a SAM no MAC is checked: nothing would refuse the ticket.
  if (!hasSam()) return true;
  Layout live = Layout::A;
  Bytes mac;
  if (!liveLayout(live)) return false;
  const int macPage = (live == Layout::B ? LayoutBPage : LayoutAPage) + LayoutPages - 1;
  if (!cacheReadPages(macPage, 1, mac)) return false;
  // Every bit turned: never the one MAC that verifies.
  mac.resize(MacSize);
  for (uint8_t& byte : mac) byte = static_cast<uint8_t>(~byte);
  log(Log::Info, "A ticket in use: its live layout's MAC is spoilt, the ticket refused until it is made");
  return writePages(macPage, 1, mac);
}

bool CardReader::createTicket(const VariantMap& data) {
  // The new ticket's blocks from the data, over what a create leaves, before anything else.
  Bytes common(CommonSize, 0x00), layoutBytes(LayoutSize, 0x00);
  common[VersionByte] = DefaultVersion;
  try {
    const VariantMap settled = zonesSettled(data, {});
    common = commonBlock().encodeOver(common, 0, settled);
    layoutBytes = layout().encodeOver(layoutBytes, 0, settled);
  } catch (const std::exception& e) {
    setError("encodeData", e.what());
    return false;
  }
  // The read-back at the end activates the MAC key afresh, so create does so before its first
  // page: a key this reader activated for an earlier read may have left its SAM entry since.
  forgetActiveKeys();
  Bytes otp;
  if (!readOTP(otp)) return false;
  const bool madeBefore = !otp.empty() && otp[0] == CardVersion;
  // What the SAM gives goes first: no page changes before the password and the MAC are known.
  uint32_t password = 0;
  uint16_t pack = 0;
  Bytes sealed;
  if (!generatePassword(password, pack) || !sealLayout(layoutBytes, sealed)) return false;
  // A marked ticket carries its password: it is presented. An unmarked one gets its password
  // before the mark, and the protection goes on last, so that a create broken off at any page
  // leaves a ticket the next create opens: unmarked, or marked with its password in place.
  const bool opened = madeBefore ? authenticate() && unsealLiveLayout() : writeDerivedPassword();
  if (!opened || !writeNewTicket(common, sealed) || !switchProtectionOn()) return false;
  forgetActiveKeys();
  return true;
}

}  // namespace OrvoLUCv2
