#include "Korvel/Layouts/MakerDESFireReader.h"

#include <algorithm>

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
    : DESFireLayoutReader(name, std::move(tag), std::move(sam), makerKeys(), NFC::DESFire::Enciphered),
      m_aid(aid) {}

bool MakerDESFireReader::authenticateDiversified(uint8_t cardKeyNo, uint8_t entry) {
  return authenticate(cardKeyNo, entry, true, DiversifiedMode, false, 0);
}

std::shared_ptr<Card> MakerDESFireReader::personalise(Personalisation how, const LinuxLib::VariantMap& data,
                                                     const Planner& planner) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  Plan plan(nullptr);
  for (const auto& [file, bytes] : how.startsWith) plan.startsWith(file, bytes);
  if (!planNewCard(data, planner, plan)) return nullptr;
  if (!m_sam) {
    setError("create", "No active SAM");
    return nullptr;
  }
  how.files = plan.madeWithValues(how.files);
  // The initial state and the data in one transaction, under the key that made the files.
  if (how.initialise || !plan.empty())
    how.initialise = [this, initial = how.initialise, &plan] {
      setFilling(true);
      const bool filled = (!initial || initial()) && carryOut(plan) && commitTransaction();
      setFilling(false);
      return filled;
    };
  if (how.clearCacheFirst) clearCache();
  const Start from = startingPoint(how);
  if (from == Start::Unknown) return nullptr;
  if (from == Start::PreparedWithApplication) {
    log(Log::Warning, "WARN: Application already present. Skipping creation.");
    return thenWrite(read(0, 0), data);
  }
  if (!requireCardKeys("create", keysFor(from, how))) return nullptr;
  if (!makeFrom(from, how)) return settleMade(data);
  logCompleted(start);
  return madeWith(read(0, 0), data);
}

MakerDESFireReader::Start MakerDESFireReader::startingPoint(const Personalisation& how) {
  // Finding out changes nothing on the card: selections and authentications only.
  if (how.recreateInPlace && selectApplication(m_aid) &&
      authenticateDiversified(0, ApplicationMasterKeyEntry))
    return Start::OwnApplication;
  if (how.checkPreparedCard && isPreparedMultiApplicationCard(m_desfire)) {
    // The check selected and authenticated on the card behind the base's back.
    clearCache();
    // A card this service made with its own card master key may show the same key settings:
    // that one is formatted like any card in use, never taken as prepared. Only the card's own
    // refusal of that key makes it prepared; a SAM that could not try the key tells nothing.
    switch (tryCardMasterKey(how)) {
      case CardMasterKey::Opens:
        break;
      case CardMasterKey::Refused:
        log(Log::Warning, "WARN: PXW card detected. Adding the application only.");
        return selectApplication(0) && findApplicationId(m_aid) ? Start::PreparedWithApplication
                                                                : Start::Prepared;
      case CardMasterKey::Unknown:
        return Start::Unknown;
    }
  }
  if (how.checkPreparedCard) clearCache();
  // At the card level: an application left selected may still hold its transport key.
  return selectApplication(0) && authenticate(0, NFC::Bytes(16, 0)) ? Start::New : Start::InUse;
}

MakerDESFireReader::CardMasterKey MakerDESFireReader::tryCardMasterKey(const Personalisation& how) {
  if (!selectApplication(0)) return CardMasterKey::Unknown;
  bool allRefused = true;
  for (const uint8_t entry : how.formatKeyEntries) {
    if (authenticateDiversified(0, entry)) return CardMasterKey::Opens;
    allRefused = allRefused && keyRefusedByCard();
  }
  return allRefused ? CardMasterKey::Refused : CardMasterKey::Unknown;
}

std::vector<SamKeyRef> MakerDESFireReader::keysFor(Start from, const Personalisation& how) const {
  if (from == Start::OwnApplication)
    return {{ApplicationMasterKeyEntry, 0}, {ReadKeyEntry, 0}, {WriteKeyEntry, 0}};
  // A new application's keys are the transport key until they are changed.
  std::vector<SamKeyRef> keys{
      {TransportKeyEntry, 0}, {ApplicationMasterKeyEntry, 0}, {ReadKeyEntry, 0}, {WriteKeyEntry, 0}};
  if (from == Start::New) keys.push_back({how.piccMasterKeyEntry, 0});
  return keys;
}

bool MakerDESFireReader::makeFrom(Start from, const Personalisation& how) {
  switch (from) {
    case Start::New:
      log(Log::Info, "New card detected. Writing card master settings.");
      return writeMasterSettings(how) && writeApplication(how);
    case Start::InUse:
      return formatCardInUse(how) && writeApplication(how);
    case Start::Prepared:
      return writeApplication(how);
    case Start::OwnApplication:
      return recreateFiles(how);
    case Start::PreparedWithApplication:
    case Start::Unknown:
      break;
  }
  return true;
}

bool MakerDESFireReader::formatCardInUse(const Personalisation& how) {
  log(Log::Warning, "WARN: Card already initialized. Formatting card.");
  // The key that opens the card level is its own proof: formatting goes no further without it.
  return opensWithCardMasterKey(how) && format();
}

bool MakerDESFireReader::recreateFiles(const Personalisation& how) {
  log(Log::Info, "The card holds the application under its keys. Making its files anew.");
  Bytes present;
  if (how.files.empty() || !selectApplication(m_aid) ||
      !authenticateDiversified(0, ApplicationMasterKeyEntry) || !getFileIds(present))
    return false;
  // A create broken off before may have left some of the files gone already.
  for (const FileSpec& file : how.files)
    if (std::find(present.begin(), present.end(), file.number) != present.end() && !deleteFile(file.number))
      return false;
  // The table's first file, which every read needs, goes first and comes back last, once the
  // others hold their initial state: broken off anywhere, the card reads as it was or is
  // refused, never as files that hold nothing yet.
  const std::vector<FileSpec> rest(how.files.begin() + 1, how.files.end());
  return createFiles(rest) && authenticateDiversified(1, ReadKeyEntry) &&
         authenticateDiversified(2, WriteKeyEntry) && (!how.initialise || how.initialise()) &&
         authenticateDiversified(0, ApplicationMasterKeyEntry) && createFiles({how.files.front()});
}

bool MakerDESFireReader::writeMasterSettings(const Personalisation& how) {
  if (!authenticate(0, TransportKeyEntry, true, PlainMode, false, 0) ||
      !changeKeyPICC(ChangeMasterKey, 0, true, TransportKeyEntry, 0, how.piccMasterKeyEntry, 0) ||
      !selectApplication(0) || !authenticateDiversified(0, how.piccMasterKeyEntry))
    return false;
  if (!how.piccKeySettings) return true;
  auto settings = NFC::DESFire::KeySettings1::fromByte(*how.piccKeySettings);
  return changeKeySettings(settings);
}

bool MakerDESFireReader::writeApplication(const Personalisation& how) {
  // The initial state goes in under the new application's transport keys, before its own keys:
  // no read opens the application before it holds what a create leaves.
  if (!createApplication(m_aid, 3, false) || !selectApplication(m_aid) ||
      !authenticate(0, NFC::Bytes(16, 0)) || !createFiles(how.files) ||
      (how.initialise &&
       (!authenticate(2, TransportKeyEntry, true, PlainMode, false, 0) || !how.initialise())) ||
      !authenticate(0, TransportKeyEntry, true, PlainMode, false, 0))
    return false;
  if (!changeKeyPICC(ChangeOtherKey, 1, false, TransportKeyEntry, 0, ReadKeyEntry, 0) ||
      !changeKeyPICC(ChangeOtherKey, 2, false, TransportKeyEntry, 0, WriteKeyEntry, 0) ||
      !changeKeyPICC(ChangeMasterKey, 0, false, TransportKeyEntry, 0, ApplicationMasterKeyEntry, 0))
    return false;
  return opensWithItsKeys();
}

bool MakerDESFireReader::opensWithItsKeys() {
  return selectApplication(m_aid) && authenticateDiversified(0, ApplicationMasterKeyEntry) &&
         authenticateDiversified(1, ReadKeyEntry) && authenticateDiversified(2, WriteKeyEntry);
}

CardReader::MadeShown MakerDESFireReader::showsMade() {
  // The read opens the application with the read key alone: the master key, changed last,
  // shows itself only here.
  if (opensWithItsKeys()) return MadeShown::Whole;
  return keyRefusedByCard() ? MadeShown::NotWhole : MadeShown::Unknown;
}

}  // namespace RFID
