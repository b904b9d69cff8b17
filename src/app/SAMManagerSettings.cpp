#include "src/app/SAMManagerSettings.h"

#include <set>
#include <stdexcept>

#include "core/String.h"

namespace IPC {

SAMManagerSettings::SAMManagerSettings() : JsonSection("samManager", defaults()) {}

SAMManagerSettings::SAMManagerSettings(const nlohmann::json& section)
    : JsonSection("samManager", defaults(), section) {}

nlohmann::json SAMManagerSettings::defaults() {
  const RFID::SAMManagerOptions builtIn;
  return {{"keyCacheFile", builtIn.keyCacheFile},
          {"provisionedKeysFile", builtIn.provisionedKeysFile},
          {"downloadTimeoutSeconds", builtIn.downloadTimeoutSeconds},
          {"macDataDirectory", builtIn.macDataDirectory},
          {"allowedSamCommands", nullptr},
          {"factoryKey", LinuxLib::String::toHex(RFID::SAM::FactoryKey)}};
}

RFID::SAMManagerOptions SAMManagerSettings::options() const {
  RFID::SAMManagerOptions options;
  options.keyCacheFile = get<std::string>("keyCacheFile");
  options.provisionedKeysFile = get<std::string>("provisionedKeysFile");
  options.downloadTimeoutSeconds = get<long>("downloadTimeoutSeconds");
  options.macDataDirectory = get<std::string>("macDataDirectory");
  const auto allowed = get<nlohmann::json>("allowedSamCommands");
  if (!allowed.is_null()) options.allowedSamCommands = allowed.get<std::set<std::string>>();
  options.factoryKey = factoryKey();
  return options;
}

void SAMManagerSettings::check() const {
  for (const char* text : {"keyCacheFile", "provisionedKeysFile", "macDataDirectory"}) checkMember<std::string>(text);
  checkMember<nlohmann::json>("downloadTimeoutSeconds", [](const nlohmann::json& seconds) {
    if (!seconds.is_number_integer() || seconds.get<long long>() <= 0)
      throw std::invalid_argument("must be a whole number of seconds above 0");
  });
  checkMember<nlohmann::json>("allowedSamCommands", [](const nlohmann::json& allowed) {
    if (!allowed.is_null()) allowed.get<std::set<std::string>>();
  });
  checkMember<std::string>("factoryKey", [this](const std::string&) { factoryKey(); });
}

std::vector<uint8_t> SAMManagerSettings::factoryKey() const { return keyBytes("factoryKey", {16, 24}); }

}  // namespace IPC
