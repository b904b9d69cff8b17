#include "NFC/Drivers/Monet/PppLink.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/Log.h"

using LinuxLib::Log;

namespace Monet {

namespace {

constexpr size_t kFlagsLineLength = 98;
constexpr size_t kUpFlagPosition = 5;

bool isCharacterDevice(const std::string& device) {
  struct stat info {};
  return std::filesystem::path(device).is_absolute() && ::stat(device.c_str(), &info) == 0 &&
         S_ISCHR(info.st_mode);
}

}  // namespace

PppLink::PppLink(const Settings& settings, std::shared_ptr<Processes> processes)
    : m_settings(settings), m_processes(std::move(processes)) {}

bool PppLink::exists() const {
  std::error_code error;
  return std::filesystem::exists(m_settings.pppInterfaceDir, error);
}

bool PppLink::isUp() const {
  std::ifstream file(m_settings.pppInterfaceDir + "/flags");
  std::string line;
  if (!file || !std::getline(file, line)) {
    Log::error("[Monet] ppp0 interface is not up (unknwon state)");
    return false;
  }
  line.resize(std::min(line.size(), kFlagsLineLength));
  if (line.size() <= kUpFlagPosition || line[kUpFlagPosition] != '1') return false;
  Log::info("[Monet] ppp0 interface is up");
  return true;
}

bool PppLink::start(const std::string& device, int baudRate) {
  Log::info("[Monet] Inside %s()", "initPPPd");
  if (exists() && isUp()) {
    Log::debug("[Monet] ppp0 interface exists and it's up ===> Return true!");
    return true;
  }
  if (!isCharacterDevice(device)) {
    Log::error("[Monet] Not a serial device, pppd not started: %s", device.c_str());
    return false;
  }
  Log::info("[Monet] Setting serial low_latency...");
  const int status = m_processes->run({m_settings.setserialProgram, device, "low_latency"});
  Log::info("[Monet] setserial exited with status %d", status);

  if (!m_processes->running(m_pppd)) {
    Log::info("[Monet] Starting pppd...");
    m_pppd = m_processes->start({m_settings.pppdProgram, device, std::to_string(baudRate)});
    if (m_pppd < 0) {
      Log::error("[Monet] pppd could not be started");
      return false;
    }
    Log::info("[Monet] pppd started (pid %d)", static_cast<int>(m_pppd));
  }
  if (waitUntilUp()) return true;
  Log::error("[Monet] Failed to init pppd ===> kill pppd");
  stopDaemon();
  return false;
}

bool PppLink::waitUntilUp() {
  const auto pause = std::chrono::milliseconds(m_settings.pppPollMs);
  for (int round = 0; round < m_settings.pppPollRounds; ++round) {
    if (exists()) {
      Log::debug("[Monet] ppp0 interface exists ===> Checking if it's up...");
      if (isUp()) {
        std::this_thread::sleep_for(pause);
        return true;
      }
    } else {
      Log::debug("[Monet] ppp0 interface does not exist");
    }
    std::this_thread::sleep_for(pause);
  }
  return false;
}

void PppLink::stopDaemon() {
  m_processes->stop(m_pppd, m_settings.pppdStopGraceMs);
  m_pppd = -1;
}

}  // namespace Monet
