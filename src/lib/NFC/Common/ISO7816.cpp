#include "NFC/Common/ISO7816.h"

namespace NFC {

namespace {

// Commands that load keys into a SAM carry them in their data: the MIFARE SAM's
// ChangeKeyEntry (INS C1) and the QJ SAM's add and update of key sets (INS 74, 76). Their
// data never reach the trace, even when the caller named no secrets.
Log::Secrets withKeyLoadingMask(uint8_t cla, uint8_t ins, const Log::Secrets& given) {
  const bool proprietary = (cla & 0xFC) == 0x80;
  const bool loadsKeys = ins == 0xC1 || ins == 0x74 || ins == 0x76;
  if (!proprietary || !loadsKeys || given.command.length > 0) return given;
  return {Log::Mask::all(), given.answer};
}

}  // namespace

ISO7816::ISO7816(std::shared_ptr<Driver> driver, int slot) : m_driver(std::move(driver)), m_slot(slot) {}

bool ISO7816::slotExists() const {
  if (m_slot >= 0 && m_slot < m_driver->ISO7816_slots()) return true;
  Log::print(Log::ISO7816, "Slot %d does not exist", m_slot);
  return false;
}

int ISO7816::state() {
  return slotExists() ? m_driver->ISO7816_slotState(m_slot) : Driver::SlotEmpty;
}

bool ISO7816::powerOn(Bytes* atr) {
  return slotExists() && m_driver->ISO7816_powerOn(m_slot, atr);
}

bool ISO7816::powerOff() {
  return slotExists() && m_driver->ISO7816_powerOff(m_slot);
}

bool ISO7816::setCommSettings(const Driver::CommSettings& settings) {
  return slotExists() && m_driver->ISO7816_setCommSettings(m_slot, settings);
}

bool ISO7816::transceive(const Bytes& tx, Bytes& rx) {
  return slotExists() && m_driver->ISO7816_transceive(m_slot, tx, rx);
}

bool ISO7816::exchangeTPDU(const Driver::TPDUHeader& header, const Bytes* data, Bytes* response, int& sw,
                           const Log::Secrets& secrets) {
  if (!slotExists()) return false;
  Log::outgoingPDU(header, data, withKeyLoadingMask(header.cla, header.ins, secrets).command);
  const bool ok = m_driver->ISO7816_exchangeTPDU(m_slot, header, data, response, sw);
  Log::incomingPDU(response, sw, secrets.answer);
  return ok;
}

bool ISO7816::exchangeAPDU(const Driver::APDUHeader& header, const Bytes* data, Bytes* response, int& sw,
                           const Log::Secrets& secrets) {
  if (!slotExists()) return false;
  Log::outgoingPDU(header, data, withKeyLoadingMask(header.cla, header.ins, secrets).command);
  const bool ok = m_driver->ISO7816_exchangeAPDU(m_slot, header, data, response, sw);
  Log::incomingPDU(response, sw, secrets.answer);
  return ok;
}

}  // namespace NFC
