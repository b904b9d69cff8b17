#pragma once
// The "samManager" section: the SAM manager's files and limits.
//
//   "keyCacheFile"           key cache of unlock keys (DAT form), default "ks.dat"
//   "provisionedKeysFile"    key store of the unlock keys the device is provisioned with; "" none
//   "downloadTimeoutSeconds" bound of each listing and download from the key-management host
//   "macDataDirectory"       where MAC requests of a MIFARE SAM read the files they name
//   "samStatusFile"          the SAM enabled flags, one per slot, default "SAMstatuses"
//   (these two, when relative, lie beside the configuration file: a run's state stays in
//   the run's folder rather than in the program's)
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

  // `configPath`: the configuration file the settings came from.
  RFID::SAMManagerOptions options(const std::string& configPath = std::string()) const;
  std::string samStatusFile(const std::string& configPath) const;

  void check() const override;

 private:
  std::vector<uint8_t> factoryKey() const;
  std::string besideConfig(const char* member, const std::string& configPath) const;
};

}  // namespace IPC
