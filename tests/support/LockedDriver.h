#pragma once
// The in-process driver behind a lock, so that a test may change the field, the SAM slots and
// the armed failures while the card manager's thread drives the reader: every driver call and
// every `with` runs alone.

#include <memory>
#include <mutex>

#include "sim/driver/Driver.h"

namespace TestSupport {

class LockedDriver : public NFC::Driver {
 private:
  template <typename Method, typename... Args>
  decltype(auto) locked(Method method, Args&&... args) {
    std::lock_guard lock(m_lock);
    return ((*m_sim).*method)(std::forward<Args>(args)...);
  }

  mutable std::recursive_mutex m_lock;
  std::shared_ptr<Sim::Driver> m_sim;

 public:
  explicit LockedDriver(int slots = 2) : m_sim(std::make_shared<Sim::Driver>(slots)) {}

  template <typename Action>
  auto with(Action&& action) {
    std::lock_guard lock(m_lock);
    return action(*m_sim);
  }

  bool open(const std::string& device, int baudRate, std::string* errorText) override {
    return locked(&Sim::Driver::open, device, baudRate, errorText);
  }
  bool close() override { return locked(&Sim::Driver::close); }
  bool isOpen() const override {
    std::lock_guard lock(m_lock);
    return m_sim->isOpen();
  }
  Info info() const override {
    std::lock_guard lock(m_lock);
    return m_sim->info();
  }
  bool status() override { return locked(&Sim::Driver::status); }
  bool reset() override { return locked(&Sim::Driver::reset); }
  bool setLEDs(uint8_t mask) override { return locked(&Sim::Driver::setLEDs, mask); }
  bool setScreen(Screen screen) override { return locked(&Sim::Driver::setScreen, screen); }
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override {
    return locked(&Sim::Driver::beep, volume, frequency, onTime, offTime);
  }
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override {
    return locked(&Sim::Driver::setTagTypes, lfTypes, hfTypes);
  }
  bool enableRF() override { return locked(&Sim::Driver::enableRF); }
  bool disableRF() override { return locked(&Sim::Driver::disableRF); }
  Search searchCard(NFC::Selection& card, int timeout) override {
    return locked(&Sim::Driver::searchCard, card, timeout);
  }
  Presence ISO14443_checkPresence() override { return locked(&Sim::Driver::ISO14443_checkPresence); }
  bool ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) override {
    return locked(&Sim::Driver::ISO14443_TDX3, tx, rx);
  }
  bool ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) override {
    return locked(&Sim::Driver::ISO14443_TDX4, tx, rx);
  }
  bool ISO14443_getATS(NFC::Bytes& ats) override { return locked(&Sim::Driver::ISO14443_getATS, ats); }
  bool ISO14443_getATQA(uint16_t& atqa) override { return locked(&Sim::Driver::ISO14443_getATQA, atqa); }
  bool ISO14443_getSAK(uint8_t& sak) override { return locked(&Sim::Driver::ISO14443_getSAK, sak); }
  bool ISO14443_getATQB(NFC::Bytes& atqb) override { return locked(&Sim::Driver::ISO14443_getATQB, atqb); }
  int ISO7816_slots() const override {
    std::lock_guard lock(m_lock);
    return m_sim->ISO7816_slots();
  }
  int ISO7816_slotState(int slot) override { return locked(&Sim::Driver::ISO7816_slotState, slot); }
  bool ISO7816_powerOn(int slot, NFC::Bytes* atr) override { return locked(&Sim::Driver::ISO7816_powerOn, slot, atr); }
  bool ISO7816_powerOff(int slot) override { return locked(&Sim::Driver::ISO7816_powerOff, slot); }
  bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override {
    return locked(&Sim::Driver::ISO7816_setCommSettings, slot, settings);
  }
  bool ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) override {
    return locked(&Sim::Driver::ISO7816_transceive, slot, tx, rx);
  }
  bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override {
    return locked(&Sim::Driver::ISO7816_exchangeTPDU, slot, header, data, response, sw);
  }
  bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override {
    return locked(&Sim::Driver::ISO7816_exchangeAPDU, slot, header, data, response, sw);
  }
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override {
    return locked(&Sim::Driver::updateFirmware, file, rebootRequired, progress);
  }
  bool EMV_getToken(std::vector<std::string>& tokens, int& error) override {
    return locked(&Sim::Driver::EMV_getToken, tokens, error);
  }
  bool EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& result, int& error) override {
    return locked(&Sim::Driver::EMV_completeTransaction, tripData, result, error);
  }
  bool EMV_checkPresence() override { return locked(&Sim::Driver::EMV_checkPresence); }

};

}  // namespace TestSupport
