#include "Korvel/Cards/Veltro/AccessCardReader.h"

#include "Korvel/Layouts/MakerDESFireReader.h"
#include "Korvel/Layouts/RecordChanges.h"
#include "core/Clock.h"

namespace VeltroAcc {

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {
// The one key of the record: the application took the key.
constexpr const char* AccessGranted = "accessGranted";
}  // namespace

RFID::ClearKeySetting& applicationKey() {
  static RFID::ClearKeySetting setting("veltroAccApplicationKey");
  return setting;
}

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::Sams& sams)
    : DESFireLayoutReader(TemplateName, std::move(tag), RFID::MakerDESFireReader::chooseSam(sams), {},
                          NFC::DESFire::Plain) {}

bool CardReader::checkAccess() {
  if (!selectApplication(Aid)) return false;
  const RFID::ClearKeySetting& key = applicationKey();
  if (key.isDefault())
    log(Log::Warning, "WARN: %s is the all-zero key of a card not personalised", key.name().c_str());
  return authenticate(0, key.get());
}

RFID::DataKeys CardReader::dataKeys() const {
  // Of the layout's own tables alone: built once, shared by every reader.
  static const RFID::DataKeys keys = RFID::DataKeys().add(AccessGranted);
  return keys;
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned) {
  return readCard("Reading Card.", [&](VariantMap& data) {
    if (!checkAccess()) return false;
    data.set(AccessGranted, Variant(true));
    return true;
  });
}

std::shared_ptr<RFID::Card> CardReader::writeChecked(const VariantMap& data) {
  if (!m_activeCard && !read(0, 0)) return nullptr;
  log(Log::Info, "Writing Card.");
  const double start = Clock::millis();
  if (!selectApplication(Aid)) return nullptr;
  // The application holds no files: a change has nowhere to go and is refused by name.
  if (const auto changed =
          RFID::firstUnwrittenChange(data, m_activeCard->data(), [](const std::string&) { return false; })) {
    setError("write", *changed + ": the access application holds no data; nothing was written");
    return nullptr;
  }
  logCompleted(start);
  m_activeCard->setData(data);
  return m_activeCard->clone();
}

std::shared_ptr<RFID::Card> CardReader::createChecked(bool, const LinuxLib::VariantMap& data) {
  log(Log::Info, "Creating Card.");
  const double start = Clock::millis();
  if (!m_sam) {
    // Nothing to check a card against without the scheme's SAM; the caller learns why.
    setError("create", "No active SAM");
    return nullptr;
  }
  if (!checkAccess()) return nullptr;
  logCompleted(start);
  return thenWrite(read(0, 0), data);
}

}  // namespace VeltroAcc
