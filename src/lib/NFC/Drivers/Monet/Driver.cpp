#include "NFC/Drivers/Monet/Driver.h"

#include <atomic>

#include "NFC/Common/Tag.h"
#include "NFC/Drivers/Monet/Masking.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;
using LinuxLib::String;
using MonetReader::Success;
using MonetReader::TimeoutError;

namespace Monet {

namespace {

// Once the management system's exchange succeeded, later opens of this process skip it.
std::atomic<bool> g_TMSupdateSucceeded{false};

constexpr int kTmsTries = 3;
constexpr int kRestartStopGraceMs = 2000;
constexpr int kFirmwareTries = 5;
constexpr int kIdleMessagesMs = 500;
constexpr int kDesfireRelayTimeoutMs = 1000;
constexpr uint16_t kIso14443_3Timeout = 30;
constexpr uint8_t kHardwareUIconfig = 3;
constexpr uint8_t kCardOver = 2;
constexpr uint8_t kWriteRecord = 0x3B;
constexpr uint8_t kGetVersion = 0x60;
constexpr uint8_t kAdditionalFrame = 0xAF;
constexpr size_t kLongestSingleWriteRecord = 56;
constexpr size_t kContinuationLength = 16;
constexpr uint8_t kPpsRequest = 0xFF;

const NFC::Bytes kQjSamAtr{0x3B, 0x72, 0x18, 0x00, 0x00, 0xAA, 0xDD};

// The ATR a MIFARE SAM AV2 gives ("MIFARE Plus SAM" in its historical bytes); the facade tells
// SAM kinds apart by it.
const NFC::Bytes kMifareSamAtr{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F,
                               0x03, 0x83, 'M',  'I',  'F',  'A',  'R',  'E',  ' ',  'P',
                               'l',  'u',  's',  ' ',  'S',  'A',  'M',  0x3B};

// The historical bytes where T0 puts them: after the interface bytes its indicators announce,
// as many as its low half says.
std::string historicalText(const NFC::Bytes& atr) {
  if (atr.size() < 2) return "";
  const size_t count = atr[1] & 0x0F;
  size_t at = 2;
  uint8_t indicators = atr[1] >> 4;
  for (;;) {
    const bool more = indicators & 0x08;
    at += __builtin_popcount(indicators & 0x07);
    if (!more) break;
    if (at >= atr.size()) return "";
    indicators = atr[at] >> 4;
    ++at;
  }
  if (at + count > atr.size()) return "";
  return std::string(atr.begin() + static_cast<long>(at), atr.begin() + static_cast<long>(at + count));
}

bool isMifareSamText(const std::string& text) {
  return text == "MIFARE Plus SAM" || text == "MIFARE SAM AV30";
}

}  // namespace

Driver::Driver() : Driver(Settings::defaults(), Processes::system()) {}

Driver::Driver(Settings settings, std::shared_ptr<Processes> processes)
    : m_settings(std::move(settings)),
      m_processes(std::move(processes)),
      m_ppp(m_settings, m_processes),
      m_bTransport(m_bClient, m_bServer, m_settings.terminalAddress),
      m_nTransport(m_nClient, m_nServer, m_settings.terminalAddress),
      m_sideTransport(m_sideClient),
      m_bReader(m_bTransport, {m_settings.configFile, m_settings.rebootWaitStepMs, {}}),
      m_nReader(m_nTransport, {m_settings.configFile, m_settings.rebootWaitStepMs, {}}),
      m_sideReader(m_sideTransport,
                   {m_settings.configFile, m_settings.aidListPrefix, m_settings.defaultAids, [this] {
                      Log::error("[Monet] Restarting the service");
                      // Waited for, so that it is reaped; a working restart ends this process
                      // meanwhile, one that hangs is ended after its bound.
                      const int status = m_processes->runWithin(
                          m_settings.restartCommand, m_settings.restartBoundMs, kRestartStopGraceMs);
                      if (status != 0) Log::error("[Monet] The service restart failed (%d)", status);
                    }}) {
  m_terminateTimer.timeout.connect_member(this, &Driver::EMV_terminateTransaction);
  m_enableTimer.timeout.connect_member(this, &Driver::EMV_enableReader);
}

Driver::~Driver() {
  m_enableTimer.stop();
  m_terminateTimer.stop();
  std::lock_guard lock(m_lock);
  closeConnections();
}

bool Driver::open(const std::string& device, int baudRate, std::string* /*errorText*/) {
  std::lock_guard lock(m_lock);
  m_fwDownloadInProgress = false;
  if (m_opened) close();
  if (!m_ppp.start(device, baudRate)) {
    Log::error("[Monet] Failed to start pppd");
    return false;
  }
  if (!m_ppp.isUp() || !connectBprotocol() || !m_ppp.isUp() || !connectSideChannel() || !m_ppp.isUp() ||
      !connectNprotocol()) {
    // What a failed open connected goes again: the side channel's socket has no closing destructor.
    closeConnections();
    return false;
  }
  m_opened = true;
  m_slotStates.fill(SlotEmpty);
  return true;
}

bool Driver::close() {
  std::lock_guard lock(m_lock);
  if (!m_opened) return true;
  Log::info("[Monet] Closing UDP/TCP connections");
  closeConnections();
  m_opened = false;
  return true;
}

void Driver::closeConnections() {
  m_bClient.close();
  m_bServer.close();
  m_nClient.close();
  m_nServer.close();
  m_sideClient.close();
}

bool Driver::isOpen() const {
  std::lock_guard lock(m_lock);
  return m_opened;
}

NFC::Driver::Info Driver::info() const {
  std::lock_guard lock(m_lock);
  Info info;
  info.type = Type::Local;
  info.model = m_info.model;
  info.manufacturer = m_info.manufacturer;
  info.firmware = m_info.version;
  info.numberOfLEDs = m_info.numberOfLEDs;
  info.numberOfSlots = m_info.numberOfSlots;
  info.deviceUID = m_info.terminalId;
  info.appUpdateResult = "n/a";
  info.sysUpdateResult = "n/a";
  return info;
}

bool Driver::status() {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "status");
  if (m_failedToEnableReader) {
    m_failedToEnableReader = false;
    return false;
  }
  // The terminal serving a card is not disturbed with a question; it is there while the side
  // channel the card is served through is (a terminal that went away closed it).
  if (m_nonEMVcardPresent || m_EMVcardPresent) return m_sideClient.connected();
  return m_bReader.getInfo(m_info) == Success;
}

bool Driver::setLEDs(uint8_t mask) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "setLEDs");
  if (mask == LedSearching || !m_nonEMVcardPresent) return true;
  return m_sideReader.setLEDs(mask) == Success;
}

bool Driver::connectListenUDP(LinuxLib::UDPClient& client, LinuxLib::UDPServer& server, uint16_t port,
                              uint16_t listenPort) {
  if (!client.connect(m_settings.terminalAddress, port)) {
    Log::error("[Monet] UDP Client Failed to connect to port %d", port);
    return false;
  }
  if (!server.listen(listenPort, m_settings.listenAddress)) {
    Log::error("[Monet] UDP Server Failed to listen to port %d", listenPort);
    client.close();
    return false;
  }
  return true;
}

bool Driver::connectBprotocol() {
  Log::info("[Monet] B-protocol connection init");
  const char* failure = nullptr;
  if (!connectListenUDP(m_bClient, m_bServer, m_settings.bProtocolPort, m_settings.bProtocolListenPort))
    failure = "[Monet] Failed to connect to B-protocol (port %d)";
  else if (m_bReader.getInfo(m_info) != Success)
    failure = "[Monet] Failed to retrieve reader info";
  else if (m_bReader.switchAntenna() != Success)
    failure = "[Monet] Failed to switch the antenna to reader";
  else if (m_bReader.disableRF() != Success)
    failure = "[Monet] Failed to disable RF";
  if (!failure) return true;
  Log::error(failure, m_settings.bProtocolPort);
  return false;
}

bool Driver::connectSideChannel() {
  Log::info("[Monet] Side Channel connection init");
  try {
    m_sideClient.setReadTimeout(m_settings.sideChannelTimeoutMs);
    m_sideClient.setWriteTimeout(m_settings.sideChannelTimeoutMs);
    m_sideClient.connect(m_settings.terminalAddress, m_settings.sideChannelPort);
  } catch (const std::exception& e) {
    Log::error("[Monet] An exception occurred while connecting to Side Channel (port %d)%s",
               m_settings.sideChannelPort, e.what());
    return false;
  }
  const char* failure = nullptr;
  if (m_sideReader.echo() != Success)
    failure = "[Monet] Failed to Initialize Side Channel Comms";
  else if (m_sideReader.configAIDs() != Success)
    failure = "[Monet] Failed to set AIDs";
  else if (m_sideReader.setHardwareUIconfig(kHardwareUIconfig) != Success)
    failure = "[Monet] Failed to enable reader's LEDs/Beeper";
  else if (m_sideReader.passThroughEnable(1) != Success)
    failure = "[Monet] Failed to enable reader's Pass-Through mode";
  else if (m_sideReader.setPassBackTimeout({0x00, 0x00, 0x00, 0x00}) != Success)
    failure = "[Monet] Failed to set PassBackTimeout";
  if (failure) {
    Log::error("%s", failure);
    return false;
  }
  m_sideReader.nonEMVcardOver(kCardOver);
  return true;
}

bool Driver::connectNprotocol() {
  Log::info("[Monet] N-protocol connection init");
  if (!connectListenUDP(m_nClient, m_nServer, m_settings.nProtocolPort, m_settings.nProtocolListenPort)) {
    Log::error("[Monet] Failed to connect to N-protocol (port %d)", m_settings.nProtocolPort);
    return false;
  }
  if (g_TMSupdateSucceeded) return true;
  if (m_nReader.setTerminalDateTime() != Success)
    Log::error("[Monet] Failed to set Monet's terminal date/time ===> Continue ...");
  std::string version;
  if (m_nReader.getMaintenanceAppVersion(version) != Success)
    Log::error("[Monet] Failed to get maintenance app version ===> Continue ...");
  else
    Log::info("[Monet] Maintenance Application Version: %s", String::escape(version).c_str());

  bool willReboot = false;
  bool mightReboot = false;
  const Progress ignore = [](int, int, int) {};
  for (int tries = 1;; ++tries) {
    const int result =
        m_nReader.updateParamsFirmware(willReboot, m_settings.downloadTimeoutSeconds, ignore, mightReboot);
    if (result == Success) {
      g_TMSupdateSucceeded = true;
      Log::info("[Monet] TMS update succeeded!");
      return true;
    }
    if (result == MonetReader::FirmwareDownloadStarted) {
      m_fwDownloadInProgress = true;
      Log::info("[Monet] FW download started!");
      return true;
    }
    Log::error("[Monet] Failed to download params and/or update firmware from TMS (No of tries: %d)", tries);
    if (!m_ppp.isUp()) return false;
    Log::info("[Monet] PPP is up ===> Retry...");
    if (tries >= kTmsTries) return true;
  }
}

bool Driver::enableRF() {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "enableRF");
  if (!m_initialEnableReceived) {
    m_initialEnableReceived = true;
    m_enablePending = true;
    m_enableTimer.start(m_settings.firstEnableDelayMs);
    Log::debug("[Monet] Initial Enable Received ===> Enabling after 3'' (wait to complete initialization)");
    return true;
  }
  if (m_enablePending) {
    Log::debug("[Monet] Enable received while waiting to complete initialization ===> Ignore!");
    return true;
  }
  m_suppressAttachAnother = false;
  bool cardOverSent = false;
  if (m_idleMessagesPending) {
    m_idleMessagesPending = false;
    if (m_sideReader.getIdleMessages(kIdleMessagesMs)) {
      Log::error("[Monet] NonEMVcardPresent message dropped! ===> Terminate non-EMV transaction!");
      m_nonEMVcardPresent = true;
      m_suppressAttachAnother = true;
      if (!m_EMVcardPresent) {
        m_nonEMVcardPresent = false;
        m_sideReader.nonEMVcardOver(kCardOver);
        cardOverSent = true;
      }
    }
  }
  if (!cardOverSent) {
    if (m_EMVcardPresent) {
      m_EMVcardPresent = false;
      std::vector<std::string> ignored;
      if (m_bReader.completeEMVtransaction("", ignored) != Success && !disableRF()) return false;
    }
    if (m_nonEMVcardPresent) {
      m_nonEMVcardPresent = false;
      m_sideReader.nonEMVcardOver(kCardOver);
    }
  }
  m_storedUID.clear();
  m_token.clear();
  m_storedType = 0;
  m_isEV1 = false;
  m_tapResult.code = Success;
  m_terminateTimer.stop();
  Log::debug("[Monet] Enabling reader");
  return m_bReader.enableRF() == Success;
}

void Driver::EMV_enableReader() {
  std::lock_guard lock(m_lock);
  m_enableTimer.stop();
  // A disable that came while this handler waited for the lock has the last word.
  if (!m_enablePending) return;
  m_enablePending = false;
  Log::debug(
      "[Monet] Timeout waiting reader initialization! ===> Enabling reader (initialization delay elapsed)");
  if (enableRF()) return;
  Log::debug("[Monet] Failed to enable reader after initialization! ===> Retry");
  if (enableRF()) return;
  Log::debug("[Monet] Failed to enable reader again! ===> Set m_failedToEnableReader to reconnect");
  m_failedToEnableReader = true;
}

bool Driver::disableRF() {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "disableRF");
  if (m_enablePending) {
    Log::debug("[Monet] Disable Received During Initialization! ===> Do not enable reader!");
    m_enablePending = false;
    m_enableTimer.stop();
  }
  if (m_fwDownloadInProgress) {
    Log::debug("[Monet] FW Download In Progress ===> Ignore disableRF command");
    return true;
  }
  return m_bReader.disableRF() == Success;
}

NFC::Driver::Search Driver::searchCard(NFC::Selection& card, int timeout) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "searchTag");
  if (m_nonEMVcardPresent) {
    switch (m_sideReader.checkLUCPresence(timeout)) {
      case Presence::Present:
        card = NFC::Selection{m_storedType, m_storedUID, {}};
        return Search::Found;
      case Presence::Absent:
        m_nonEMVcardPresent = false;
        return Search::Empty;
      case Presence::NoAnswer:
        return Search::NoAnswer;
    }
  }
  int type = 0;
  NFC::Bytes uid;
  NFC::Bytes ats;
  const int result =
      m_sideReader.searchTag(type, uid, ats, timeout, m_tapResult, m_token, m_suppressAttachAnother);
  m_suppressAttachAnother = false;
  switch (result) {
    case MonetReader::NonEMVcardDetected:
      m_nonEMVcardPresent = true;
      m_idleMessagesPending = true;
      m_storedUID = uid;
      m_storedType = type;
      break;
    case MonetReader::EMVcardTapped:
      m_terminateTimer.start(m_settings.transactionTimeoutMs);
      m_EMVcardPresent = true;
      m_idleMessagesPending = true;
      break;
    default:
      // The terminal reports taps as they come: no report is no card, as is an error
      // notification (204); without its side channel it reports nothing at all.
      return m_sideClient.connected() ? Search::Empty : Search::NoAnswer;
  }
  card = NFC::Selection{type, std::move(uid), std::move(ats)};
  return Search::Found;
}

Driver::Presence Driver::ISO14443_checkPresence() {
  std::lock_guard lock(m_lock);
  const Presence presence = m_sideReader.checkDESFirePresence();
  if (presence == Presence::Absent) {
    m_sideReader.nonEMVcardOver(kCardOver);
    m_nonEMVcardPresent = false;
  }
  return presence;
}

bool Driver::ISO14443_TDX3(const NFC::Bytes& tx, NFC::Bytes& rx) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO14443_TDX3");
  return m_sideReader.sendCmdISO14443_3(tx, rx, kIso14443_3Timeout) == Success;
}

bool Driver::ISO14443_TDX4(const NFC::Bytes& tx, NFC::Bytes& rx) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO14443_TDX4");
  if (tx.empty()) return false;
  rx.clear();
  Log::debug("[Monet] Sending command( %d ): %02X", static_cast<int>(tx.size()), tx[0]);
  Log::debug("[Monet] m_isEV1 = %d", m_isEV1);
  // A long WriteRecord goes out as a first frame and a continuation with the last 16 bytes
  // where one joined command would not do (exactly 56 bytes, or an EV1 card).
  if (tx[0] == kWriteRecord &&
      (tx.size() == kLongestSingleWriteRecord || (tx.size() > kLongestSingleWriteRecord && m_isEV1))) {
    m_isEV1 = false;
    const NFC::Bytes first(tx.begin(), tx.end() - kContinuationLength);
    if (m_sideReader.passThroughAPDU(first, rx, kDesfireRelayTimeoutMs) != Success ||
        rx != NFC::Bytes{kAdditionalFrame})
      return false;
    NFC::Bytes continuation{kAdditionalFrame};
    continuation.insert(continuation.end(), tx.end() - kContinuationLength, tx.end());
    rx.clear();
    return m_sideReader.passThroughAPDU(continuation, rx, kDesfireRelayTimeoutMs) == Success;
  }
  if (m_sideReader.passThroughAPDU(tx, rx, kDesfireRelayTimeoutMs) != Success) return false;
  if (tx[0] == kGetVersion) {
    m_isEV1 = rx.size() > 4 && rx[4] == 1;
    if (m_isEV1) Log::info("[Monet] DESFire EV1 card!");
  }
  return true;
}

int Driver::ISO7816_slotState(int slot) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO7816_slotState");
  if (!validSlot(slot)) return SlotEmpty;
  if (m_slotStates[slot] != SlotEmpty) return m_slotStates[slot];
  if (ISO7816_powerOn(slot, nullptr)) m_slotStates[slot] = SlotPoweredOn;
  return m_slotStates[slot];
}

bool Driver::ISO7816_powerOn(int slot, NFC::Bytes* atr) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO7816_powerOn");
  if (!validSlot(slot)) return false;
  m_slotStates[slot] = SlotEmpty;
  const uint8_t terminalSlot = static_cast<uint8_t>(slot + 1);
  NFC::Bytes received;
  const auto powerOn = [&] {
    received.clear();
    if (m_sideReader.powerOnSAM(terminalSlot, received) != Success) {
      Log::info("[Monet] Failed to activate SAM in slot(%d)", slot);
      return false;
    }
    Log::info("[Monet] Received ATR(% 5d): %s", static_cast<int>(received.size()),
              String::toHex(received).c_str());
    Log::info("[Monet] ATR historical bytes: %s", String::escape(historicalText(received)).c_str());
    return true;
  };
  if (m_sideReader.setSAMclock(terminalSlot) != Success) {
    Log::info("[Monet] Failed to activate SAM in slot(%d)", slot);
    return false;
  }
  if (!powerOn()) return false;
  if (!atr) {
    m_slotStates[slot] = SlotPoweredOn;
    return true;
  }
  if (!isMifareSamText(historicalText(received))) {
    if (received == kQjSamAtr) {
      Log::info("[Monet] QJ SAM found!");
      *atr = received;
      m_slotStates[slot] = SlotPoweredOn;
      return true;
    }
    if (!powerOn() || !isMifareSamText(historicalText(received))) return false;
  }
  Log::info("[Monet] MIFARE SAM found!");
  *atr = kMifareSamAtr;
  m_slotStates[slot] = SlotPoweredOn;
  return true;
}

bool Driver::ISO7816_powerOff(int slot) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO7816_powerOff");
  if (!validSlot(slot)) return false;
  if (m_sideReader.powerOffSAM(static_cast<uint8_t>(slot + 1)) != Success) {
    Log::error("[Monet] Failed to powerOff SAM in slot(%d)", slot);
    return false;
  }
  m_slotStates[slot] = SlotPoweredOff;
  return true;
}

bool Driver::ISO7816_transceive(int slot, const NFC::Bytes& tx, NFC::Bytes& rx) {
  std::lock_guard lock(m_lock);
  if (!validSlot(slot) || tx.empty() || tx[0] != kPpsRequest) return false;
  rx = tx;
  return true;
}

bool Driver::samExchange(int slot, const NFC::Bytes& apdu, NFC::Bytes* response, int& sw) {
  if (!validSlot(slot)) return false;
  NFC::Bytes answer;
  int statusWord = -1;
  const int result =
      m_sideReader.SAMpassThroughAPDU(static_cast<uint8_t>(slot + 1), apdu, answer, statusWord);
  // Any status word is the SAM's answer, for its command set to read.
  if (statusWord < 0) return false;
  sw = statusWord;
  if (response) *response = result == Success ? answer : NFC::Bytes{};
  return true;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO7816_exchangeTPDU");
  NFC::Bytes tpdu{header.cla, header.ins, header.p1, header.p2, header.p3};
  if (data) tpdu.insert(tpdu.end(), data->begin(), data->end());
  return samExchange(slot, tpdu, response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data,
                                  NFC::Bytes* response, int& sw) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "ISO7816_exchangeAPDU");
  Log::debug("[Monet] APDU Header: CLA(%02X) INS(%02X) P1(%02X) P2(%02X) Lc(%02X) Le(%02X)", header.cla,
             header.ins, header.p1, header.p2, header.lc, header.le);
  Log::debug("[Monet] LePresent: %d - ExtAPDU: %d", header.sendLe, header.auxFlag);
  NFC::Bytes apdu{header.cla, header.ins, header.p1, header.p2};
  if (header.lc > 0xFF) {
    Log::error("[Monet] Lc length %d > 255", header.lc);
    return false;
  }
  if (header.lc > 0) apdu.push_back(static_cast<uint8_t>(header.lc));
  if (data) {
    Log::debug("[Monet] APDU data(%d)", static_cast<int>(data->size()));
    apdu.insert(apdu.end(), data->begin(), data->end());
  }
  if (header.sendLe) {
    if (header.le > 0xFF) {
      Log::error("[Monet] Le length %d > 255", header.le);
      return false;
    }
    apdu.push_back(static_cast<uint8_t>(header.le));
  }
  return samExchange(slot, apdu, response, sw);
}

bool Driver::updateFirmware(const std::string& /*file*/, bool& rebootRequired, const Progress& progress) {
  std::lock_guard lock(m_lock);
  m_fwDownloadInProgress = false;
  rebootRequired = false;
  bool mightReboot = true;  // the marker exists already: a "Might reboot" must not make it again
  for (int attempt = 0; attempt < kFirmwareTries; ++attempt) {
    Log::info("[Monet] Starting FW download: Try(%d)", attempt);
    if (m_nReader.updateParamsFirmware(rebootRequired, m_settings.downloadTimeoutSeconds, progress,
                                       mightReboot) == Success) {
      if (rebootRequired) g_TMSupdateSucceeded = false;
      Log::info("[Monet] FW download succeeded ===> Return true");
      return true;
    }
  }
  Log::info("[Monet] FW download failed ===> Return false");
  return false;
}

bool Driver::EMV_getToken(std::vector<std::string>& tokens, int& error) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "EMV_getToken");
  error = m_tapResult.code;
  if (!m_token.empty()) tokens.push_back(m_token);
  if (m_tapResult.code <= 0) return true;
  Log::error("[Monet] 'Tap Result' notification contains error %d", m_tapResult.code);
  return false;
}

bool Driver::EMV_completeTransaction(const std::string& tripData, std::vector<std::string>& tokens,
                                     int& error) {
  std::lock_guard lock(m_lock);
  Log::debug("[Monet] Inside %s()", "EMV_completeTransaction");
  error = Success;
  m_terminateTimer.stop();
  bool completed = false;
  int result = m_bReader.completeEMVtransaction(tripData, tokens);
  if (result != Success) {
    Log::error("[Monet] ERROR (%d) during EMV transaction completion", result);
    if (result == TimeoutError) result = m_bReader.completeEMVtransaction(tripData, tokens);
  }
  if (result == Success) {
    completed = true;
  } else if (result != TimeoutError) {
    error = result;
  } else {
    error = TimeoutError;
    Log::error(
        "[Monet] Timeout during EMV transaction completion ===> Abort transaction (Use empty tripData)");
    m_bReader.completeEMVtransaction("", tokens);
  }
  m_EMVcardPresent = false;
  return completed;
}

bool Driver::EMV_checkPresence() {
  std::lock_guard lock(m_lock);
  return m_EMVcardPresent;
}

void Driver::EMV_terminateTransaction() {
  std::lock_guard lock(m_lock);
  m_terminateTimer.stop();
  // Completed (or ended by an enable) while this handler waited for the lock.
  if (!m_EMVcardPresent) return;
  Log::error(
      "[Monet] Card write request did not come in time ===> Terminate the transaction with empty tripData");
  std::vector<std::string> ignored;
  const int result = m_bReader.completeEMVtransaction("", ignored);
  Log::error("[Monet] ERROR (%d) during EMV transaction termination", result);
  m_EMVcardPresent = false;
}

}  // namespace Monet
