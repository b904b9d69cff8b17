#pragma once
// The one abstraction between the NFC layer and a physical reader. Every operation answers
// with a plain success flag and puts its results into its reference or pointer arguments;
// the layers above turn a false into their own error codes.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/Selection.h"

namespace NFC {

class Driver {
 public:
  // How the device is attached.
  enum class Type : int { Unknown = 0, Local = 1, Serial = 2, USB = 3 };

  // Display screens the card manager selects per state; drivers without a display ignore them.
  enum class Screen : int { Idle = 0, Searching = 1, CardFound = 2, Updating = 3, Error = 4 };

  // LED mask bits of setLEDs.
  static constexpr uint8_t LedSearching = 0x01;
  static constexpr uint8_t LedCardFound = 0x02;
  static constexpr uint8_t LedThird = 0x04;
  static constexpr uint8_t LedError = 0x08;

  // Results of ISO7816_slotState.
  static constexpr int SlotEmpty = 0;  // no card, or not known
  static constexpr int SlotPoweredOff = 1;
  static constexpr int SlotPoweredOn = 2;

  // Status word of a successful ISO 7816 exchange (SW1 in bits 15..8).
  static constexpr int StatusOk = 0x9000;

  struct Info {
    Type type = Type::Unknown;
    std::string model;
    std::string manufacturer;
    std::string firmware;
    int numberOfLEDs = 0;
    int numberOfSlots = 0;  // as the device reports it; slot counts come from ISO7816_slots
    std::string deviceUID;
    std::string appUpdateResult;
    std::string sysUpdateResult;
  };

  // ISO 7816 line settings of one SAM slot. protocolData is laid out as the protocol data of
  // the CCID SetParameters command (T=0: 5 bytes then two zero bytes; T=1: 7 bytes).
  struct CommSettings {
    int protocol = 0;  // 0 = T=0, 1 = T=1
    int parameter = 0;
    uint16_t word1 = 0;
    uint16_t word2 = 0;
    std::array<uint8_t, 7> protocolData{};
  };

  // Header of an ISO 7816-3 T=0 command.
  struct TPDUHeader {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint8_t p3 = 0;
  };

  // Header of an ISO 7816-4 command.
  struct APDUHeader {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint16_t lc = 0;
    uint16_t le = 0;
    bool sendLe = false;
    bool auxFlag = false;
  };

  using Progress = std::function<void(int percent, int etaMinutes, int etaSeconds)>;

  // Drivers are owned through shared pointers of their concrete class; the virtual destructor
  // keeps a release through this interface sound as well.
  virtual ~Driver() = default;

  virtual bool open(const std::string& device, int baudRate, std::string* errorText) = 0;
  virtual bool close() = 0;
  virtual bool isOpen() const = 0;
  virtual Info info() const = 0;
  virtual bool status() = 0;
  virtual bool reset() = 0;
  virtual bool setLEDs(uint8_t mask) = 0;
  virtual bool setScreen(Screen screen) = 0;
  virtual bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) = 0;
  virtual bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) = 0;
  virtual bool enableRF() = 0;
  virtual bool disableRF() = 0;
  // What a search learned: a card, the reader's word that its field holds none, or no usable
  // answer from the reader (silence, a broken frame, a status of its own, a line gone), which
  // says nothing of the field.
  enum class Search { Found, Empty, NoAnswer };
  // Looks for a card until one is found or `timeout` ms have passed; a zero time-out makes
  // exactly one attempt, and a longer search answers what its last attempt learned. On Found
  // `card` holds what the selection learned.
  virtual Search searchCard(Selection& card, int timeout) = 0;
  // How a caller that must stay free for other work looks for a card in short steps: each
  // step is a searchCard with `timeout`, and a step that found nothing is followed by `pause`
  // milliseconds before the next (the caller's to use). The default polls once, then rests
  // as long as a reader's own pause between polls.
  struct SearchStep {
    int timeout = 0;
    int pause = 5;
  };
  virtual SearchStep searchStep() const { return {}; }
  // The same search, reporting only the tag type code, UID and ATS of a card found.
  bool searchTag(int& type, Bytes& uid, Bytes& ats, int timeout);

  // What a presence check of the card selected last learned: the reader answered that the card
  // is still there or that it is not, or the reader gave no usable answer (silence, a time-out,
  // a broken frame, a status of its own), which says nothing of the card.
  enum class Presence { Present, Absent, NoAnswer };
  virtual Presence ISO14443_checkPresence() = 0;
  // Raw ISO 14443-3 frame; the caller adds and checks the CRC_A.
  virtual bool ISO14443_TDX3(const Bytes& tx, Bytes& rx) = 0;
  // ISO 14443-4 exchange; the device handles block framing and CRC.
  virtual bool ISO14443_TDX4(const Bytes& tx, Bytes& rx) = 0;
  virtual bool ISO14443_getATS(Bytes& ats) = 0;
  // Second ATQA byte in the high half.
  virtual bool ISO14443_getATQA(uint16_t& atqa) = 0;
  virtual bool ISO14443_getSAK(uint8_t& sak) = 0;
  virtual bool ISO14443_getATQB(Bytes& atqb) = 0;

  // SAM slots are numbered from 0.
  virtual int ISO7816_slots() const = 0;
  virtual int ISO7816_slotState(int slot) = 0;
  virtual bool ISO7816_powerOn(int slot, Bytes* atr) = 0;
  virtual bool ISO7816_powerOff(int slot) = 0;
  virtual bool ISO7816_setCommSettings(int slot, const CommSettings& settings) = 0;
  // Raw bytes with no protocol handling (the PPS exchange).
  virtual bool ISO7816_transceive(int slot, const Bytes& tx, Bytes& rx) = 0;
  // True when the exchange took place, whatever the status word.
  virtual bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* data, Bytes* response,
                                    int& sw) = 0;
  virtual bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* data, Bytes* response,
                                    int& sw) = 0;

  virtual bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) = 0;

  // Payment terminal only; other families answer true and change nothing. On false, `error`
  // holds an EMV result code.
  virtual bool EMV_getToken(std::vector<std::string>& tokens, int& error) = 0;
  virtual bool EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& result,
                                       int& error) = 0;
  virtual bool EMV_checkPresence() = 0;
};

}  // namespace NFC
