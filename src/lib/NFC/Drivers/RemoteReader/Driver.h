#pragma once
// The driver interface on a remote terminal: what both terminal families share. Every operation
// maps onto one command of the remote reader protocol, and a result other than 0 is false. The
// families add how the line is opened, what they report about themselves and how a firmware
// file reaches them.

#include <memory>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/RemoteReader/Firmware.h"
#include "NFC/Drivers/RemoteReader/Reader.h"

namespace RemoteReader {

class Driver : public NFC::Driver {
 public:
  static constexpr int kSlots = 4;
  static constexpr int kSearchPauseMs = 20;

  ~Driver() override = default;

  bool close() override;
  bool isOpen() const override { return m_open; }
  bool status() override;
  bool reset() override;
  bool setLEDs(uint8_t mask) override;
  bool setScreen(Screen) override { return false; }
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override;
  bool enableRF() override;
  bool disableRF() override;
  Search searchCard(NFC::Selection& card, int timeout) override;
  // One search command with no time of its own (the terminal looks at its field once and
  // answers), then a rest as long as a terminal's own pause between looks.
  SearchStep searchStep() const override { return {0, kSearchPauseMs}; }

  Presence ISO14443_checkPresence() override;
  bool ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  bool ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) override;
  // The terminal reports none of these.
  bool ISO14443_getATS(NFC::Bytes&) override { return false; }
  bool ISO14443_getATQA(uint16_t&) override { return false; }
  bool ISO14443_getSAK(uint8_t&) override { return false; }
  bool ISO14443_getATQB(NFC::Bytes&) override { return false; }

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

  bool EMV_getToken(std::vector<std::string>&, int&) override { return true; }
  bool EMV_completeTransaction(const std::string&, std::vector<std::string>&, int&) override { return true; }
  bool EMV_checkPresence() override { return true; }

  // Command 20 with its value, which the terminal gives its meaning; the reader's result.
  int removeTag(int value) { return m_reader.removeTag(value); }

  const FirmwareSettings& firmwareSettings() const { return m_firmware; }
  void setFirmwareSettings(FirmwareSettings settings) { m_firmware = std::move(settings); }

 protected:
  Driver(std::unique_ptr<Link> link, const Family& family, FirmwareSettings firmware);

  Link& link() { return *m_link; }
  Transport& transport() { return m_transport; }
  Reader& reader() { return m_reader; }
  const Family& family() const { return m_family; }
  const RemoteReader::Info& terminalInfo() const { return m_info; }

  // The device information both families report alike.
  NFC::Driver::Info commonInfo() const;
  // Alive when the terminal answers a ping (a terminal answering "not supported" is alive).
  bool ping();
  // Reads the terminal's description; on success the driver is open.
  bool readInfo();
  // Checks the file, runs `transfer` and waits for the terminal's word: true on its result 0.
  bool runFirmwareUpdate(const std::string& file, bool& rebootRequired,
                         const std::function<bool()>& transfer);
  // Closes the family's line.
  virtual void closeLine() = 0;

 private:
  // A slot the terminal has; anything else is refused before it is sent.
  bool validSlot(int slot) const;
  // Whether a command's result is the terminal's own answer, not one this side gave for it
  // (no reply, a reply that did not parse, a command not sent).
  static bool terminalsWord(int result);

  std::unique_ptr<Link> m_link;
  const Family m_family;
  Transport m_transport;
  Reader m_reader;
  FirmwareSettings m_firmware;
  RemoteReader::Info m_info;
  bool m_open = false;
};

}  // namespace RemoteReader
