#include "src/app/SAMManagerSettings.h"

#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/JsonNumber.h"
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
          {"samStatusFile", "SAMstatuses"},
          {"allowedSamCommands", nullptr},
          {"factoryKey", LinuxLib::String::toHex(RFID::SAM::FactoryKey)}};
}

RFID::SAMManagerOptions SAMManagerSettings::options(const std::string& configPath) const {
  RFID::SAMManagerOptions options;
  options.keyCacheFile = get<std::string>("keyCacheFile");
  options.provisionedKeysFile = get<std::string>("provisionedKeysFile");
  options.downloadTimeoutSeconds = get<long>("downloadTimeoutSeconds");
  options.macDataDirectory = besideConfig("macDataDirectory", configPath);
  const auto allowed = get<nlohmann::json>("allowedSamCommands");
  if (!allowed.is_null()) options.allowedSamCommands = allowed.get<std::set<std::string>>();
  options.factoryKey = factoryKey();
  return options;
}

std::string SAMManagerSettings::samStatusFile(const std::string& configPath) const {
  return besideConfig("samStatusFile", configPath);
}

std::string SAMManagerSettings::besideConfig(const char* member, const std::string& configPath) const {
  const std::filesystem::path path = get<std::string>(member);
  if (path.is_absolute()) return path.string();
  return (std::filesystem::path(configPath).parent_path() / path).string();
}

void SAMManagerSettings::check() const {
  for (const char* text : {"keyCacheFile", "provisionedKeysFile", "macDataDirectory"}) checkMember<std::string>(text);
  checkMember<std::string>("samStatusFile", [](const std::string& path) {
    if (path.empty()) throw std::invalid_argument("must not be empty");
  });
  checkMember<nlohmann::json>("downloadTimeoutSeconds", [](const nlohmann::json& seconds) {
    if (LinuxLib::wholeNumberOf<long>(seconds).value_or(0) <= 0)
      throw std::invalid_argument("must be a whole number of seconds above 0");
  });
  checkMember<nlohmann::json>("allowedSamCommands", [](const nlohmann::json& allowed) {
    if (!allowed.is_null()) allowed.get<std::set<std::string>>();
  });
  checkMember<std::string>("factoryKey", [this](const std::string&) { factoryKey(); });
}

std::vector<uint8_t> SAMManagerSettings::factoryKey() const { return keyBytes("factoryKey", {16, 24}); }

}  // namespace IPC
