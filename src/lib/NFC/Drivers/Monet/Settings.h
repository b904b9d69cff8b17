#pragma once
// Where the Monet terminal is and how the driver reaches it. The defaults are the terminal's
// own values on its PPP link; tests and deployments that need other addresses, ports or
// programs change them, and drivers built with the default constructor take the process-wide
// defaults (setDefaults).

#include <cstdint>
#include <string>
#include <vector>

namespace Monet {

struct Settings {
  // The terminal's end of the PPP link. Datagrams from any other address are dropped.
  std::string terminalAddress = "192.168.250.2";
  // The local address the B- and N-protocol answers are received on.
  std::string listenAddress = "0.0.0.0";
  uint16_t bProtocolPort = 33333;
  uint16_t nProtocolPort = 33332;
  // The terminal answers to the same port numbers on the host.
  uint16_t bProtocolListenPort = 33333;
  uint16_t nProtocolListenPort = 33332;
  uint16_t sideChannelPort = 33330;
  int sideChannelTimeoutMs = 10000;

  // The service's configuration file, read for the firmware directory and the DESFire AIDs.
  std::string configFile = "tessan.conf";
  // Sent before the AIDs of InitAIDlist and AddAID: 1 to kLongestAid bytes.
  std::vector<uint8_t> aidListPrefix = {0x01, 0x02, 0x03, 0x04};
  // Loaded when the configuration names no DESFire application: 1 to kLongestAid bytes each.
  std::vector<std::vector<uint8_t>> defaultAids = {{0xA9, 0xC0, 0x02}, {0xA9, 0xC0, 0x03}};

  // The PPP link: its interface folder (with the "flags" file) and the programs run for it.
  std::string pppInterfaceDir = "/sys/class/net/ppp0";
  std::string setserialProgram = "setserial";
  std::string pppdProgram = "pppd";
  int pppPollRounds = 25;
  int pppPollMs = 200;
  // How long pppd may take to end after SIGTERM before it gets SIGKILL.
  int pppdStopGraceMs = 2000;
  // Run when a SAM stopped answering and the terminal asks for another card: restarts the service.
  std::vector<std::string> restartCommand = {"systemctl", "restart", "tessan"};
  // How long the restart program may run before it is ended (a working restart ends this
  // process well before).
  int restartBoundMs = 30000;

  int firstEnableDelayMs = 3000;
  int transactionTimeoutMs = 7000;
  int downloadTimeoutSeconds = 300;
  // The terminal's reboot during a download is waited out in six steps of this length.
  int rebootWaitStepMs = 10000;

  static Settings defaults();
  static void setDefaults(const Settings& settings);

  // An application identifier is at most 16 bytes (ISO/IEC 7816-4); the AID-list prefix is
  // held to the same length.
  static constexpr size_t kLongestAid = 16;
  // The configuration file's hex text forms of an AID and of the AID-list prefix ("A9C002",
  // "01020304"): 1 to kLongestAid bytes. Throw std::invalid_argument saying what is wrong.
  static std::vector<uint8_t> aidFromText(const std::string& hex);
  static std::vector<uint8_t> aidListPrefixFromText(const std::string& hex);
};

}  // namespace Monet
