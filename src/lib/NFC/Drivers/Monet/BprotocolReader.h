#pragma once
// The terminal's B- and N-protocol exchanges: application info, time, antenna hand-over, tap
// mode, payment completion with trip data and the download from the terminal management system.
// Results are 0 or a code: the terminal's own 'R' number, or one of the link codes below.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NFC/Drivers/Monet/BprotocolTransport.h"
#include "NFC/Drivers/Monet/Messages.h"

namespace MonetReader {

enum ResultCode : int {
  Success = 0,
  GeneralError = 200,
  MalformedMessage = 201,
  TimeoutError = 202,
  UseOneCard = 203,
  TapError = 204,
  SeePhone = 205,
  TripDataTooBig = 206,
  NoTicketsSelected = 207,
  AIDsConfigFailure = 208,
  // Internal: the terminal has started a firmware download.
  FirmwareDownloadStarted = 902,
};

struct Info {
  int numberOfSlots = 0;
  int numberOfLEDs = 0;
  std::string version;
  std::string model;
  std::string manufacturer;
  std::string terminalId;
};

class BprotocolReader {
 public:
  using Progress = std::function<void(int percent, int etaMinutes, int etaSeconds)>;
  using Sleep = std::function<void(int ms)>;

  struct Options {
    std::string configFile = "tessan.conf";
    int rebootWaitStepMs = 10000;
    Sleep sleep;  // empty: the calling thread sleeps
  };

  explicit BprotocolReader(BprotocolTransport& transport) : BprotocolReader(transport, Options{}) {}
  BprotocolReader(BprotocolTransport& transport, Options options);

  static std::shared_ptr<BprotocolMsg> makeCommand(Command command, MessageType messageType, bool nProtocol);
  static int checkMsgResponse(const std::shared_ptr<BprotocolMsg>& message);
  static int getResult(const BprotocolMsg& message);

  int getInfo(Info& info);
  int setTerminalDateTime();
  int getMaintenanceAppVersion(std::string& version);
  int switchAntenna();
  int enableRF();
  int disableRF();
  int handshake();
  int getEMVcardToken(std::vector<std::string>& tokens);
  int completeEMVtransaction(const std::string& tripData, std::vector<std::string>& tokens);
  int updateParamsFirmware(bool& willReboot, int timeoutSeconds, const Progress& progress, bool& mightReboot);
  bool createFirmwareFile();

  bool tapModeEnabled() const { return m_tapModeEnabled; }

  static constexpr int kAnswerTimeoutMs = 3000;
  static constexpr size_t kLargestTripData = 256;

 private:
  // Sends the command; a failed check or a wrong echo sends it once more.
  int sendWithRepeat(const std::shared_ptr<BprotocolMsg>& command, const char* name,
                     std::shared_ptr<BprotocolMsg>& answer);
  void sleep(int ms);

  BprotocolTransport& m_transport;
  Options m_options;
  bool m_tapModeEnabled = false;
};

}  // namespace MonetReader
