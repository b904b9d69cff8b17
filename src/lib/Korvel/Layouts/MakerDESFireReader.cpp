#include "Korvel/Layouts/MakerDESFireReader.h"

#include "Korvel/Layouts/PreparedCard.h"
#include "Korvel/Readers/SamKinds.h"
#include "core/Clock.h"

namespace RFID {

using LinuxLib::Clock;
using LinuxLib::Log;

namespace {

constexpr uint8_t DiversifiedMode = 0x11;  // the card UID goes to the SAM as diversification input
constexpr uint8_t PlainMode = 0x00;
// Key-compilation bytes of the SAM's ChangeKeyPICC: the new key diversified with the UID by
// one AV1 round (bits 1 and 3), as DiversifiedMode authenticates it later; bit 0 when the key
// changed is the one the session was opened with (key 0), else the current transport key
// enters the cryptogram undiversified.
constexpr uint8_t ChangeOtherKey = 0x0A;
constexpr uint8_t ChangeMasterKey = 0x0B;

CardReader::KeyTable makerKeys() {
  return {{MakerDESFireReader::Key0,
           {0, std::make_shared<Key>(MakerDESFireReader::ApplicationMasterKeyEntry, 0)}},
          {MakerDESFireReader::Key1, {1, std::make_shared<Key>(MakerDESFireReader::ReadKeyEntry, 0)}},
          {MakerDESFireReader::Key2, {2, std::make_shared<Key>(MakerDESFireReader::WriteKeyEntry, 0)}}};
}

}  // namespace

std::shared_ptr<NFC::SAM> MakerDESFireReader::chooseSam(const CardReaderFactory::Sams& sams) {
  for (const auto& sam : sams)
    if (asMifareSAM(sam)) return sam;
  return nullptr;
}

MakerDESFireReader::MakerDESFireReader(const std::string& name, std::shared_ptr<NFC::Tag> tag,
                                       std::shared_ptr<NFC::SAM> sam, unsigned aid)
    : DESFireLayoutReader(name, std::move(tag), std::move(sam), makerKeys(), NFC::DESFire::Enciphered, true),
      m_aid(aid) {}

bool MakerDESFireReader::authenticateDiversified(uint8_t cardKeyNo, uint8_t entry) {
  return authenticate(cardKeyNo, entry, true, DiversifiedMode, false, 0);
}

std::shared_ptr<Card> MakerDESFireReader::personalise(const Personalisation& how) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  if (!m_sam) {
    setError("create", "No active SAM");
    return nullptr;
  }
  if (how.clearCacheFirst) clearCache();

  const bool prepared = how.checkPreparedCard && isPreparedMultiApplicationCard(m_desfire);
  // The check selected and authenticated on the card behind the base's back.
  if (how.checkPreparedCard) clearCache();
  if (prepared) {
    log(Log::Warning, "WARN: PXW card detected. Adding the application only.");
    if (findApplicationId(m_aid)) {
      log(Log::Warning, "WARN: Application already present. Skipping creation.");
      return read(0, 0);
    }
  } else if (selectApplication(0) && authenticate(0, NFC::Bytes(16, 0))) {
    // At the card level: an application left selected may still hold its transport key.
    log(Log::Info, "New card detected. Writing card master settings.");
    if (!writeMasterSettings(how)) return nullptr;
  } else {
    log(Log::Warning, "WARN: Card already initialized. Formatting card.");
    if (!selectApplication(0)) return nullptr;
    bool authenticated = false;
    for (const uint8_t entry : how.formatKeyEntries)
      if ((authenticated = authenticateDiversified(0, entry))) break;
    if (!authenticated || !format()) return nullptr;
  }
  if (!writeApplication(how)) return nullptr;
  logCompleted(start);
  return read(0, 0);
}

bool MakerDESFireReader::writeMasterSettings(const Personalisation& how) {
  if (!authenticate(0, TransportKeyEntry, true, PlainMode, false, 0) ||
      !changeKeyPICC(ChangeMasterKey, 0, true, TransportKeyEntry, 0, PiccMasterKeyEntry, 0) ||
      !selectApplication(0) || !authenticateDiversified(0, PiccMasterKeyEntry))
    return false;
  if (!how.piccKeySettings) return true;
  auto settings = NFC::DESFire::KeySettings1::fromByte(*how.piccKeySettings);
  return changeKeySettings(settings);
}

bool MakerDESFireReader::writeApplication(const Personalisation& how) {
  if (!createApplication(m_aid, 3, false) || !selectApplication(m_aid) ||
      !authenticate(0, NFC::Bytes(16, 0)) || !createFiles(how.files) ||
      !authenticate(0, TransportKeyEntry, true, PlainMode, false, 0))
    return false;
  if (!changeKeyPICC(ChangeOtherKey, 1, false, TransportKeyEntry, 0, ReadKeyEntry, 0) ||
      !changeKeyPICC(ChangeOtherKey, 2, false, TransportKeyEntry, 0, WriteKeyEntry, 0) ||
      !changeKeyPICC(ChangeMasterKey, 0, false, TransportKeyEntry, 0, ApplicationMasterKeyEntry, 0))
    return false;
  if (!authenticateDiversified(0, ApplicationMasterKeyEntry) || !authenticateDiversified(1, ReadKeyEntry) ||
      !authenticateDiversified(2, WriteKeyEntry))
    return false;
  return !how.initialise || how.initialise();
}

}  // namespace RFID
