#include "NFC/Drivers/RemoteReader/Driver.h"

#include <algorithm>

#include "core/Log.h"

using LinuxLib::Log;

namespace RemoteReader {

namespace {
const Bytes kPingBytes = {0xDE, 0xAD, 0xBE, 0xEF};
// A terminal that was silent gives the replies it kept first, once it answers again: the reply
// read for a status query may be an earlier command's. Asked again, it answers its own.
constexpr int kStatusAttempts = 2;
}  // namespace

Driver::Driver(std::unique_ptr<Link> link, const Family& family, FirmwareSettings firmware)
    : m_link(std::move(link)),
      m_family(family),
      m_transport(*m_link, m_family),
      m_reader(m_transport, m_family),
      m_firmware(std::move(firmware)) {}

bool Driver::close() {
  if (m_open) {
    closeLine();
    m_open = false;
  }
  return true;
}

bool Driver::ping() {
  const int result = m_reader.ping(kPingBytes, m_family.pingWaitMs);
  return result == Reader::Success || result == Reader::NotSupported;
}

bool Driver::readInfo() {
  if (m_reader.getInfo(m_info) != Reader::Success) return false;
  m_open = true;
  return true;
}

NFC::Driver::Info Driver::commonInfo() const {
  NFC::Driver::Info out;
  out.type = Type::Local;
  out.model = m_info.model;
  out.manufacturer = m_info.manufacturer;
  out.firmware = m_info.firmware;
  out.numberOfLEDs = m_info.numberOfLEDs;
  out.numberOfSlots = m_info.numberOfSlots;
  out.deviceUID = "n/a";
  return out;
}

bool Driver::status() {
  if (!m_open) return false;
  Status status;
  for (int attempt = 1;; ++attempt) {
    if (m_reader.getStatus(status) == Reader::Success) break;
    Log::warning("%s Status query not answered, attempt %d of %d", m_family.logPrefix.c_str(), attempt,
                 kStatusAttempts);
    if (attempt == kStatusAttempts) return false;
  }
  if (status.hardware == HardwareOk) return true;
  Log::error("%s ERROR: Hardware status : (%d) %s", m_family.logPrefix.c_str(), status.hardware,
             hardwareStatusText(status.hardware));
  return false;
}

bool Driver::reset() {
  return m_open && m_reader.reboot(1000) == Reader::Success;
}

bool Driver::setLEDs(uint8_t mask) {
  return m_open && m_reader.setLEDs(mask) == Reader::Success;
}

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onTime, uint16_t) {
  return m_open && m_reader.beep(frequency, onTime) == Reader::Success;
}

bool Driver::setTagTypes(uint32_t, uint32_t hfTypes) {
  return m_reader.setTagTypes(hfTypes) == Reader::Success;
}

bool Driver::enableRF() {
  return m_open && m_reader.enableRF() == Reader::Success;
}

bool Driver::disableRF() {
  return m_open && m_reader.disableRF() == Reader::Success;
}

bool Driver::terminalsWord(int result) {
  // A result the terminal gave is its word on the card; one this side made up is not.
  switch (result) {
    case Reader::Malformed:
    case Reader::NotSupported:
    case Reader::NoReply:
    case Reader::TransferFailed:
      return false;
    default:
      return true;
  }
}

NFC::Driver::Search Driver::searchCard(NFC::Selection& card, int timeout) {
  if (!m_open) return Search::NoAnswer;
  NFC::Selection found;
  const int result = m_reader.searchTag(timeout, found.type, found.uid, found.ats);
  if (result != Reader::Success) return terminalsWord(result) ? Search::Empty : Search::NoAnswer;
  card = std::move(found);
  return Search::Found;
}

Driver::Presence Driver::ISO14443_checkPresence() {
  if (!m_open) return Presence::NoAnswer;
  const int result = m_reader.checkPresence();
  if (result == Reader::Success) return Presence::Present;
  return terminalsWord(result) ? Presence::Absent : Presence::NoAnswer;
}

bool Driver::ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) {
  return m_open && m_reader.TDX3(tx, rx) == Reader::Success;
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) {
  return m_open && m_reader.TDX4(tx, rx) == Reader::Success;
}

bool Driver::validSlot(int slot) const {
  if (!m_open) return false;
  if (slot >= 0 && slot < kSlots && slot < m_info.numberOfSlots) return true;
  Log::error("%s Slot %d refused: the terminal has %d", m_family.logPrefix.c_str(), slot,
             std::min(kSlots, m_info.numberOfSlots));
  return false;
}

int Driver::ISO7816_slotState(int slot) {
  bool present = false;
  if (!validSlot(slot) || m_reader.getSlotStatus(slot, present) != Reader::Success) return SlotEmpty;
  return present ? SlotPoweredOn : SlotEmpty;
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr) {
  Bytes answer;
  if (!validSlot(slot) || m_reader.powerOn(slot, answer) != Reader::Success) return false;
  if (atr) *atr = std::move(answer);
  return true;
}

bool Driver::ISO7816_powerOff(int slot) {
  return validSlot(slot) && m_reader.powerOff(slot) == Reader::Success;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings) {
  return validSlot(slot) && m_reader.setCommSettings(slot, settings.parameter) == Reader::Success;
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) {
  return validSlot(slot) && m_reader.transceive(slot, tx, rx) == Reader::Success;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  Bytes answer;
  if (!validSlot(slot) ||
      m_reader.exchangeTPDU(slot, header, data ? *data : Bytes(), sw, answer) != Reader::Success)
    return false;
  if (response) *response = std::move(answer);
  return true;
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  Bytes answer;
  if (!validSlot(slot) ||
      m_reader.exchangeAPDU(slot, header, data ? *data : Bytes(), sw, answer) != Reader::Success)
    return false;
  if (response) *response = std::move(answer);
  return true;
}

bool Driver::runFirmwareUpdate(const std::string& file, bool& rebootRequired,
                               const std::function<bool()>& transfer) {
  const std::string directory = m_firmware.directory.value_or(FirmwareFile::configuredDirectory());
  if (!m_open || !FirmwareFile::acceptable(file, directory, m_family.logPrefix)) return false;
  if (!transfer()) {
    Log::error("%s Firmware transfer failed: %s", m_family.logPrefix.c_str(), file.c_str());
    return false;
  }
  const int result =
      m_reader.awaitFirmwareReply(static_cast<int>(m_firmware.replyWait.count()), rebootRequired);
  if (result != Reader::Success)
    Log::error("%s Firmware update not confirmed (%d)", m_family.logPrefix.c_str(), result);
  return result == Reader::Success;
}

}  // namespace RemoteReader
