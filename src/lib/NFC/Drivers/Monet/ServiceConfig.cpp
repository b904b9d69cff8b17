#include "NFC/Drivers/Monet/ServiceConfig.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "NFC/Drivers/Monet/Settings.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;

namespace Monet {

namespace {

constexpr const char* kMarkerName = "MonetFW.mfh";
// How much of a refused key the log shows.
constexpr size_t kShownKey = 40;

nlohmann::json load(const std::string& path) {
  std::ifstream file(path);
  if (!file) return {};
  return nlohmann::json::parse(file, nullptr, false);
}

}  // namespace

ServiceConfig::ServiceConfig(const std::string& path) {
  const nlohmann::json config = load(path);
  if (!config.is_object() || !config.contains("rfid") || !config["rfid"].is_object()) return;
  const nlohmann::json& rfid = config["rfid"];
  if (rfid.contains("firmwarePath") && rfid["firmwarePath"].is_string())
    m_firmwarePath = rfid["firmwarePath"].get<std::string>();
  const nlohmann::json* desfire = nullptr;
  if (rfid.contains("cardTypes") && rfid["cardTypes"].is_object() && rfid["cardTypes"].contains("desfire"))
    desfire = &rfid["cardTypes"]["desfire"];
  if (!desfire || !desfire->is_structured()) return;
  size_t index = 0;
  for (auto entry = desfire->begin(); entry != desfire->end(); ++entry, ++index) {
    const std::string key = desfire->is_object() ? entry.key() : std::to_string(index);
    try {
      m_aids.push_back(Settings::aidFromText(key));
    } catch (const std::invalid_argument& e) {
      Log::error("[Monet] DESFire application id is %s, skipped: %s", e.what(),
                 LinuxLib::String::escape(key.substr(0, kShownKey)).c_str());
    }
  }
}

std::string firmwareMarkerPath(const std::string& directory) {
  return (std::filesystem::path(directory) / kMarkerName).string();
}

}  // namespace Monet
