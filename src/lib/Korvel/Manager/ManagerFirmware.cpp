// The firmware update pass of the state Updating.

#include "Korvel/Manager/FirmwareFiles.h"
#include "Korvel/Manager/ManagerImpl.h"
#include "core/Utils.h"

namespace RFID {

using LinuxLib::Log;

// Takes what FirmwareFiles lists for this manufacturer and model, less the paths in m_flashed.
// finishInit() and processStateUpdate() both list through here, so a handled file that kept its
// name neither starts a pass nor joins one.
std::vector<std::string> Manager::Impl::listFirmwareFiles(const std::string& directory) const {
  std::vector<std::string> files = FirmwareFiles(m_reader->manufacturer(), m_reader->model()).list(directory);
  std::erase_if(files, [this](const std::string& path) { return m_flashed.count(path) > 0; });
  return files;
}

void Manager::Impl::markFirmware(const std::string& path, const std::string& suffix) {
  if (LinuxLib::Utils::moveFile(path, path + suffix)) return;
  log(Log::Error, "ERROR: Could not rename '%s' to '%s'; it is not offered again", path.c_str(),
      (path + suffix).c_str());
  m_flashed.insert(path);
}

void Manager::Impl::waitForReboot(std::chrono::milliseconds wait) {
  // A wait function in the options does the waiting itself: m_initNotBefore stays unset and the
  // initialisation can run at the next idle step.
  if (m_options.wait) {
    m_options.wait(wait);
    return;
  }
  // Not slept on the manager's thread: the requests meanwhile are answered (not initialised).
  m_initNotBefore = Clock::now() + wait;
}

// onIdle() asks this before it initialises. The first call at or after the deadline clears it, so
// later initialisations are not held up.
bool Manager::Impl::waitingForReboot() {
  if (!m_initNotBefore) return false;
  if (Clock::now() < *m_initNotBefore) return true;
  m_initNotBefore.reset();
  return false;
}

// One file a step, so that requests are served between the files of a pass. The transfer of a
// file holds the thread to its end: the reader takes no other command while it is flashed.
void Manager::Impl::processStateUpdate() {
  if (!m_updatePass) m_updatePass = listFirmwareFiles(m_config.firmwarePath());
  if (m_updatePass->empty()) {
    endUpdatePass(false);
    return;
  }
  const std::string path = m_updatePass->front();
  // Taken off the list before it is flashed, so that the next step goes on with the file after it,
  // whatever the outcome.
  m_updatePass->erase(m_updatePass->begin());
  switch (updateFirmware(path)) {
    case UpdateOutcome::Next:
      // The last file ends the pass at once, as it would have ended with the pass in one step.
      if (m_updatePass->empty()) endUpdatePass(false);
      return;
    case UpdateOutcome::EndPass:
      endUpdatePass(false);
      return;
    case UpdateOutcome::Reboot:
      endUpdatePass(true);
      return;
  }
}

void Manager::Impl::endUpdatePass(bool reboot) {
  // Cleared so that the next stay in Updating lists the directory anew; a list left here would be
  // taken up again instead.
  m_updatePass.reset();
  setState(reboot ? Initializing : Idle);
}

Manager::Impl::UpdateOutcome Manager::Impl::updateFirmware(const std::string& path) {
  const FirmwareFiles firmware(m_reader->manufacturer(), m_reader->model());
  const std::string current = m_info.firmware();
  log(Log::Info, "Updating firmware : %s", path.c_str());
  log(Log::Info, "Current version   : %s", current.c_str());
  if (firmware.checksVersion()) {
    const std::string version = firmware.version(path);
    log(Log::Info, "New version       : %s", version.c_str());
    if (version == current) {
      log(Log::Info, "Firmware is already installed. Skipping firmware update.");
      markFirmware(path, ".done");
      // Files still in the pass are dropped from it under their old names; the next initialisation
      // lists the directory again.
      return UpdateOutcome::EndPass;
    }
    if (path.find(".P.") == std::string::npos) log(Log::Warning, "WARNING: Firmware is not a Production build");
  }
  const bool systemUpdate = firmware.isFeig() && FirmwareFiles::isFeigSystemFirmware(path);
  if (systemUpdate) {
    log(Log::Warning, "WARNING: File '%s' is a system update.",
        LinuxLib::Utils::getFilenameFromFilepath(path).c_str());
    if (current == "1.0.4" || current == "1.0.5") {
      log(Log::Warning, "WARNING: Firmware '%s' does not support system updates.", current.c_str());
      // The file is passed over unmarked, so a later initialisation can list it again.
      return UpdateOutcome::Next;
    }
  }
  int reported = 0;
  const auto progress = [this, &reported](int percent, int minutes, int seconds) {
    // Told only after a rise of at least 5 points since the last report: 4 is dropped, 5 told, 9
    // dropped, 10 told. After a report at 96, 100 is not told.
    if (percent - reported <= 4) return;
    log(Log::Info, "Update Progress : % 4d%% (ETA: %02d:%02d)", percent, minutes, seconds);
    reported = percent;
    m_events.onUpdateProgress.emit(percent, minutes, seconds);
  };
  bool reboot = false;
  if (!m_reader->updateFirmware(path, reboot, progress)) {
    markFirmware(path, ".failed");
    log(Log::Info, "Update Failed");
    return UpdateOutcome::Next;
  }
  // Marked before any reboot: the initialisation that follows lists the directory again and would
  // find the file still on offer.
  markFirmware(path, ".done");
  log(Log::Info, "Update Success! Reboot required : %s", reboot ? "yes" : "no");
  // After a reboot the remaining files are left to the pass that the next initialisation starts.
  if (!reboot) return UpdateOutcome::Next;
  if (FirmwareFiles::isFeigSystemFirmware(path)) {
    log(Log::Warning, "WARNING: RFID Device will reboot. Waiting for 5 min.");
    waitForReboot(m_options.systemRebootWait);
  } else if (!firmware.isMonet()) {
    log(Log::Warning, "WARNING: RFID Device will reboot. Waiting for 1 min.");
    waitForReboot(m_options.rebootWait);
  }
  return UpdateOutcome::Reboot;
}

}  // namespace RFID
