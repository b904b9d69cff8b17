#include "NFC/Reader/Reader.h"

#include <cstdarg>
#include <cstdio>

#include "NFC/Common/Log.h"
#include "NFC/Drivers/ElatecTWN/Driver.h"
#include "NFC/Protocols/Classic.h"
#include "NFC/Protocols/EMV.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/Ultralight.h"
#include "core/String.h"
#include "net/SerialPort.h"

namespace NFC {

namespace {

// The start-up beep that also proves the device takes commands.
constexpr uint8_t kBeepVolume = 50;
constexpr uint16_t kBeepFrequency = 2600;
constexpr uint16_t kBeepOnTime = 70;

template <typename Concrete>
std::shared_ptr<Driver> openCandidate(const std::string& device, int baudRate) {
  // Made through its concrete class, which also destroys it.
  std::shared_ptr<Concrete> driver = std::make_shared<Concrete>();
  if (!driver->open(device, baudRate, nullptr)) return nullptr;
  return driver;
}

}  // namespace

Reader::Reader(const std::string& device, int baudRate) {
  openDevice(device, baudRate);
}

Reader::~Reader() {
  if (m_driver && m_driver->isOpen()) closeDevice();
}

bool Reader::openDevice(const std::string& device, int baudRate) {
  if (m_driver && m_driver->isOpen()) {
    Log::print(Log::NFCReader, "NFC Driver already open. Closing...");
    m_driver->close();
  }
  m_driver.reset();

  m_driver = makeDevice(device, baudRate);
  if (!m_driver) return false;
  if (!m_driver->beep(kBeepVolume, kBeepFrequency, kBeepOnTime, 0)) {
    setError("openDevice", kFailure, "Device not responding");
    m_driver.reset();
    return false;
  }
  m_iso14443 = std::make_shared<ISO14443>(m_driver);
  for (int slot = 0; slot < m_driver->ISO7816_slots(); ++slot)
    m_iso7816[slot] = std::make_shared<ISO7816>(m_driver, slot);
  return true;
}

std::shared_ptr<Driver> Reader::makeDevice(const std::string& device, int baudRate) {
  Log::print(Log::NFCReader, "Probing for NFC devices...");

  LinuxLib::SerialPort presence;
  if (!presence.open(device, 9600, -1, 8, 1, 0)) {
    setError("makeDevice", kFailure, presence.errorStr());
    return nullptr;
  }
  presence.close();

  using Candidate = std::shared_ptr<Driver> (*)(const std::string&, int);
  static const Candidate serialCandidates[] = {&openCandidate<ElatecTWN::Driver>};
  for (Candidate candidate : serialCandidates) {
    if (std::shared_ptr<Driver> driver = candidate(device, baudRate)) {
      const Driver::Info info = driver->info();
      Log::print(Log::NFCReader, "Found '%s' device : %s", info.manufacturer.c_str(), info.firmware.c_str());
      return driver;
    }
  }
  setError("makeDevice", kFailure, "NFC device not found");
  return nullptr;
}

bool Reader::closeDevice() {
  if (!m_driver) return true;
  if (!m_driver->close()) return false;
  m_iso14443.reset();
  m_driver.reset();
  return true;
}

bool Reader::isOpen() const {
  return m_driver && m_driver->status();
}

std::string Reader::type() const {
  if (!m_driver) return "";
  static const std::map<Driver::Type, std::string> TypeNames = {
      {Driver::Type::Unknown, "unknown"},
      {Driver::Type::Local, "local"},
      {Driver::Type::Serial, "serial"},
      {Driver::Type::USB, "usb"},
  };
  auto name = TypeNames.find(m_driver->info().type);
  return name == TypeNames.end() ? "" : name->second;
}

std::string Reader::infoText(std::string Driver::Info::*field) const {
  return m_driver ? m_driver->info().*field : "";
}

std::string Reader::manufacturer() const {
  return infoText(&Driver::Info::manufacturer);
}
std::string Reader::model() const {
  return infoText(&Driver::Info::model);
}
std::string Reader::firmware() const {
  return infoText(&Driver::Info::firmware);
}
std::string Reader::deviceUID() const {
  return infoText(&Driver::Info::deviceUID);
}
std::string Reader::appUpdateResult() const {
  return infoText(&Driver::Info::appUpdateResult);
}
std::string Reader::sysUpdateResult() const {
  return infoText(&Driver::Info::sysUpdateResult);
}
int Reader::numberOfLEDs() const {
  return m_driver ? m_driver->info().numberOfLEDs : 0;
}
int Reader::numberOfSlots() const {
  return m_driver ? m_driver->ISO7816_slots() : 0;
}

bool Reader::enableRF() {
  return m_driver && m_driver->enableRF();
}
bool Reader::disableRF() {
  return m_driver && m_driver->disableRF();
}

bool Reader::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) {
  return m_driver && m_driver->beep(volume, frequency, onTime, offTime);
}

bool Reader::setLEDs(uint8_t mask) {
  return m_driver && m_driver->setLEDs(mask);
}

void Reader::setScreen(Driver::Screen screen) {
  if (m_driver) m_driver->setScreen(screen);
}

bool Reader::setTagTypes(uint32_t lfTypes, uint32_t hfTypes) {
  if (!m_driver) return false;
  if (m_driver->setTagTypes(lfTypes, hfTypes)) return true;
  setError("setTagTypes", kFailure, "Failed to set allowed Tag types");
  return false;
}

bool Reader::updateFirmware(const std::string& file, bool& rebootRequired, const Driver::Progress& progress) {
  return m_driver && m_driver->updateFirmware(file, rebootRequired, progress);
}

std::shared_ptr<Tag> Reader::searchTag(int timeout) {
  if (!m_driver) return nullptr;
  int type = 0;
  Bytes uid;
  Bytes ats;
  if (!m_driver->searchTag(type, uid, ats, timeout)) return nullptr;
  return makeTag(type, uid, ats);
}

std::shared_ptr<Tag> Reader::makeTag(int type, const Bytes& uid, const Bytes& ats) {
  switch (type) {
    case Tag::EMV:
      return EMV::make(m_iso14443, uid, ats);
    case Tag::MifareDESFire:
      return std::make_shared<DESFire>(m_iso14443, uid, ats);
    case Tag::MifareUltralight:
      return std::make_shared<Ultralight>(m_iso14443, uid, ats);
    case Tag::MifareClassic1K:
    case Tag::MifareClassic4K:
      return Classic::make(m_iso14443, type, uid, ats);
    default:
      return Tag::make(m_iso14443, type, uid, ats);
  }
}

std::shared_ptr<ISO7816> Reader::iso7816(int slot) {
  auto channel = m_iso7816.find(slot);
  return channel == m_iso7816.end() ? nullptr : channel->second;
}

bool Reader::isSlotEmpty(int slot) {
  std::shared_ptr<ISO7816> channel = iso7816(slot);
  return channel && channel->state() == Driver::SlotEmpty;
}

std::shared_ptr<SAM> Reader::turnOnSam(int slot) {
  std::shared_ptr<ISO7816> channel = iso7816(slot);
  if (!channel) return nullptr;
  Log::print(Log::NFCReader, "[Slot#%d] Turning on SAM", slot);
  Bytes atr;
  if (!channel->powerOn(&atr)) {
    Log::print(Log::NFCReader, "[Slot#%d] Could not turn on SAM", slot);
    return nullptr;
  }
  Log::print(Log::NFCReader, "[Slot#%d] ATR : %s", slot, LinuxLib::String::toHex(atr).c_str());
  Log::print(Log::NFCReader, "[Slot#%d] Setting PPS", slot);
  std::shared_ptr<SAM> sam = makeSAM(channel, atr);
  if (!sam->setDefaultPPS()) {
    Log::print(Log::NFCReader, "[Slot#%d] Failed to set PPS", slot);
    return nullptr;
  }
  Log::print(Log::NFCReader, "[Slot#%d] SAM turned on (type=%d)", slot, static_cast<int>(sam->type()));
  return sam;
}

bool Reader::turnOffSam(int slot) {
  std::shared_ptr<ISO7816> channel = iso7816(slot);
  if (!channel) return false;
  Log::print(Log::NFCReader, "[Slot#%d] Turning off SAM", slot);
  const bool off = channel->powerOff();
  if (!off) Log::print(Log::NFCReader, "[Slot#%d] Could not turn off SAM", slot);
  return off;
}

std::shared_ptr<SAM> Reader::makeSAM(std::shared_ptr<ISO7816> channel, const Bytes& atr) {
  if (atr == MifareSAM::ExpectedATR_AV2 || atr == MifareSAM::ExpectedATR_AV3)
    return std::make_shared<MifareSAM>(std::move(channel), atr);
  if (atr == QJsam::ExpectedATR) return std::make_shared<QJsam>(std::move(channel), atr);
  return SAM::make(std::move(channel), atr, SAM::Plain);
}

void Reader::setError(const std::string& operation, int code, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  setError(operation, code, std::string(text));
}

void Reader::setError(const std::string& operation, int code, const std::string& text) {
  m_error = Error(operation, code, text);
  Log::print(Log::NFCReader, "ERROR: (%i) %s: %s", code, operation.c_str(), text.c_str());
}

}  // namespace NFC
