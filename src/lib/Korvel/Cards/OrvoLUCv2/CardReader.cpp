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
constexpr size_t SealSize = 3;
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
  Bytes answer;
  if (!ultralight || ultralight->read(OtpPage, answer) != NFC::Ultralight::None || answer.empty()) return 0;
  return answer[0];
}

bool CardReader::liveLayout(Layout& live) {
  Bytes flag;
  if (!readPages(FlagPage, 1, flag)) return false;
  live = flag[0] != 0 ? Layout::B : Layout::A;
  return true;
}

bool CardReader::sealOf(const Bytes& common, Bytes& seal) {
  if (!hasSam()) {
    seal.assign(SealSize, 0x00);
    return true;
  }
  Bytes mac;
  if (!generateMac(Bytes(common.begin(), common.begin() + CommonSize), MacSize, MacLength, mac)) return false;
  seal.assign(mac.begin(), mac.begin() + SealSize);
  return true;
}

bool CardReader::verifySeal(const Bytes& common) {
  const Bytes stored(common.begin() + FlagOffset + 1, common.begin() + FlagOffset + 1 + SealSize);
  // An unsealed block (written by a reader that leaves these bytes 0) has nothing to check.
  if (stored == Bytes(SealSize, 0x00) || !hasSam()) return true;
  Bytes seal;
  if (!sealOf(common, seal)) return false;
  if (seal != stored) {
    setError("verifySignature", "Common block does not match its seal (write broken off)");
    return false;
  }
  return true;
}

bool CardReader::readTicket(VariantMap& data) {
  Bytes common;
  if (!readPages(CommonPage, CommonPages + 1, common)) return false;
  const bool b = common[FlagOffset] != 0;
  log(Log::Info, b ? "Reading Card Layout B" : "Reading Card Layout A");
  Bytes sealed;
  if (!readPages(b ? LayoutBPage : LayoutAPage, LayoutPages, sealed)) return false;
  log(Log::Info, "Verifying signature (size=%d)", static_cast<int>(LayoutSize));
  if (!verifyMac(sealed, MacLength) || !verifySeal(common)) return false;
  commonBlock().decode(common, 0, data);
  layout().decode(sealed, 0, data);
  return true;
}

VariantMap CardReader::zonesSettled(const VariantMap& data) {
  if (!data.exists("usageLog/toStopId")) return data;
  log(Log::Warning, "WARN: Invalid field 'usageLog.toStopId'. Skipping writing.");
  VariantMap settled = data;
  const VariantMap& card = m_activeCard->data();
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

bool CardReader::writeIdleLayout(const Bytes& common, const Bytes& layoutBytes, Layout& written) {
  Layout live = Layout::A;
  Bytes sealed, flag;
  if (!liveLayout(live) || !sealLayout(layoutBytes, sealed) || !sealOf(common, flag)) return false;
  written = live == Layout::A ? Layout::B : Layout::A;
  flag.insert(flag.begin(), static_cast<uint8_t>(written == Layout::B ? 1 : 0));
  log(Log::Info, written == Layout::B ? "Writing Card Layout B" : "Writing Card Layout A");
  // Until the flag page names the new layout, the card reads with the one it had. The common
  // block has no copy: its seal, written last with the flag, tells a block broken off halfway
  // from a whole one.
  return writePages(written == Layout::B ? LayoutBPage : LayoutAPage, LayoutPages, sealed) &&
         writePages(CommonPage, CommonPages, common) && writePages(FlagPage, 1, flag);
}

bool CardReader::writeTicket(const VariantMap& data) {
  Bytes common, layoutBytes;
  try {
    const VariantMap settled = zonesSettled(data);
    common = commonBlock().encode(settled);
    layoutBytes = layout().encode(settled);
  } catch (const std::exception& e) {
    setError("encodeData", e.what());
    return false;
  }
  Layout written = Layout::A;
  return writeIdleLayout(common, layoutBytes, written);
}

bool CardReader::writeDefaultData() {
  log(Log::Info, "Writing default data to card.");
  if (!writeOTP({CardVersion, 0, 0, 0})) return false;
  Bytes common(CommonSize, 0x00);
  common[VersionByte] = DefaultVersion;
  const Bytes zeros(LayoutSize, 0x00);
  // Like a write, so that a ticket made again keeps reading as it was until its flag page
  // changes: the idle layout first; the layout that was live is cleared last. On a blank card
  // (flag 0) that leaves layout B live, and the first write goes to A.
  Layout written = Layout::A;
  Bytes sealed;
  return writeIdleLayout(common, zeros, written) && sealLayout(zeros, sealed) &&
         writePages(written == Layout::B ? LayoutAPage : LayoutBPage, LayoutPages, sealed);
}

bool CardReader::createTicket() {
  Bytes otp;
  if (!readOTP(otp)) return false;
  const bool madeBefore = !otp.empty() && otp[0] == CardVersion;
  const bool made =
      madeBefore ? authenticate() && writeDefaultData() : writeDefaultData() && writeProtection();
  if (!made) return false;
  forgetActiveKeys();
  return true;
}

}  // namespace OrvoLUCv2
