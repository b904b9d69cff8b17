#pragma once
// NFC::Driver for the Elatec TWN desktop reader on a serial (USB CDC) device: every interface
// operation maps onto one or a few reader functions of the command set. The reader has two
// LEDs, two SAM slots, no display and no firmware update through this driver.

#include <array>
#include <memory>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/ElatecTWN/Elatec.h"

namespace ElatecTWN {

class Driver : public NFC::Driver {
 public:
  static constexpr int kSlots = 2;
  // The reader answers a search of an empty field at once: a search with a time-out asks
  // again only after this pause, so the line is not polled thousands of times a second while
  // a card placed is still found within milliseconds.
  static constexpr int kEmptySearchPauseMs = 5;
  // A line whose device went away fails at once: a search waits longer for it to come back.
  static constexpr int kLostLinePauseMs = 100;

  Driver() = default;

  bool open(const std::string& device, int baudRate, std::string* errorText) override;
  bool close() override;
  // False also once the reader went away from its line (an I/O error or a hang-up).
  bool isOpen() const override { return m_device && !m_device->transport().lost(); }
  Info info() const override;
  bool status() override;
  bool reset() override;
  bool setLEDs(uint8_t mask) override;
  bool setScreen(Screen) override { return false; }
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override;
  bool enableRF() override { return isOpen(); }
  bool disableRF() override;
  Search searchCard(NFC::Selection& card, int timeout) override;
  // One poll, then the pause of a search with a time-out (longer while the line is lost).
  SearchStep searchStep() const override { return {0, isOpen() ? kEmptySearchPauseMs : kLostLinePauseMs}; }

  Presence ISO14443_checkPresence() override;
  bool ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO14443_getATS(NFC::Bytes& ats) override;
  bool ISO14443_getATQA(uint16_t& atqa) override;
  bool ISO14443_getSAK(uint8_t& sak) override;
  bool ISO14443_getATQB(NFC::Bytes& atqb) override;

  int ISO7816_slots() const override { return kSlots; }
  int ISO7816_slotState(int slot) override;
  bool ISO7816_powerOn(int slot, NFC::Bytes* atr) override;
  bool ISO7816_powerOff(int slot) override;
  bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
  bool ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override;
  bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                            int& sw) override;

  bool updateFirmware(const std::string&, bool&, const Progress&) override { return false; }
  bool EMV_getToken(std::vector<std::string>&, int&) override { return true; }
  bool EMV_completeTransaction(const std::string&, std::vector<std::string>&, int&) override { return true; }
  bool EMV_checkPresence() override { return true; }

  // The line-settings bytes sent after the slot byte, for this reader's firmware.
  NFC::Bytes commSettingsBytes(const CommSettings& settings) const;
  // The SDK number in the version text's third field ("K4.06" gives 406); 0 when there is none.
  int getSdkVersionInt() const;

  // What open does after its presence test of the serial line: the command object on
  // `device`, the reader's start-up functions, slot states back to 0. The facade's probe,
  // which tests the line once for every family, opens the driver with this.
  bool initDevice(const std::string& device);

 private:
  // The interface's LED mask as the reader's LED bits.
  static uint8_t readerLEDs(uint8_t mask);

  // After the reader went away: starts afresh when a device is back on the same path.
  bool reopen();
  // Slots the reader has; anything else is refused before it reaches the reader.
  bool validSlot(int slot) const { return isOpen() && slot >= 0 && slot < kSlots; }

  std::shared_ptr<Elatec> m_device;
  std::string m_path;
  std::string m_version;
  std::string m_name;
  Type m_type = Type::Unknown;
  std::array<int, kSlots> m_slotState{};
  uint8_t m_leds = 0;
  std::string m_uid;
};

}  // namespace ElatecTWN
