#pragma once
// The "samManager" section: the SAM manager's files and limits.
//
//   "keyCacheFile"           key cache of unlock keys (DAT form), default "ks.dat"
//   "provisionedKeysFile"    key store of the unlock keys the device is provisioned with; "" none
//   "downloadTimeoutSeconds" bound of each listing and download from the key-management host
//   "macDataDirectory"       where MAC requests of a MIFARE SAM read the files they name
//   "allowedSamCommands"     the SAM commands other processes may send; null: every command
//   "factoryKey"             key personalisation starts from on SAMs delivered with another
//                            than the usual one, 16 or 24 bytes in hexadecimal (a secret)

#include "Korvel/SAM/SAMManager.h"
#include "src/app/JsonSection.h"

namespace IPC {

class SAMManagerSettings : public JsonSection {
 public:
  SAMManagerSettings();
  explicit SAMManagerSettings(const nlohmann::json& section);

  static nlohmann::json defaults();

  RFID::SAMManagerOptions options() const;

  void check() const override;

 private:
  std::vector<uint8_t> factoryKey() const;
};

}  // namespace IPC
