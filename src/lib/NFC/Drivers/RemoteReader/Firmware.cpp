#include "NFC/Drivers/RemoteReader/Firmware.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/Log.h"
#include "net/ZModem.h"

using LinuxLib::Log;

namespace RemoteReader {

namespace fs = std::filesystem;

namespace {

std::mutex g_configLock;
std::string g_configFile = "tessan.conf";

std::string configFile() {
  std::lock_guard lock(g_configLock);
  return g_configFile;
}

}  // namespace

void FirmwareFile::setConfigFile(const std::string& path) {
  std::lock_guard lock(g_configLock);
  g_configFile = path;
}

std::string FirmwareFile::configuredDirectory() {
  std::ifstream file(configFile());
  const nlohmann::json config = nlohmann::json::parse(file, nullptr, false);
  if (config.is_object() && config.contains("rfid") && config["rfid"].is_object()) {
    const nlohmann::json& rfid = config["rfid"];
    if (rfid.contains("firmwarePath") && rfid["firmwarePath"].is_string() &&
        !rfid["firmwarePath"].get<std::string>().empty())
      return rfid["firmwarePath"].get<std::string>();
  }
  return ".";
}

bool FirmwareFile::acceptable(const std::string& file, const std::string& directory,
                              const std::string& logPrefix) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error || !fs::is_regular_file(resolved, error)) {
    Log::error("%s Firmware file is not a regular file: %s", logPrefix.c_str(), file.c_str());
    return false;
  }
  const fs::path root = fs::canonical(directory, error);
  if (error) {
    Log::error("%s Firmware directory not found: %s", logPrefix.c_str(), directory.c_str());
    return false;
  }
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    Log::error("%s Firmware file outside the firmware directory: %s", logPrefix.c_str(), file.c_str());
    return false;
  }
  return true;
}

bool FirmwareFile::send(Link& link, const std::string& file, const FirmwareSettings& settings,
                        const NFC::Driver::Progress& progress) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + settings.transferBound;
  std::unique_ptr<LinuxLib::ZModem> zmodem = link.zmodem();

  LinuxLib::ZModem::Waits waits;
  const std::chrono::milliseconds readWait =
      std::min<std::chrono::milliseconds>(settings.readWait, settings.transferBound);
  waits.read = readWait;
  waits.firstAnswer = waits.header = waits.pause = readWait;
  zmodem->setWaits(waits);

  bool overdue = false;
  zmodem->fileProgress.connect(
      [&](const std::string&, long sent, long total, long, int minutes, int seconds) {
        if (Clock::now() > deadline) {
          overdue = true;
          throw std::runtime_error("firmware transfer over its time bound");  // cancels the transfer
        }
        if (progress) progress(total > 0 ? static_cast<int>(sent * 100 / total) : 0, minutes, seconds);
      });
  zmodem->fileEnded.connect([&](const std::string&, bool success, int, int) {
    if (success && progress) progress(100, 0, 0);
  });
  const int perRead = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(readWait).count());
  const bool sent = zmodem->transmit({file}, std::max(perRead, 1));
  if (overdue)
    Log::error("Firmware transfer took longer than %lld s",
               static_cast<long long>(settings.transferBound.count()));
  return sent && !overdue;
}

}  // namespace RemoteReader
