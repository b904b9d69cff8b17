#include "NFC/Reader/Reader.h"

#include <cstdarg>
#include <cstdio>

#include "NFC/Common/Log.h"
#include "NFC/Protocols/Classic.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/EMV.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "NFC/Protocols/Ultralight.h"
#include "core/String.h"
#include "net/SerialPort.h"

namespace NFC {

namespace {

// The start-up beep that also proves the device takes commands.
constexpr uint8_t kBeepVolume = 50;
constexpr uint16_t kBeepFrequency = 2600;
constexpr uint16_t kBeepOnTime = 70;

}  // namespace

Reader::Reader() : Reader(readerFamilies()) {}

Reader::Reader(std::vector<ReaderFamily> families) : m_families(std::move(families)) {}

Reader::Reader(const std::string& device, int baudRate) : Reader() {
  openDevice(device, baudRate);
}

Reader::Reader(std::shared_ptr<Driver> driver) : Reader() {
  open(std::move(driver));
}

Reader::~Reader() {
  if (m_driver && m_driver->isOpen()) closeDevice();
}

bool Reader::openDevice(const std::string& device, int baudRate) {
  dropDriver();
  return start(makeDevice(device, baudRate));
}

bool Reader::open(std::shared_ptr<Driver> driver) {
  dropDriver();
  return start(std::move(driver));
}

void Reader::dropDriver() {
  if (m_driver && m_driver->isOpen()) {
    Log::print(Log::NFCReader, "NFC Driver already open. Closing...");
    m_driver->close();
  }
  m_driver.reset();
}

bool Reader::start(std::shared_ptr<Driver> driver) {
  m_driver = std::move(driver);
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
  if (std::shared_ptr<Driver> driver = probe(ReaderFamily::Line::Network, device, baudRate)) return driver;

  // The one presence test of the serial line, for all serial families.
  LinuxLib::SerialPort presence;
  if (!presence.open(device, 9600, -1, 8, 1, 0)) {
    setError("makeDevice", kFailure, presence.errorStr());
    return nullptr;
  }
  presence.close();

  if (std::shared_ptr<Driver> driver = probe(ReaderFamily::Line::Serial, device, baudRate)) return driver;
  setError("makeDevice", kFailure, "NFC device not found");
  return nullptr;
}

std::shared_ptr<Driver> Reader::probe(ReaderFamily::Line line, const std::string& device, int baudRate) {
  for (const ReaderFamily& family : m_families) {
    if (family.line != line) continue;
    if (std::shared_ptr<Driver> driver = family.open(device, baudRate)) {
      const Driver::Info info = driver->info();
      Log::print(Log::NFCReader, "Found '%s' device : %s", info.manufacturer.c_str(), info.firmware.c_str());
      return driver;
    }
  }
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

Reader::SearchResult Reader::search(int timeout) {
  if (!m_driver) return {};
  Selection card;
  const Driver::Search answer = m_driver->searchCard(card, timeout);
  if (answer != Driver::Search::Found) return {answer, nullptr};
  return {answer, makeTag(card)};
}

std::shared_ptr<Tag> Reader::searchTag(int timeout) {
  return search(timeout).tag;
}

std::shared_ptr<Tag> Reader::makeTag(int type, const Bytes& uid, const Bytes& ats) {
  return makeTag(Selection{type, uid, ats});
}

std::shared_ptr<Tag> Reader::makeTag(const Selection& card) {
  std::shared_ptr<Tag> tag = makeTagClass(card);
  tag->m_sak = card.sak;
  tag->m_atqa = card.atqa;
  return tag;
}

std::shared_ptr<Tag> Reader::makeTagClass(const Selection& card) {
  switch (card.type) {
    case Tag::EMV:
      return EMV::make(m_iso14443, card.uid, card.ats);
    case Tag::MifareDESFire:
      return std::make_shared<DESFire>(m_iso14443, card.uid, card.ats);
    case Tag::MifareUltralight:
      return std::make_shared<Ultralight>(m_iso14443, card.uid, card.ats);
    case Tag::MifareClassic1K:
    case Tag::MifareClassic4K:
      return Classic::make(m_iso14443, card.type, card.uid, card.ats);
    default:
      return Tag::make(m_iso14443, card.type, card.uid, card.ats);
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
