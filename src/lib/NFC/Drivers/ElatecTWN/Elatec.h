#pragma once
// The host side of the Elatec TWN reader's functions: each operation builds the function's
// parameters, runs one exchange and reads the return values. Integers travel little-endian,
// a SAM slot as 0x20 + its number, and most functions answer first with a boolean.
// A function that fails leaves its outputs as they were, except the received frame or data of
// ISO14443_3_TDX, ISO7816_transceive, the two PDU exchanges and the ATR of ISO7816_IccPowerOn:
// those are cleared before the exchange, so a failure never leaves an earlier answer in them.

#include <cstdint>
#include <memory>
#include <string>

#include "NFC/Drivers/ElatecTWN/PRS.h"

namespace ElatecTWN {

class Elatec {
 public:
  // How the reader is attached to its host; every value but 0 is a kind of USB attachment.
  enum USBType_t : uint8_t { USBNone = 0 };

  // Opens the reader and detects its framing.
  explicit Elatec(const std::string& device);

  PRS& transport() { return m_prs; }

  bool reset();
  bool getVersionString(std::string& text);
  bool getUSBType(USBType_t& type);
  bool getDeviceUID(Bytes& uid);

  bool initLED(uint8_t mask);
  bool turnOffLED(uint8_t mask);
  bool toogleLED(uint8_t mask);
  bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime);

  // Whether the reader answered the search; `found` then says whether its field holds a card,
  // whose ID and tag type go to `uid` and `type`.
  bool searchTag(bool& found, Bytes& uid, uint8_t& type);
  bool setRFOff();
  bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes);

  bool ISO14443A_getATS(Bytes* ats);
  bool ISO14443B_getATQB(Bytes* atqb);
  // Whether the reader answered the presence check; `present` then holds its flag.
  bool ISO14443_4_checkPresence(bool& present);
  bool ISO14443_4_TDX(const Bytes* tx, Bytes* rx);
  bool ISO14443A_getATQA(Bytes* atqa);
  bool ISO14443A_getSAK(Bytes* sak);
  bool ISO14443_3_TDX(const Bytes* tx, Bytes* rx);

  bool ISO7816_IccPowerOn(int slot, Bytes* atr, uint8_t& status1, uint8_t& status2);
  bool ISO7816_IccPowerOff(int slot, Bytes* status);
  bool ISO7816_setCommSettings(int slot, const Bytes* data);
  bool ISO7816_transceive(int slot, const Bytes* tx, Bytes* rx);
  bool ISO7816_exchangeAPDU(int slot, const Bytes* header, const Bytes* data, Bytes* response, int& sw);
  bool ISO7816_exchangeTPDU(int slot, const Bytes* header, const Bytes* data, Bytes* response, int& sw);

 private:
  // One exchange; true only when the reader's status was 0.
  bool call(uint16_t command, const Bytes& parameters, Bytes* answer = nullptr,
            PRS::Trace trace = PRS::Trace::Whole);
  // One exchange of a function that answers with a boolean first: the answer when that
  // boolean is set and the answer holds at least `minimum` bytes.
  bool callFlagged(uint16_t command, const Bytes& parameters, Bytes& answer, size_t minimum = 1,
                   PRS::Trace trace = PRS::Trace::Whole);
  bool exchangePDU(uint16_t command, int slot, const Bytes* header, const Bytes* data, uint16_t maxAnswer,
                   Bytes* response, int& sw);

  PRS m_prs;
};

}  // namespace ElatecTWN
