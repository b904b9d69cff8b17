#include "Korvel/Layouts/PreparedCard.h"

#include "core/Log.h"

namespace RFID {

using LinuxLib::Log;

bool isPreparedMultiApplicationCard(const std::shared_ptr<NFC::DESFire>& desfire) {
  if (!desfire) return false;
  if (const auto status = desfire->selectApplication(0)) {
    Log::error("[PXW] ERROR: Could not select aid 0 : %d", status);
    return false;
  }
  NFC::DESFire::KeySettings1 settings;
  NFC::DESFire::KeySettings2 keys;
  if (const auto status = desfire->getKeySettings(settings, keys)) {
    Log::error("[PXW] ERROR: Could not get key settings : %d", status);
    return false;
  }
  if (desfire->authenticate(0, NFC::Bytes(16, 0)) == NFC::DESFire::Success) return false;
  return settings.freeCreateDelete != 0;
}

}  // namespace RFID
