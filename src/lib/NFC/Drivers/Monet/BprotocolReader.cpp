#include "NFC/Drivers/Monet/BprotocolReader.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "NFC/Drivers/Monet/Masking.h"
#include "NFC/Drivers/Monet/ServiceConfig.h"
#include "NFC/Drivers/Monet/TripData.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Clock;
using LinuxLib::Log;
using LinuxLib::String;

namespace MonetReader {

namespace {

constexpr int kAlreadyInTapMode = 22;
constexpr int kTapModeActive = 30;
constexpr int kNotification = 99;
constexpr int kAntennaAnswerMs = 5000;
constexpr int kAntennaLimitSeconds = 15;
constexpr int kDownloadAnswerMs = 5000;
constexpr int kHandshakeTimeoutMs = 1000;
constexpr int kRebootWaitSteps = 6;

std::string codeText(Command command) {
  return String::toHex(std::vector<unsigned char>{static_cast<unsigned char>(command)});
}

int elapsedSeconds(double start) {
  return static_cast<int>(Clock::elapsedMonotonicMillis(start) / 1000);
}

void logCardText(const char* label, const std::string& value) {
  Log::debug("[Monet] %s: %s", label, String::escape(masked(value)).c_str());
}

// Appends what the terminal told about the card, in the given order.
void appendCardData(std::vector<std::string>& tokens,
                    const std::vector<std::pair<const char*, std::string>>& values) {
  Log::info("[Monet] Card Data Received:");
  for (const auto& [label, value] : values) {
    logCardText(label, value);
    tokens.push_back(value);
  }
}

// The time-left estimate of a download, advanced once per answer awaited.
struct Estimate {
  int percent = 0;
  int minutes = 1;
  int seconds = 50;

  void advance() {
    if (percent > 93) {
      percent = 95;
      return;
    }
    ++percent;
    if (seconds >= 2) {
      --seconds;
    } else if (minutes == 1) {
      seconds = 59;
      minutes = 0;
    } else {
      seconds = 1;
    }
  }
};

}  // namespace

BprotocolReader::BprotocolReader(BprotocolTransport& transport, Options options)
    : m_transport(transport), m_options(std::move(options)) {}

void BprotocolReader::sleep(int ms) {
  if (m_options.sleep)
    m_options.sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::shared_ptr<BprotocolMsg> BprotocolReader::makeCommand(Command command, MessageType messageType,
                                                           bool nProtocol) {
  auto message = BprotocolMsg::make();
  message->setNprotocol(nProtocol);
  message->setMessageType(messageType);
  message->pushFID(CommandCode, codeText(command));
  return message;
}

int BprotocolReader::checkMsgResponse(const std::shared_ptr<BprotocolMsg>& message) {
  if (!message) return TimeoutError;
  if (!message->valid()) {
    Log::info("[Monet] Malformed Message");
    return MalformedMessage;
  }
  return getResult(*message);
}

int BprotocolReader::getResult(const BprotocolMsg& message) {
  const std::string result = message.popFID(ResultCode);
  if (result.empty() || result == "000") return Success;
  const bool numeric = std::all_of(result.begin(), result.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric || result.size() > 3) {
    Log::error("[Monet] Reader returned a result that is no number: %s", String::escape(result).c_str());
    return MalformedMessage;
  }
  const int code = std::stoi(result);
  if (code >= 1 && code <= 9) {
    Log::error("[Monet] Reader returned approval code: %s", result.c_str());
    return Success;
  }
  Log::error("[Monet] Reader returned error: %s", result.c_str());
  return code;
}

int BprotocolReader::sendWithRepeat(const std::shared_ptr<BprotocolMsg>& command, const char* name,
                                    std::shared_ptr<BprotocolMsg>& answer) {
  answer = m_transport.transceive(command, kAnswerTimeoutMs);
  int result = checkMsgResponse(answer);
  if (result == Success && answer->popFID(CommandCode) == command->popFID(CommandCode)) return Success;
  Log::debug("[Monet] Re-sending command %s...", name);
  answer = m_transport.transceive(command, kAnswerTimeoutMs);
  return checkMsgResponse(answer);
}

int BprotocolReader::getInfo(Info& info) {
  info.numberOfSlots = 4;
  info.numberOfLEDs = 4;
  info.model = "Monet";
  info.manufacturer = "Terminal Technologies";
  Log::debug("[Monet] Sending command GetAppInfo...");
  std::shared_ptr<BprotocolMsg> answer;
  const int result = sendWithRepeat(makeCommand(Command::GetAppInfo, Request, false), "GetAppInfo", answer);
  info.version = result == Success ? answer->popFID(FreeText) : "";
  m_transport.getTerminalId(info.terminalId);
  return result;
}

int BprotocolReader::setTerminalDateTime() {
  Log::debug("[Monet] Sending command SyncTime to N-protocol...");
  std::shared_ptr<BprotocolMsg> answer;
  return sendWithRepeat(makeCommand(Command::SyncTime, Request, true), "SyncTime", answer);
}

int BprotocolReader::getMaintenanceAppVersion(std::string& version) {
  Log::debug("[Monet] Sending command GetAppInfo to N-protocol...");
  std::shared_ptr<BprotocolMsg> answer;
  const int result = sendWithRepeat(makeCommand(Command::GetAppInfo, Request, true), "GetAppInfo", answer);
  if (result == Success) version = answer->popFID(FreeText);
  return result;
}

int BprotocolReader::switchAntenna() {
  const double start = Clock::monotonicMillis();
  auto command = makeCommand(Command::TermCless, Request, false);
  command->pushsFID(AntennaSelection, "3");
  Log::debug("[Monet] Sending command TermCless...");
  if (!m_transport.transmit(command)) return GeneralError;
  for (;;) {
    const int elapsed = elapsedSeconds(start);
    auto answer = m_transport.receive(kAntennaAnswerMs);
    const int result = checkMsgResponse(answer);
    if (result == kTapModeActive) {
      Log::info("[Monet] Already in TAP mode ===> Return Success");
      return Success;
    }
    if (result != Success) return result;
    if (elapsed > kAntennaLimitSeconds) {
      Log::error("[Monet] Timeout occurred during antenna switching");
      return TimeoutError;
    }
    if (answer->messageType() != Interim) return Success;
  }
}

int BprotocolReader::enableRF() {
  Log::debug("[Monet] Sending command TapModeStart...");
  if (m_tapModeEnabled) {
    Log::info("Tap Mode already enabled ===> Return Success");
    return Success;
  }
  auto command = makeCommand(Command::TapModeStart, Request, false);
  command->pushFID(TapModeParameter, "2");
  int result = checkMsgResponse(m_transport.transceive(command, kAnswerTimeoutMs));
  if (result == TimeoutError) result = checkMsgResponse(m_transport.transceive(command, kAnswerTimeoutMs));
  if (result == kAlreadyInTapMode) {
    Log::info("[Monet] Already in Tap Mode ===> Return Success");
    result = Success;
  }
  if (result != Success) return result;
  m_tapModeEnabled = true;
  return Success;
}

int BprotocolReader::disableRF() {
  m_tapModeEnabled = false;
  Log::debug("[Monet] Sending command TapModeStop...");
  const int result = checkMsgResponse(
      m_transport.transceive(makeCommand(Command::TapModeStop, Request, false), kAnswerTimeoutMs));
  if (result == kAlreadyInTapMode) {
    Log::info("[Monet] Not in Tap mode (Already disabled) ===> Return Success");
    return Success;
  }
  return result;
}

int BprotocolReader::handshake() {
  Log::debug("[Monet] Sending command handshake...");
  const int result = checkMsgResponse(
      m_transport.transceive(makeCommand(Command::handshake, Request, false), kHandshakeTimeoutMs));
  if (result == kTapModeActive) {
    Log::info("[Monet] Normal response when in Tap-In mode ===> Return Success");
    return Success;
  }
  return result;
}

int BprotocolReader::getEMVcardToken(std::vector<std::string>& tokens) {
  Log::debug("[Monet] Sending command TapModePeek...");
  auto answer = m_transport.transceive(makeCommand(Command::TapModePeek, Request, false), kAnswerTimeoutMs);
  const int result = checkMsgResponse(answer);
  if (result != Success) Log::error("An error occured during token retrieval: %d", result);
  if (!answer) {
    Log::info("[Monet] No Card Data Received!");
    return result;
  }
  appendCardData(tokens, {{"EMVcardToken", answer->popFID(EMVtoken)},
                          {"ExpDate", answer->popFID(ExpiryDate)},
                          {"MaskedPAN", answer->popFID(MaskedPAN)}});
  return result;
}

int BprotocolReader::completeEMVtransaction(const std::string& tripData, std::vector<std::string>& tokens) {
  auto command = makeCommand(Command::TapModePoll, Request, false);
  int result = Success;
  if (tripData.empty()) {
    Log::error("No tripData received! ===> Return ERROR: NoTicketsSelected");
    result = NoTicketsSelected;
  } else {
    Log::debug("tripData received: %s", masked(tripData).c_str());
    const std::string encoded = encodeTripData(tripData);
    Log::debug("tripDataBase64(%d): %s", static_cast<int>(encoded.size()), masked(encoded).c_str());
    if (encoded.size() > kLargestTripData) {
      Log::error("tripData > 256 bytes! ===> Return ERROR: TripDataTooBig");
      result = TripDataTooBig;
    } else {
      command->pushsFID(TripData, encoded);
    }
  }
  Log::debug("[Monet] Sending command TapModePoll...");
  auto answer = m_transport.transceive(command, kAnswerTimeoutMs);
  if (result == Success) {
    result = checkMsgResponse(answer);
    if (result != Success) Log::error("An error occured during EMV transaction completion: %d", result);
  }
  if (!answer) {
    Log::info("[Monet] No Card Data Received!");
    return result;
  }
  appendCardData(tokens, {{"UID", answer->popsFID(CardUID)},
                          {"EMVcardToken", answer->popFID(EMVtoken)},
                          {"CardBrand", answer->popFID(CardBrand)},
                          {"MaskedPAN", answer->popFID(MaskedPAN)}});
  return result;
}

int BprotocolReader::updateParamsFirmware(bool& willReboot, int timeoutSeconds, const Progress& progress,
                                          bool& mightReboot) {
  const double start = Clock::monotonicMillis();
  progress(0, 0, 0);
  Log::debug("[Monet] Sending command CallParams...");
  auto request = makeCommand(Command::CallParams, Request, true);
  request->pushFID(ParameterDownload, "1");
  if (!m_transport.transmit(request)) return GeneralError;

  Estimate estimate;
  for (;;) {
    const int elapsed = elapsedSeconds(start);
    estimate.advance();
    progress(estimate.percent, estimate.minutes, estimate.seconds);
    auto answer = m_transport.receive(kDownloadAnswerMs);
    const int result = checkMsgResponse(answer);
    if (result != Success && result != kNotification) return result;
    if (result == kNotification) {
      const std::string text = answer->popFID(FreeText);
      if (text == "Will reboot" && !willReboot) {
        willReboot = true;
        Log::warning("[Monet] WARNING: RFID Device will reboot. Waiting for 1 min...");
        estimate.percent = std::max(estimate.percent, 40);
        if (estimate.minutes == 1) estimate.seconds = 60;
        for (int step = 0; step < kRebootWaitSteps; ++step) {
          sleep(m_options.rebootWaitStepMs);
          if (estimate.seconds > 9) estimate.seconds -= 10;
          estimate.percent = estimate.percent < 86 ? estimate.percent + 10 : 95;
          progress(estimate.percent, 0, estimate.seconds);
        }
        Log::info("[Monet] 1 min elapsed! Continue waiting for N2 message ...");
        estimate.minutes = 0;
      } else if (text == "Might reboot" && !mightReboot) {
        mightReboot = true;
        Log::info(
            "[Monet] Reader FW udate notification received (might reboot) ===> Create MonetFW.mfh to "
            "continue "
            "downloading");
        if (createFirmwareFile()) return FirmwareDownloadStarted;
        Log::error("[Monet] Failed to display taskbar ===> Continue downloading ...");
      } else {
        Log::info("[Monet] Reader reboot notification received: %s ===> Continue downloading",
                  String::escape(text).c_str());
      }
    }
    if (elapsed > timeoutSeconds || answer->messageType() != Interim) break;
  }
  if (!m_transport.transmit(makeCommand(Command::CallParams, Interim, true))) {
    Log::error("[Monet] TMS update failed!");
    return GeneralError;
  }
  progress(100, 0, 0);
  Log::info("[Monet] TMS update successful!");
  return Success;
}

bool BprotocolReader::createFirmwareFile() {
  const Monet::ServiceConfig config(m_options.configFile);
  if (config.firmwarePath().empty()) {
    Log::error("[Monet] Failed to create Monet FW file");
    return false;
  }
  const std::string path = Monet::firmwareMarkerPath(config.firmwarePath());
  Log::error("[Monet] Creating Monet FW file %s", String::escape(path).c_str());
  std::ofstream marker(path, std::ios::trunc);
  if (!marker) {
    Log::error("[Monet] Failed to create Monet FW file");
    return false;
  }
  return true;
}

}  // namespace MonetReader
