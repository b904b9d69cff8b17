#include "NFC/Drivers/Monet/ServiceConfig.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;

namespace Monet {

namespace {

constexpr const char* kMarkerName = "MonetFW.mfh";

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
    std::vector<uint8_t> aid;
    try {
      aid = LinuxLib::String::fromHex(key);
    } catch (const std::exception&) {
    }
    if (aid.empty())
      Log::error("[Monet] DESFire application id is not hex text, skipped: %s",
                 LinuxLib::String::escape(key).c_str());
    else
      m_aids.push_back(std::move(aid));
  }
}

std::string firmwareMarkerPath(const std::string& directory) {
  return (std::filesystem::path(directory) / kMarkerName).string();
}

}  // namespace Monet
