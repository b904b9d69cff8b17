#include "NFC/Drivers/YarusT2151/Driver.h"

#include "core/Log.h"
#include "core/Thread.h"

using LinuxLib::Log;
using RemoteReader::Reader;

namespace YarusRemote {

namespace {

constexpr int kFirmwareReadWaitSeconds = 30;
constexpr int kFirmwareReplyWaitMs = 30000;
// The terminal needs this long to come back at its new speed.
constexpr int kSpeedChangePauseMs = 500;

}  // namespace

const std::vector<int>& Driver::baudRates() {
  static const std::vector<int> rates = {9600, 14400, 19200, 38400, 57600, 115200, 230400, 460800};
  return rates;
}

const RemoteReader::Family& Driver::family() {
  static const RemoteReader::Family family{"[T2151]", 1000, 50,
                                           RemoteReader::Family::MissingItem::ReadsAsEmpty};
  return family;
}

RemoteReader::FirmwareSettings Driver::defaultFirmwareSettings() {
  RemoteReader::FirmwareSettings settings;
  settings.readWait = std::chrono::seconds(kFirmwareReadWaitSeconds);
  settings.replyWait = std::chrono::milliseconds(kFirmwareReplyWaitMs);
  return settings;
}

Driver::Driver()
    : RemoteReader::Driver(std::make_unique<RemoteReader::SerialLink>(), family(), defaultFirmwareSettings()),
      m_port(static_cast<RemoteReader::SerialLink&>(link()).port()) {}

Driver::~Driver() {
  close();
}

void Driver::closeLine() {
  m_port.close();
}

bool Driver::open(const std::string& device, int baudRate, std::string* errorText) {
  close();
  if (!m_port.open(device, baudRate, -1, 8, 1, 0)) {
    if (errorText) *errorText = m_port.errorStr();
    return false;
  }
  link().reopened();
  m_port.setLowLatency(true);  // not every line has it; the protocol works without
  if (!ping()) {
    Log::warning("[T2151] No response from device @ %d. Trying autobaud", baudRate);
    if (!autobaud()) {
      m_port.close();
      return false;
    }
    setBaud(baudRate);  // a refusal keeps the speed found
  }
  if (!readInfo()) {
    m_port.close();
    return false;
  }
  return true;
}

bool Driver::autobaud() {
  for (int rate : baudRates()) {
    m_port.setBaudrate(static_cast<unsigned>(rate));
    Log::debug("[T2151] Trying @ %d baud", rate);
    if (ping()) {
      Log::info("[T2151] Detected baud rate    : %d baud", rate);
      return true;
    }
  }
  Log::debug("[T2151] Failed to find suitable baud rate.");
  return false;
}

bool Driver::setBaud(int baudRate) {
  if (setConfig({baudRate, 0}) != Reader::Success) return false;
  Log::info("[T2151] Changing baud rate to : %d baud", baudRate);
  m_port.setBaudrate(static_cast<unsigned>(baudRate));
  LinuxLib::Thread::sleep(kSpeedChangePauseMs);
  return true;
}

NFC::Driver::Info Driver::info() const {
  Info info = commonInfo();
  info.appUpdateResult = "n/a";
  info.sysUpdateResult = "n/a";
  return info;
}

bool Driver::updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) {
  // The terminal takes a ZMODEM transfer at any time: no command announces it.
  return runFirmwareUpdate(file, rebootRequired, [&] {
    return RemoteReader::FirmwareFile::send(link(), file, firmwareSettings(), progress);
  });
}

}  // namespace YarusRemote
