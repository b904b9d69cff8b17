#include "NFC/Common/ISO14443.h"

namespace NFC {

ISO14443::ISO14443(std::shared_ptr<Driver> driver) : m_driver(std::move(driver)) {}

Driver::Presence ISO14443::checkPresence() {
  return m_driver->ISO14443_checkPresence();
}

bool ISO14443::reactivate(const Bytes& uid) {
  Selection card;
  return m_driver->searchCard(card, 0) == Driver::Search::Found && card.uid == uid;
}

bool ISO14443::TDX3(const Bytes& tx, Bytes& rx, const Log::Secrets& secrets) {
  Log::outgoingPICC(tx, secrets.command);
  const bool ok = m_driver->ISO14443_TDX3(tx, rx);
  Log::incomingPICC(rx, secrets.answer);
  return ok;
}

bool ISO14443::TDX4(const Bytes& tx, Bytes& rx, const Log::Secrets& secrets) {
  Log::outgoingPICC(tx, secrets.command);
  const bool ok = m_driver->ISO14443_TDX4(tx, rx);
  Log::incomingPICC(rx, secrets.answer);
  return ok;
}

bool ISO14443::getATS(Bytes& ats) {
  return m_driver->ISO14443_getATS(ats);
}

bool ISO14443::getATQA(uint16_t& atqa) {
  return m_driver->ISO14443_getATQA(atqa);
}

bool ISO14443::getSAK(uint8_t& sak) {
  return m_driver->ISO14443_getSAK(sak);
}

bool ISO14443::getATQB(Bytes& atqb) {
  return m_driver->ISO14443_getATQB(atqb);
}

}  // namespace NFC
