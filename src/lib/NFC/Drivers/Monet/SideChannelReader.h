#pragma once
// The side channel's commands: terminal set-up, SAM slots, relayed DESFire and ISO 14443-3
// frames, and the card detection behind the driver's search. Results are 0 or a code of
// ResultCode, plus the two detection codes below.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/Monet/BprotocolReader.h"
#include "NFC/Drivers/Monet/Messages.h"
#include "NFC/Drivers/Monet/SideChannelTransport.h"

namespace MonetReader {

enum SideChannelCommands : uint8_t {
  ECHO = 0x00,
  TerminalStatus = 0x01,
  DisplayState = 0x03,
  setHardwareUIconfig = 0x08,
  SET_LEDS = 0x0C,
  InitAIDlist = 0x30,
  AddAID = 0x31,
  NonEMVcardPresent = 0x38,
  NonEMVcardOver = 0x39,
  passThroughEnable = 0x40,
  passThroughAPDU = 0x41,
  ISO14443_3 = 0x4F,
  EMVcardDetected = 0x50,
  ErrorNotification1 = 0x51,
  ErrorNotification2 = 0x52,
  TapResult = 0x53,
  SetPassBackTimeout = 0x55,
  SAMPowerOn = 0x60,
  SAMPowerOff = 0x61,
  SAMpassThroughAPDU = 0x62,
  SAMconfigure = 0x63,
};

enum DetectionCode : int {
  NonEMVcardDetected = 900,
  EMVcardTapped = 901,
};

struct Result {
  int code = 0;
};

class SideChannelReader {
 public:
  struct Options {
    std::string configFile = "tessan.conf";
    Bytes aidListPrefix = {0x01, 0x02, 0x03, 0x04};
    std::vector<Bytes> defaultAids = {{0xA9, 0xC0, 0x02}, {0xA9, 0xC0, 0x03}};
    // Restarts the service when a SAM stopped answering and the terminal asks for another card.
    std::function<void()> restartService;
  };

  explicit SideChannelReader(SideChannelTransport& transport) : SideChannelReader(transport, Options{}) {}
  SideChannelReader(SideChannelTransport& transport, Options options);

  static std::shared_ptr<SideChannelMsg> makeCommand(uint8_t command);
  static int checkMsgResponse(const std::shared_ptr<SideChannelMsg>& message);
  static int getResult(const SideChannelMsg& message);
  // CRC_A of ISO/IEC 14443-3.
  static uint16_t CRC(const Bytes& bytes);

  int echo();
  int configAIDs();
  int setHardwareUIconfig(uint8_t config);
  int setLEDs(uint8_t mask);
  int passThroughEnable(uint8_t flag);
  int setPassBackTimeout(const Bytes& bytes);
  int nonEMVcardOver(uint8_t value);

  int setSAMclock(uint8_t slot);
  int powerOnSAM(uint8_t slot, Bytes& atr);
  int powerOffSAM(uint8_t slot);
  int SAMpassThroughAPDU(uint8_t slot, const Bytes& apdu, Bytes& response, int& statusWord);

  int passThroughAPDU(const Bytes& command, Bytes& response, int timeoutMs);
  int sendCmdISO14443_3(const Bytes& frame, Bytes& reply, uint16_t timeout);
  // The card in the field answers a command it does not know; a time-out or a broken message is
  // no word on the card. The manager tells a terminal's silence once: each check without an
  // answer is logged at Debug only.
  NFC::Driver::Presence checkDESFirePresence();
  // The Ultralight card in the field answers its version query; one gone is told to the
  // terminal (NonEMVcardOver). A time-out or a broken message is no word on the card.
  NFC::Driver::Presence checkLUCPresence(int timeoutMs);

  int searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs, Result& result, std::string& token,
                bool suppressAttachAnother);
  bool getIdleMessages(int timeoutMs);

  bool samCommandTimedOut() const { return m_SAMcmdTimeout; }

  static constexpr int kAnswerTimeoutMs = 3000;

 private:
  // Sends a command with its data and checks the answer; logs `errorText` with a failing result.
  int simpleCommand(uint8_t command, const Bytes& data, const char* errorText,
                    std::shared_ptr<SideChannelMsg>* answer = nullptr, int timeoutMs = kAnswerTimeoutMs);
  // The ISO 14443-3 exchange, `errorText` logged with a failing result (none: not logged).
  int exchangeISO14443_3(const Bytes& frame, Bytes& reply, uint16_t timeout, const char* errorText);
  int displayStateError(int state, int& type, Result& result, bool suppressAttachAnother);
  int nonEMVcard(const Bytes& data, int& type, Bytes& uid, Bytes& ats);
  int emvCard(int& type, int timeoutMs, Result& result, std::string& token);
  int tapResult(const Bytes& data, Result& result, std::string& token);

  SideChannelTransport& m_transport;
  Options m_options;
  bool m_SAMcmdTimeout = false;
  // The first frame of a long WriteRecord, until the frame that continues it.
  Bytes m_recordData;
};

}  // namespace MonetReader
