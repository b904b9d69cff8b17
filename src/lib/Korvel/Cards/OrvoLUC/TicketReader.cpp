#include "Korvel/Cards/OrvoLUC/TicketReader.h"

#include <algorithm>
#include <utility>

#include "Korvel/Readers/SamKeyCheck.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"
#include "core/String.h"

namespace OrvoLUC {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::VariantMap;

namespace {

constexpr uint32_t NoPassword = 0xFFFFFFFF;
constexpr uint16_t NoPack = 0xFFFF;
constexpr size_t EncipheredUidSize = 16;

// The SAM's commands go out on `channel` while the guard lives; the channel it had before is
// restored on every path out.
class ChannelGuard {
 public:
  ChannelGuard(NFC::MifareSAM& sam, uint8_t channel) : m_sam(sam), m_previous(sam.logicalChannel()) {
    m_sam.setLogicalChannel(channel);
  }
  ~ChannelGuard() { m_sam.setLogicalChannel(m_previous); }
  ChannelGuard(const ChannelGuard&) = delete;
  ChannelGuard& operator=(const ChannelGuard&) = delete;

 private:
  NFC::MifareSAM& m_sam;
  uint8_t m_previous;
};

}  // namespace

std::shared_ptr<NFC::MifareSAM> TicketReader::firstMifareSam(const Sams& sams) {
  for (const auto& sam : sams)
    if (auto mifare = RFID::asMifareSAM(sam)) return mifare;
  return nullptr;
}

TicketReader::TicketReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, const Sams& sams,
                           StepNames names)
    : UltralightEV1CardReader(name, std::move(tag), firstMifareSam(sams)),
      m_mifareSam(firstMifareSam(sams)),
      m_names(std::move(names)) {
  // A new chip refuses the derived password a read presents (a NAK), and answers nothing more
  // until it is woken: the create a device then asks of the same reader wakes it first.
  m_ultralight->reactivateAfterRefusal();
}

bool TicketReader::developmentMode() {
  if (hasSam()) return false;
  log(Log::Warning, "No active SAM");
  return true;
}

const std::string& TicketReader::nameOr(const std::string& name, const std::string& step) const {
  return name.empty() ? step : name;
}

void TicketReader::samError(const std::string& operation, NFC::MifareSAM::ErrorCode code) {
  setError(operation, m_mifareSam->errorText(code));
}

bool TicketReader::activate(const OfflineKey& key, const std::string& operation) {
  const uint32_t code = key.code();
  if (std::find(m_activeKeys.begin(), m_activeKeys.end(), code) != m_activeKeys.end()) return true;
  log(Log::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", key.channel, key.entry, key.version);
  NFC::MifareSAM::ErrorCode result = 0;
  {
    ChannelGuard onChannel(*m_mifareSam, key.channel);
    result = m_mifareSam->activateOfflineKey(key.entry, key.version, m_tag->uid());
  }
  if (result != 0) {
    samError(nameOr(m_names.activation, operation), result);
    return false;
  }
  m_activeKeys.push_back(code);
  return true;
}

bool TicketReader::offlineKeysHeld() {
  if (!hasSam()) return true;
  // A SAM may still answer with an entry it holds no offline key in (a factory entry MACs as
  // well): only the read-back's check would refuse it, after the whole ticket is written.
  const auto unusable = RFID::firstUnusableKey(
      *m_mifareSam, {{PasswordKey.entry, PasswordKey.version}, {MacKey.entry, MacKey.version}},
      RFID::SamKeyUse::OfflineCrypto);
  if (unusable) setError("create", *unusable);
  return !unusable;
}

bool TicketReader::generatePassword(uint32_t& password, uint16_t& pack) {
  log(Log::Info, "Generating password for %s", LinuxLib::String::toHex(m_tag->uid()).c_str());
  if (developmentMode()) {
    password = 0;
    pack = 0;
    return true;
  }
  if (m_password != NoPassword && m_pack != NoPack) {
    log(Log::Debug, "Skipping password generation");
    password = m_password;
    pack = m_pack;
    return true;
  }
  if (!activate(PasswordKey, m_names.password)) return false;
  Bytes cipher;
  NFC::MifareSAM::ErrorCode result = 0;
  {
    ChannelGuard onChannel(*m_mifareSam, PasswordKey.channel);
    log(Log::Debug, "Enciphering Offline data (size=%d)", static_cast<int>(m_tag->uid().size()));
    result = m_mifareSam->encipherOfflineData(m_tag->uid(), cipher);
  }
  if (result != 0) {
    samError(m_names.password, result);
    return false;
  }
  // The UID goes to the SAM padded to 16 bytes, which it enciphers block by block: an answer
  // of any other length is no encipherment of it, and a password taken from it locks the card.
  if (cipher.size() != EncipheredUidSize) {
    std::fill(cipher.begin(), cipher.end(), 0);
    setError(m_names.password,
             LinuxLib::String::format("Enciphered UID of %d bytes from the SAM, %d expected",
                                      static_cast<int>(cipher.size()), static_cast<int>(EncipheredUidSize)));
    return false;
  }
  m_password = uint32_t(cipher[0]) << 24 | uint32_t(cipher[1]) << 16 | uint32_t(cipher[2]) << 8 | cipher[3];
  m_pack = static_cast<uint16_t>(cipher[4] << 8 | cipher[5]);
  std::fill(cipher.begin(), cipher.end(), 0);
  password = m_password;
  pack = m_pack;
  return true;
}

bool TicketReader::authenticate() {
  if (!hasSam()) return true;
  uint32_t password = 0;
  uint16_t pack = 0;
  return generatePassword(password, pack) && presentPassword(password, pack);
}

bool TicketReader::generateMac(const Bytes& data, size_t macSize, uint8_t lengthCode, Bytes& mac) {
  if (developmentMode()) {
    mac.assign(macSize, 0x00);
    return true;
  }
  if (!activate(MacKey, m_names.generateMac)) return false;
  NFC::MifareSAM::ErrorCode result = 0;
  {
    ChannelGuard onChannel(*m_mifareSam, MacKey.channel);
    log(Log::Debug, "Generating  MAC (trunc=%d)", lengthCode);
    result = m_mifareSam->generateMAC(data, mac, lengthCode);
  }
  if (result != 0) {
    samError(m_names.generateMac, result);
    return false;
  }
  // The MAC fills its slot on the ticket exactly: an answer of another length (a remote SAM, or
  // whoever answers in its place) is refused, never cut or padded into a MAC that fails.
  if (mac.size() != macSize) {
    setError(m_names.generateMac,
             LinuxLib::String::format("MAC of %d bytes from the SAM, %d expected",
                                      static_cast<int>(mac.size()), static_cast<int>(macSize)));
    return false;
  }
  return true;
}

bool TicketReader::verifyMac(const Bytes& dataAndMac, uint8_t lengthCode) {
  if (developmentMode()) return true;
  if (!activate(MacKey, m_names.verifyMac)) return false;
  NFC::MifareSAM::ErrorCode result = 0;
  {
    ChannelGuard onChannel(*m_mifareSam, MacKey.channel);
    log(Log::Debug, "Verifying MAC (trunc=%d)", lengthCode);
    result = m_mifareSam->verifyMAC(dataAndMac, lengthCode);
  }
  if (result != 0) {
    samError(m_names.verifyMac, result);
    return false;
  }
  return true;
}

namespace {

// MOD 0; AUTH0 4; ACCESS 0x80 (reads protected too, unlimited attempts, configuration
// unlocked); VCTID 5.
RFID::UltralightEV1CardReader::Configuration protection(uint32_t password, uint16_t pack) {
  return {0x00, 0x04, 0x80, 0x05, password, pack};
}

}  // namespace

bool TicketReader::writeProtection() {
  if (!hasSam()) return true;
  log(Log::Info, "Writing default configuration to card.");
  uint32_t password = 0;
  uint16_t pack = 0;
  return generatePassword(password, pack) && writeConfig(protection(password, pack));
}

bool TicketReader::writeDerivedPassword() {
  if (!hasSam()) return true;
  uint32_t password = 0;
  uint16_t pack = 0;
  return generatePassword(password, pack) && writePassword(password, pack);
}

bool TicketReader::switchProtectionOn() {
  if (!hasSam()) return true;
  log(Log::Info, "Writing default configuration to card.");
  return writeAccess(protection(0, 0));
}

bool TicketReader::userPagesReadProtected(bool& readProtected) {
  // READ is answered from any page below the protected area; before the password, the chip
  // wraps round to page 0 just before that area. So READ 3 gives pages 0 to 2 after page 3 on
  // a protected ticket, and pages 4 to 6 on an open one.
  constexpr size_t WrappedBytes = 12;
  Bytes head, fromOtp;
  if (!normalReadPages(0, 1, head) || !normalReadPages(OtpPage, 1, fromOtp)) return false;
  readProtected = std::equal(head.begin(), head.begin() + WrappedBytes, fromOtp.begin() + 4);
  return true;
}

bool TicketReader::readPages(int first, int count, Bytes& out) {
  log(Log::Info, "Reading pages %d to %d", first, first + count);
  Bytes pages;
  if (!fastReadPages(first, count, pages)) {
    // The failed FAST_READ is on record; READ four pages at a time may still get through.
    pages.clear();
    if (!normalReadPages(first, count, pages)) return false;
    pages.resize(static_cast<size_t>(count) * 4);
  }
  out = std::move(pages);
  return true;
}

std::shared_ptr<RFID::Card> TicketReader::read(unsigned, unsigned) {
  auto card = RFID::Card::make(m_tag, m_name);
  log(Log::Info, "Reading Card");
  const double start = Clock::millis();
  m_cardKnown = false;
  if (!authenticate() || !readTicket(card->data())) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard = card;
  m_cardKnown = true;
  return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> TicketReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) m_activeCard = RFID::Card::make(m_tag, m_name);
  log(Log::Info, "Writing Card");
  const double start = Clock::millis();
  const bool written = authenticate() && writeTicket(data);
  // A write that failed may have changed part of the card.
  m_cardKnown = written;
  if (!written) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> TicketReader::createChecked(bool, const LinuxLib::VariantMap& data) {
  log(Log::Info, "Creating Card");
  const double start = Clock::millis();
  if (!offlineKeysHeld() || !createTicket(data)) return nullptr;
  log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
  return madeWith(read(0, 0), data);
}

}  // namespace OrvoLUC
