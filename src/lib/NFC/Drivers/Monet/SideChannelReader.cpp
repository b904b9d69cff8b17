#include "NFC/Drivers/Monet/SideChannelReader.h"

#include <algorithm>

#include "NFC/Drivers/Monet/Masking.h"
#include "NFC/Drivers/Monet/ServiceConfig.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;

namespace MonetReader {

namespace {

constexpr uint8_t kStatusBusy = 0x56;
constexpr uint8_t kEchoByte = 0x99;
constexpr int kEchoWaitMs = 1000;
constexpr int kFailSafeSeconds = 10;
constexpr int kPresenceTimeoutMs = 1000;
// How long a payment card's tap waits for its result, however short the search that saw it.
constexpr int kTapResultWaitMs = 1000;
constexpr uint16_t kLucTimeout = 30;
constexpr int kIdleRounds = 10;

constexpr uint8_t kWriteRecord = 0x3B;
constexpr uint8_t kWriteRecordJoined = 0x8B;
constexpr uint8_t kAdditionalFrame = 0xAF;
constexpr size_t kLongestSingleWriteRecord = 56;
constexpr uint8_t kIsoWrapClass = 0x90;
constexpr uint8_t kDesfireStatusSw1 = 0x91;
constexpr uint8_t kIllegalCommand = 0x1C;
constexpr uint8_t kUnknownDesfireCommand = 0x20;

constexpr uint8_t kUltralightWrite = 0xA2;
constexpr uint8_t kUltralightGetVersion = 0x60;
constexpr uint8_t kUltralightAck = 0x0A;
constexpr uint8_t kModeWrite = 5;
constexpr uint8_t kModeExchange = 7;

constexpr int kTypeUltralight = 0x40;
constexpr int kTypeDESFire = 0x100;
constexpr int kTypeISO14443B = 0x02;
constexpr int kTypeEMV = 0x200;

int elapsedSeconds(double start) {
  return static_cast<int>(Clock::elapsedMonotonicMillis(start) / 1000);
}

uint8_t commandOf(const SideChannelMsg& message) {
  const Bytes command = message.popTAG(Cmd);
  return command.empty() ? 0 : command[0];
}

void appendAid(Bytes& list, const Bytes& aid) {
  list.push_back(0x01);
  list.push_back(static_cast<uint8_t>(aid.size()));
  list.insert(list.end(), aid.begin(), aid.end());
}

}  // namespace

SideChannelReader::SideChannelReader(SideChannelTransport& transport, Options options)
    : m_transport(transport), m_options(std::move(options)) {}

std::shared_ptr<SideChannelMsg> SideChannelReader::makeCommand(uint8_t command) {
  auto message = SideChannelMsg::make();
  message->pushTAG(Cmd, {command});
  return message;
}

int SideChannelReader::checkMsgResponse(const std::shared_ptr<SideChannelMsg>& message) {
  if (!message) return TimeoutError;
  if (!message->valid()) {
    Log::error("[Monet] Malformed message received");
    return MalformedMessage;
  }
  return getResult(*message);
}

int SideChannelReader::getResult(const SideChannelMsg& message) {
  const Bytes status = message.popTAG(Status);
  if (status.empty() || status[0] == 0) return Success;
  if (status[0] != kStatusBusy) Log::error("[Monet] Erroneous status received: %d", status[0]);
  return GeneralError;
}

uint16_t SideChannelReader::CRC(const Bytes& bytes) {
  uint16_t crc = 0x6363;
  for (uint8_t byte : bytes) {
    uint8_t b = byte ^ static_cast<uint8_t>(crc & 0xFF);
    b = static_cast<uint8_t>(b ^ (b << 4));
    crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
  }
  return crc;
}

int SideChannelReader::simpleCommand(uint8_t command, const Bytes& data, const char* errorText,
                                     std::shared_ptr<SideChannelMsg>* answer, int timeoutMs) {
  auto request = makeCommand(command);
  if (!data.empty()) request->pushTAG(Data, data);
  auto reply = m_transport.transceive(request, timeoutMs);
  const int result = checkMsgResponse(reply);
  if (result != Success && errorText) Log::error(errorText, result & 0xFF);
  if (answer) *answer = reply;
  return result;
}

int SideChannelReader::setHardwareUIconfig(uint8_t config) {
  Log::debug("[Monet] Sending setHardwareUIconfig command...");
  return simpleCommand(SideChannelCommands::setHardwareUIconfig, {config},
                       "[Monet] Error received in setHardwareUIconfig response: %d");
}

int SideChannelReader::setLEDs(uint8_t mask) {
  Log::debug("[Monet] Sending SET_LEDS command with mask: 0x%02X", mask);
  return simpleCommand(SET_LEDS, {mask}, "[Monet] Error received in SET_LEDS response: %d");
}

int SideChannelReader::nonEMVcardOver(uint8_t value) {
  Log::debug("[Monet] Sending NonEMVcardOver command...");
  return simpleCommand(NonEMVcardOver, {value}, "[Monet] Error received in NonEMVcardOver response: %d");
}

int SideChannelReader::passThroughEnable(uint8_t flag) {
  Log::debug("[Monet] Sending passThroughEnable command...");
  return simpleCommand(SideChannelCommands::passThroughEnable, {flag}, nullptr);
}

int SideChannelReader::setPassBackTimeout(const Bytes& bytes) {
  Log::debug("[Monet] Sending SetPassBackTimeout command...");
  return simpleCommand(SetPassBackTimeout, bytes,
                       "[Monet] Error received in SetPassBackTimeout response: %d");
}

int SideChannelReader::powerOffSAM(uint8_t slot) {
  Log::debug("[Monet] Sending SAMPowerOff command...");
  return simpleCommand(SAMPowerOff, {slot}, nullptr);
}

int SideChannelReader::setSAMclock(uint8_t slot) {
  Log::debug("[Monet] Sending SAM configure command...");
  return simpleCommand(SAMconfigure, {slot, 0x01, 0x01, 0x01, 0x1A, 0x02, 0x01, 0x96}, nullptr);
}

int SideChannelReader::powerOnSAM(uint8_t slot, Bytes& atr) {
  Log::debug("[Monet] Sending SAMPowerOn command...");
  std::shared_ptr<SideChannelMsg> answer;
  const int result =
      simpleCommand(SAMPowerOn, {slot}, "[Monet] Error received in SAMPowerOn response: %d", &answer);
  if (result != Success) return result;
  const Bytes received = answer->popTAG(Data);
  atr.insert(atr.begin(), received.begin(), received.end());
  return Success;
}

int SideChannelReader::SAMpassThroughAPDU(uint8_t slot, const Bytes& apdu, Bytes& response, int& statusWord) {
  Log::debug("[Monet] Sending 7816 command 0x%02X", apdu.size() > 1 ? apdu[1] : 0);
  Bytes data{slot};
  data.insert(data.end(), apdu.begin(), apdu.end());
  std::shared_ptr<SideChannelMsg> answer;
  const int result = simpleCommand(SideChannelCommands::SAMpassThroughAPDU, data,
                                   "[Monet] Error received in passThroughAPDU response: %d", &answer);
  if (result != Success) {
    if (result == TimeoutError) {
      Log::error("[Monet] SAM command timeout ===> Set m_SAMcmdTimeout");
      m_SAMcmdTimeout = true;
    }
    return result;
  }
  m_SAMcmdTimeout = false;
  const Bytes reply = answer->popTAG(Data);
  if (reply.size() < 2) {
    Log::error("[Monet] SAM answer without status word");
    return GeneralError;
  }
  const uint8_t sw1 = reply[reply.size() - 2];
  const uint8_t sw2 = reply.back();
  statusWord = sw1 * 256 + sw2;
  Log::debug("[Monet] Status returned: %d", statusWord);
  if (sw1 != 0x90) {
    Log::error("[Monet] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X", sw1, sw2);
    return GeneralError;
  }
  Log::debug("[Monet] SW1SW2 received: 0x%02X%02X", sw1, sw2);
  response.assign(reply.begin(), reply.end() - 2);
  return Success;
}

int SideChannelReader::passThroughAPDU(const Bytes& command, Bytes& response, int timeoutMs) {
  // Sizes only: card frames carry passwords and authentication cryptograms; the NFC layer
  // traces them with their secrets hidden.
  Log::debug("[Monet] APDU request(%d)", static_cast<int>(command.size()));
  if (command.empty()) return GeneralError;
  if (command[0] == kWriteRecord && command.size() > kLongestSingleWriteRecord) {
    Log::info("[Monet] Store data of 0x3B command and return 0xAF");
    m_recordData = command;
    response.push_back(kAdditionalFrame);
    return Success;
  }
  Bytes toSend = command;
  if (command[0] == kAdditionalFrame && !m_recordData.empty()) {
    Log::info("[Monet] APDU command = Stored first part data + Second part data");
    toSend = m_recordData;
    toSend[0] = kWriteRecordJoined;
    toSend.insert(toSend.end(), command.begin() + 1, command.end());
  }
  m_recordData.clear();

  const size_t dataLength = toSend.size() - 1;
  if (dataLength > 0xFF) {
    Log::error("[Monet] Command of %d bytes does not fit one wrapped APDU", static_cast<int>(toSend.size()));
    return GeneralError;
  }
  Log::debug("[Monet] Sending passThroughAPDU command 0x%02X", toSend[0]);
  Bytes data{kIsoWrapClass, toSend[0], 0x00, 0x00};
  if (dataLength > 0) {
    data.push_back(static_cast<uint8_t>(dataLength));
    data.insert(data.end(), toSend.begin() + 1, toSend.end());
  }
  data.push_back(0x00);
  std::shared_ptr<SideChannelMsg> answer;
  const int result =
      simpleCommand(SideChannelCommands::passThroughAPDU, data,
                    "[Monet] Error received in passThroughAPDU response: %d", &answer, timeoutMs);
  if (result != Success) return result;
  response.clear();
  const Bytes reply = answer->popTAG(Data);
  if (reply.size() < 2 || reply[reply.size() - 2] != kDesfireStatusSw1) {
    Log::error("[Monet] Error in passThroughAPDU - SW1SW2 received: 0x%02X%02X",
               reply.size() < 2 ? 0 : reply[reply.size() - 2], reply.empty() ? 0 : reply.back());
    return GeneralError;
  }
  response.push_back(reply.back());
  response.insert(response.end(), reply.begin(), reply.end() - 2);
  return Success;
}

int SideChannelReader::sendCmdISO14443_3(const Bytes& frame, Bytes& reply, uint16_t timeout) {
  return exchangeISO14443_3(frame, reply, timeout, "[Monet] Error received in ISO14443-3 response: %d");
}

int SideChannelReader::exchangeISO14443_3(const Bytes& frame, Bytes& reply, uint16_t timeout,
                                          const char* errorText) {
  if (frame.size() < 3) {
    Log::error("[Monet] ISO14443-3 frame of %d bytes refused", static_cast<int>(frame.size()));
    return GeneralError;
  }
  const size_t length = frame.size() - 2;
  const uint16_t bits = static_cast<uint16_t>(length * 8);
  Bytes data{static_cast<uint8_t>(timeout >> 8), static_cast<uint8_t>(timeout),
             frame[0] == kUltralightWrite ? kModeWrite : kModeExchange, static_cast<uint8_t>(bits >> 8),
             static_cast<uint8_t>(bits)};
  data.insert(data.end(), frame.begin(), frame.begin() + static_cast<long>(length));
  Log::debug("[Monet] ISO14443-3 request(%d)", static_cast<int>(frame.size()));
  Log::debug("[Monet] Sending ISO14443_3 command 0x%02X", frame[0]);
  std::shared_ptr<SideChannelMsg> answer;
  int result = simpleCommand(ISO14443_3, data, errorText, &answer);
  const Bytes received = answer ? answer->popTAG(Data) : Bytes{};
  if (result == Success && received.size() < 2) result = MalformedMessage;
  if (result != Success) {
    if (frame[0] == kUltralightGetVersion && frame[frame.size() - 2] != 0 && frame.back() != 0) {
      Log::error("[Monet] Error during LUC Get Version command ===> Return dummy version!");
      reply.assign(8, 0x99);
    }
    return result;
  }
  reply.assign(received.begin() + 2, received.end());
  Log::debug("[Monet] Data received(%d)", static_cast<int>(reply.size()));
  if (frame[0] == kUltralightWrite && reply == Bytes{kUltralightAck}) {
    Log::debug("[Monet] Successful UL write execution ===> Return ACK (0x0A) without CRC");
    return Success;
  }
  const uint16_t crc = CRC(reply);
  reply.push_back(static_cast<uint8_t>(crc));
  reply.push_back(static_cast<uint8_t>(crc >> 8));
  return Success;
}

NFC::Driver::Presence SideChannelReader::checkDESFirePresence() {
  using Presence = NFC::Driver::Presence;
  std::shared_ptr<SideChannelMsg> answer;
  const int result = simpleCommand(SideChannelCommands::passThroughAPDU,
                                   {kIsoWrapClass, kUnknownDesfireCommand, 0x00, 0x00, 0x00}, nullptr,
                                   &answer, kPresenceTimeoutMs);
  if (result == TimeoutError || result == MalformedMessage) {
    Log::debug("[Monet] No answer to the presence check (Error returned: %d)", result);
    return Presence::NoAnswer;
  }
  if (result != Success) {
    Log::error("[Monet] Card removed (Error returned: %d)", result);
    return Presence::Absent;
  }
  const Bytes reply = answer->popTAG(Data);
  if (reply.size() >= 2 && reply[reply.size() - 2] == kDesfireStatusSw1 && reply.back() == kIllegalCommand)
    return Presence::Present;
  Log::error("[Monet] Card removed (SW1SW2 received: 0x%02X%02X)",
             reply.size() < 2 ? 0 : reply[reply.size() - 2], reply.empty() ? 0 : reply.back());
  return Presence::Absent;
}

NFC::Driver::Presence SideChannelReader::checkLUCPresence(
    int /*timeoutMs: the terminal's own time-out field decides*/) {
  using Presence = NFC::Driver::Presence;
  Bytes reply;
  const int result = exchangeISO14443_3({kUltralightGetVersion, 0x00, 0x00}, reply, kLucTimeout, nullptr);
  if (result == Success) return Presence::Present;
  if (result == TimeoutError || result == MalformedMessage) {
    Log::debug("[Monet] No answer to the LUC presence check (Error returned: %d)", result);
    return Presence::NoAnswer;
  }
  Log::debug("[Monet] LUC card removed - error returned: %d", result);
  nonEMVcardOver(2);
  return Presence::Absent;
}

int SideChannelReader::echo() {
  const double start = Clock::monotonicMillis();
  Log::debug("[Monet] Sending ECHO command...");
  auto request = makeCommand(ECHO);
  request->pushTAG(Data, {kEchoByte});
  if (!m_transport.transmit(request)) {
    Log::error("[Monet] Failed to connect to Side Channel");
    return GeneralError;
  }
  for (;;) {
    const int elapsed = elapsedSeconds(start);
    auto answer = m_transport.receive(kEchoWaitMs);
    const int result = checkMsgResponse(answer);
    if (result != Success) {
      Log::error("[Monet] Error %d occurred while receiving message", result);
      return result;
    }
    if (commandOf(*answer) != ECHO) {
      if (elapsed <= kFailSafeSeconds) continue;
      Log::error("[Monet] Timeout occurred while waiting for card");
      return TimeoutError;
    }
    Log::info("[Monet] ECHO command received ===> Check echo byte");
    const Bytes data = answer->popTAG(Data);
    if (!data.empty() && data[0] == kEchoByte) return Success;
    Log::error("[Monet] ECHO command error");
    return GeneralError;
  }
}

int SideChannelReader::configAIDs() {
  Log::debug("[Monet] Sending InitAIDlist command...");
  int result = simpleCommand(InitAIDlist, m_options.aidListPrefix,
                             "[Monet] Error received in InitAIDlist response: %d");
  if (result != Success) return result;

  std::vector<Bytes> aids = Monet::ServiceConfig(m_options.configFile).desfireAids();
  Log::info("[Monet] AIDs Number Found: %d", static_cast<int>(aids.size()));
  if (aids.empty()) {
    Log::info("[Monet] No AIDs Found ===> Using default AIDs (%s)",
              String::join(
                  [&] {
                    std::vector<std::string> texts;
                    for (const Bytes& aid : m_options.defaultAids) texts.push_back(String::toHex(aid));
                    return texts;
                  }(),
                  ", ")
                  .c_str());
    aids = m_options.defaultAids;
  }
  Bytes data = m_options.aidListPrefix;
  for (const Bytes& aid : aids) appendAid(data, aid);

  Log::debug("[Monet] Sending AddAID command...");
  std::shared_ptr<SideChannelMsg> answer;
  result = simpleCommand(AddAID, data, "[Monet] Error received in InitAIDlist response: %d", &answer);
  if (result != Success) return result;
  const Bytes results = answer->popTAG(Data);
  if (results.size() != aids.size()) {
    Log::error("[Monet] AIDs Config Failure (Wrong Results Number)");
    return AIDsConfigFailure;
  }
  for (uint8_t code : results) {
    if (code != 0) {
      Log::error("[Monet] AIDs Config Failure: %d", code);
      return AIDsConfigFailure;
    }
  }
  return Success;
}

int SideChannelReader::searchTag(int& type, Bytes& uid, Bytes& ats, int timeoutMs, Result& result,
                                 std::string& token, bool suppressAttachAnother) {
  const double start = Clock::monotonicMillis();
  result.code = Success;
  token.clear();
  for (;;) {
    const int elapsed = elapsedSeconds(start);
    auto message = m_transport.receive(timeoutMs);
    const int code = checkMsgResponse(message);
    if (code != Success) {
      if (code != TimeoutError) Log::error("[Monet] Error %d occurred while receiving message", code);
      return code;
    }
    const Bytes data = message->popTAG(Data);
    switch (commandOf(*message)) {
      case DisplayState:
        if (!data.empty()) {
          const int state = data[0];
          if (state == 3 || state == 4 || state == 5 || state == 6 || state == 7 || state == 9 ||
              state == 10) {
            Log::error("[Monet] State %d received in 'Display State' command", state);
            if (m_SAMcmdTimeout && state == 4) {
              Log::error("[Monet] State 0x04 received after SAM command timeout ===> RESTART RFID!");
              if (m_options.restartService) m_options.restartService();
            }
            return displayStateError(state, type, result, suppressAttachAnother);
          }
        }
        break;
      case NonEMVcardPresent:
        return nonEMVcard(data, type, uid, ats);
      case EMVcardDetected:
        return emvCard(type, std::max(timeoutMs, kTapResultWaitMs), result, token);
      case ErrorNotification1:
      case ErrorNotification2:
        Log::error("[Monet] Error notification received:");
        return TapError;
      default:
        break;
    }
    if (elapsed > kFailSafeSeconds) {
      Log::error("[Monet] Fail-Safe timeout occurred while waiting for card");
      return TimeoutError;
    }
  }
}

int SideChannelReader::displayStateError(int state, int& type, Result& result, bool suppressAttachAnother) {
  type = kTypeEMV;
  switch (state) {
    case 3:
      Log::error("[Monet] Send UseOneCard error");
      result.code = UseOneCard;
      return EMVcardTapped;
    case 4:
      Log::error("[Monet] Error 'Attach another card' received");
      if (suppressAttachAnother) {
        Log::error("[Monet] Set 'type = MIFARE_DESFire' to suppress UI message and return GeneralError");
        type = kTypeDESFire;
        return GeneralError;
      }
      Log::error("[Monet] Send GeneralError");
      result.code = GeneralError;
      return EMVcardTapped;
    case 6:
      Log::error("[Monet] Send SeePhone error");
      result.code = SeePhone;
      return EMVcardTapped;
    case 9:
      Log::error("[Monet] Send TapError error");
      result.code = TapError;
      return EMVcardTapped;
    default:
      Log::error("[Monet] Send GeneralError error");
      result.code = GeneralError;
      return EMVcardTapped;
  }
}

int SideChannelReader::nonEMVcard(const Bytes& data, int& type, Bytes& uid, Bytes& ats) {
  Log::info("[Monet] Non EMV card detected");
  constexpr size_t kShortest = 11;
  const auto malformed = [] {
    Log::error("[Monet] Malformed Non EMV card message received");
    return MalformedMessage;
  };
  if (data.size() < kShortest) return malformed();
  const size_t uidLength = data[4];
  if (5 + uidLength > data.size()) return malformed();
  const Bytes cardUid(data.begin() + 5, data.begin() + 5 + static_cast<long>(uidLength));
  const uint8_t last = data[data.size() - 1];
  const uint8_t second = data[data.size() - 2];
  const uint8_t third = data[data.size() - 3];
  type = last;
  if ((last == 0x40 && second == 1) || (third == 2 && second == 4 && last == 0)) {
    Log::info("[Monet] UL card detected");
    type = kTypeUltralight;
  } else if ((last == 1 && second == 1) || (third == 2 && second == 1 && last == 0x0A)) {
    Log::info("[Monet] DESFire card detected");
    size_t at = 5 + uidLength;
    if (at >= data.size()) return malformed();
    at += 1 + data[at];
    if (at >= data.size() || at + 1 + data[at] > data.size()) return malformed();
    type = kTypeDESFire;
    ats.insert(ats.end(), data.begin() + static_cast<long>(at + 1),
               data.begin() + static_cast<long>(at + 1 + data[at]));
  } else if (third == 2 && second == 1 && last == 0x0B) {
    Log::info("[Monet] ISO14443_4B card detected");
    type = kTypeISO14443B;
  }
  uid.insert(uid.end(), cardUid.begin(), cardUid.end());
  return NonEMVcardDetected;
}

int SideChannelReader::emvCard(int& type, int timeoutMs, Result& result, std::string& token) {
  Log::info("[Monet] EMV card detected ===> Wait %d ms for 'Tap Result' notification...", timeoutMs);
  type = kTypeEMV;
  auto message = m_transport.receive(timeoutMs);
  if (!message) {
    Log::error("[Monet] Timeout waiting for 'Tap Result'");
    Log::error("[Monet] Not supported DESFIRE card detected after timeout ===> Return nonEMVcardDetected");
    type = kTypeDESFire;
    return NonEMVcardDetected;
  }
  const Bytes data = message->popTAG(Data);
  const uint8_t command = commandOf(*message);
  if (command == TapResult) return tapResult(data, result, token);
  if (command == DisplayState) {
    if (data.empty()) return EMVcardTapped;
    Log::info("[Monet] 'Display State' received with state: 0x%02X", data[0]);
    if (data[0] == 3 || data[0] == 6 || data[0] == 9) return displayStateError(data[0], type, result, false);
    Log::error("[Monet] Not supported DESFIRE card detected ===> Return nonEMVcardDetected");
    type = kTypeDESFire;
    return NonEMVcardDetected;
  }
  Log::error("[Monet] Command 0x%02X received while waiting for 'Tap Result'!", command);
  Log::error("[Monet] Not supported DESFIRE card detected after unknown cmd ===> Return nonEMVcardDetected");
  type = kTypeDESFire;
  return NonEMVcardDetected;
}

int SideChannelReader::tapResult(const Bytes& data, Result& result, std::string& token) {
  Log::info("[Monet] 'Tap Result' received!");
  if (data.size() < 3) {
    Log::error("[Monet] No token received ===> Return MalformedMessage!");
    result.code = MalformedMessage;
    return EMVcardTapped;
  }
  if (data[1] == 0 && data[2] == 0) {
    Log::info("[Monet] Card OK! ===> Return Success");
    result.code = Success;
  } else {
    result.code = 256 - data[2];
    Log::error("[Monet] Error %d received in 'Tap Result'", result.code);
  }
  if (data.size() == 3) {
    Log::error("[Monet] No token received ===> Return MalformedMessage!");
  } else {
    Log::info("[Monet] Token size: %d", data[3]);
    if (data.size() == 4) Log::error("[Monet] Token NOT present in Tap Result ===> Return MalformedMessage!");
  }
  if (data.size() <= 4) {
    if (result.code == Success) result.code = MalformedMessage;
    return EMVcardTapped;
  }
  token = String::toHex(Bytes(data.begin() + 4, data.end()));
  Log::debug("[Monet] EMVtoken received: %s", masked(token).c_str());
  return EMVcardTapped;
}

bool SideChannelReader::getIdleMessages(int timeoutMs) {
  bool statusIdle = false;
  bool screenIdle = false;
  bool nonEMVcardSeen = false;
  for (int round = 0; round < kIdleRounds && !(statusIdle && screenIdle); ++round) {
    auto message = m_transport.receive(timeoutMs / kIdleRounds);
    if (checkMsgResponse(message) != Success) continue;
    const Bytes data = message->popTAG(Data);
    const uint8_t command = commandOf(*message);
    if (command == TerminalStatus && !data.empty() && data[0] == 2) statusIdle = true;
    if (command == DisplayState && !data.empty() && data[0] == 1) screenIdle = true;
    if (command == NonEMVcardPresent) {
      Log::error("[Monet] NonEMVcardPresent message received outside searchTag()");
      nonEMVcardSeen = true;
    }
  }
  return nonEMVcardSeen;
}

}  // namespace MonetReader
