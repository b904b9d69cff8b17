#include "NFC/Drivers/ElatecTWN/Driver.h"

#include <algorithm>
#include <cmath>

#include "NFC/Common/Tag.h"
#include "core/ByteStream.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/String.h"
#include "core/Thread.h"
#include "net/SerialPort.h"

using LinuxLib::ByteBuilder;
using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;

namespace ElatecTWN {

namespace {

constexpr int kStatusAttempts = 3;
constexpr int kStatusPauseMs = 100;
constexpr int kNewSdk = 405;  // above it, the line settings carry one more byte
constexpr uint8_t kAllLEDs = 0x07;
constexpr uint8_t kReaderTypeISO14443A = 0x80;
constexpr uint8_t kReaderTypeISO14443B = 0x81;

// Whether `device` opens as a serial line (at the presence test's speed), with its error text.
bool lineOpens(const std::string& device, std::string* errorText) {
  LinuxLib::SerialPort presence;
  if (!presence.open(device, 9600, -1, 8, 1, 0)) {
    if (errorText) *errorText = presence.errorStr();
    return false;
  }
  presence.close();
  return true;
}

}  // namespace

bool Driver::open(const std::string& device, int /*baudRate: the reader always runs at 115200*/,
                  std::string* errorText) {
  if (isOpen()) close();
  if (!lineOpens(device, errorText)) return false;
  if (!initDevice(device)) {
    if (errorText) *errorText = "Could not initialize device";
    return false;
  }
  return true;
}

bool Driver::initDevice(const std::string& device) {
  m_path = device;
  m_device = std::make_shared<Elatec>(device);
  // No framing of this reader is answered on the line: another device is there, which the
  // start-up functions would only wait for, each a whole answer time.
  if (m_device->transport().mode() == PRS::DetectionFailed) {
    m_device.reset();
    return false;
  }
  Bytes uid;
  if (!m_device->initLED(kAllLEDs) || !m_device->turnOffLED(kAllLEDs) ||
      !m_device->getVersionString(m_version) || !m_device->getDeviceUID(uid)) {
    m_device.reset();
    return false;
  }
  m_uid = String::toHex(uid);
  m_name = m_version.substr(0, m_version.find('/'));
  Elatec::USBType_t usb;
  if (!m_device->getUSBType(usb))
    m_type = Type::Unknown;
  else
    m_type = usb != Elatec::USBNone ? Type::USB : Type::Serial;
  m_slotState.fill(SlotEmpty);
  return true;
}

bool Driver::reopen() {
  if (!lineOpens(m_path, nullptr)) return false;
  std::shared_ptr<Elatec> lost = m_device;
  if (!initDevice(m_path)) {
    m_device = std::move(lost);  // tried again on the next search
    return false;
  }
  Log::info("[ElatecDriver] Device back on %s", m_path.c_str());
  return true;
}

bool Driver::close() {
  m_device.reset();
  return true;
}

NFC::Driver::Info Driver::info() const {
  Info info;
  info.type = m_type;
  info.model = "Elatec";
  info.manufacturer = m_name;
  info.firmware = m_version;
  info.numberOfLEDs = 2;
  info.numberOfSlots = kSlots;
  info.deviceUID = m_uid;
  info.appUpdateResult = "n/a";
  info.sysUpdateResult = "n/a";
  return info;
}

bool Driver::status() {
  if (!isOpen()) return false;
  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    std::string scratch;
    if (m_device->getVersionString(scratch)) return true;
    Log::warning("[ElatecDriver] WARN: status() failed, attempt : %d of %d", attempt, kStatusAttempts);
    LinuxLib::Thread::sleep(kStatusPauseMs);
  }
  return false;
}

bool Driver::reset() {
  return isOpen() && m_device->reset();
}

uint8_t Driver::readerLEDs(uint8_t mask) {
  uint8_t bits = 0;
  if (mask & (LedSearching | LedCardFound)) bits |= 0x04;
  if (mask & LedThird) bits |= 0x02;
  if (mask & LedError) bits |= 0x01;
  return bits;
}

bool Driver::setLEDs(uint8_t mask) {
  if (!isOpen()) return false;
  const uint8_t wanted = readerLEDs(mask);
  if (wanted == m_leds) return true;
  if (!m_device->toogleLED(m_leds ^ wanted)) return false;
  m_leds = wanted;
  return true;
}

bool Driver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) {
  return isOpen() && m_device->beep(volume, frequency, onTime, offTime);
}

bool Driver::setTagTypes(uint32_t lfTypes, uint32_t hfTypes) {
  return isOpen() && m_device->setTagTypes(lfTypes, hfTypes);
}

bool Driver::disableRF() {
  return isOpen() && m_device->setRFOff();
}

NFC::Driver::Search Driver::searchCard(NFC::Selection& card, int timeout) {
  if (!m_device) return Search::NoAnswer;
  // Measured on the monotonic clock: a wall-clock step must not end or stretch the search.
  const double start = Clock::monotonicMillis();
  NFC::Bytes uid;
  uint8_t readerType = 0;
  for (;;) {
    bool found = false;
    const bool answered = (isOpen() || reopen()) && m_device->searchTag(found, uid, readerType);
    if (found) break;
    const double left = timeout - Clock::elapsedMonotonicMillis(start);
    if (left <= 0) return answered ? Search::Empty : Search::NoAnswer;
    const double pause = searchStep().pause;
    LinuxLib::Thread::sleep(static_cast<int>(std::ceil(std::min(left, pause))));
  }

  if (readerType < kReaderTypeISO14443A) {
    card = NFC::Selection{NFC::Tag::Unknown, std::move(uid), {}};
    return Search::Found;
  }
  NFC::Bytes ats;
  ISO14443_getATS(ats);
  uint16_t atqa = 0;
  uint8_t sak = 0;
  if (!ISO14443_getATQA(atqa)) atqa = 0;
  if (!ISO14443_getSAK(sak)) sak = 0;
  card = NFC::Selection{NFC::Tag::Unknown, std::move(uid), std::move(ats), sak, atqa};
  if (readerType == kReaderTypeISO14443A)
    card.type = NFC::Selection::typeOf(sak, atqa, !card.ats.empty());
  else if (readerType == kReaderTypeISO14443B)
    card.type = NFC::Tag::ISO14443B;
  return Search::Found;
}

Driver::Presence Driver::ISO14443_checkPresence() {
  bool present = false;
  if (!isOpen() || !m_device->ISO14443_4_checkPresence(present)) return Presence::NoAnswer;
  return present ? Presence::Present : Presence::Absent;
}

bool Driver::ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) {
  return isOpen() && m_device->ISO14443_3_TDX(&tx, &rx);
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) {
  return isOpen() && m_device->ISO14443_4_TDX(&tx, &rx);
}

bool Driver::ISO14443_getATS(NFC::Bytes& ats) {
  return isOpen() && m_device->ISO14443A_getATS(&ats);
}

bool Driver::ISO14443_getATQA(uint16_t& atqa) {
  Bytes bytes;
  if (!isOpen() || !m_device->ISO14443A_getATQA(&bytes)) return false;
  if (bytes.size() >= 2) atqa = LinuxLib::ByteReader(bytes).le16();
  return true;
}

bool Driver::ISO14443_getSAK(uint8_t& sak) {
  Bytes bytes;
  if (!isOpen() || !m_device->ISO14443A_getSAK(&bytes)) return false;
  if (!bytes.empty()) sak = bytes[0];
  return true;
}

bool Driver::ISO14443_getATQB(NFC::Bytes& atqb) {
  return isOpen() && m_device->ISO14443B_getATQB(&atqb);
}

int Driver::ISO7816_slotState(int slot) {
  if (!validSlot(slot)) return SlotEmpty;
  if (m_slotState[slot] != SlotEmpty) return m_slotState[slot];
  return ISO7816_powerOn(slot, nullptr) ? SlotPoweredOn : SlotEmpty;
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr) {
  if (!validSlot(slot)) return false;
  m_slotState[slot] = SlotEmpty;
  Bytes answer;
  uint8_t status1 = 0xFF;
  uint8_t status2 = 0xFF;
  if (!m_device->ISO7816_IccPowerOn(slot, &answer, status1, status2) || status1 != 0 || status2 != 0)
    return false;
  if (atr) *atr = answer;
  m_slotState[slot] = SlotPoweredOn;
  return true;
}

bool Driver::ISO7816_powerOff(int slot) {
  if (!validSlot(slot)) return false;
  Bytes status;
  if (!m_device->ISO7816_IccPowerOff(slot, &status) || status.size() < 3 || status[1] != 0) return false;
  m_slotState[slot] = SlotPoweredOff;
  return true;
}

int Driver::getSdkVersionInt() const {
  if (m_version.empty()) return 0;
  std::vector<std::string> fields = String::tokenizeV(m_version, "/");
  if (fields.size() < 3) return 0;
  std::string digits;
  for (char c : fields[2])
    if (c >= '0' && c <= '9') digits += c;
  // More digits than an int holds make no version this driver knows.
  if (digits.empty() || digits.size() > 9) return 0;
  // Base 10: a leading zero must not turn the number octal.
  return static_cast<int>(String::toInteger(digits, 10));
}

NFC::Bytes Driver::commSettingsBytes(const CommSettings& settings) const {
  ByteBuilder data;
  data.byte(static_cast<uint8_t>(settings.protocol))
      .byte(static_cast<uint8_t>(settings.parameter))
      .be16(settings.word1)
      .be16(settings.word2);
  const NFC::Bytes protocolData(settings.protocolData.begin(), settings.protocolData.end());
  if (settings.protocol == 0)
    data.bytes(LinuxLib::slice(protocolData, 0, 5)).bytes({0x00, 0x00});
  else if (settings.protocol == 1)
    data.bytes(protocolData);
  const int sdk = getSdkVersionInt();
  if (sdk > kNewSdk) {
    Log::debug("[ElatecDriver] New Elatec SDK Detected : %d", sdk);
    Log::debug("[ElatecDriver] Amending ISO7816_setCommSettings()");
    data.byte(0x00);
  }
  return data.take();
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings) {
  if (!validSlot(slot)) return false;
  const NFC::Bytes data = commSettingsBytes(settings);
  return m_device->ISO7816_setCommSettings(slot, &data);
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) {
  return validSlot(slot) && m_device->ISO7816_transceive(slot, &tx, &rx);
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  if (!validSlot(slot)) return false;
  const NFC::Bytes bytes = {header.cla, header.ins, header.p1, header.p2, header.p3};
  return m_device->ISO7816_exchangeTPDU(slot, &bytes, data, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  if (!validSlot(slot)) return false;
  const NFC::Bytes bytes = ByteBuilder()
                                .byte(header.cla)
                                .byte(header.ins)
                                .byte(header.p1)
                                .byte(header.p2)
                                .le16(header.lc)
                                .le16(header.le)
                                .byte((header.sendLe ? 0x01 : 0) | (header.auxFlag ? 0x02 : 0))
                                .take();
  return m_device->ISO7816_exchangeAPDU(slot, &bytes, data, response, sw);
}

}  // namespace ElatecTWN
