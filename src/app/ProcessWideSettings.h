#pragma once
// Members of the "rfid" section, beside those RFID::Config reads, that card layouts and reader
// drivers take process-wide. None is a secret.
//
//   "qjTicketDiversificationPrefix" first byte of the QJ tickets' diversification input, 0-255
//   "zelLucKeyDirectories"          directories searched in order for the Zel ticket key file
//   "monet"                         the Monet terminal and its PPP link: "terminalAddress" and
//                                   "listenAddress" (dotted IPv4), "bProtocolPort",
//                                   "nProtocolPort", "bProtocolListenPort",
//                                   "nProtocolListenPort", "sideChannelPort", "restartCommand"
//                                   (program and arguments), "pppInterfaceDir",
//                                   "setserialProgram", "pppdProgram", "aidListPrefix" (hex
//                                   text sent before the AIDs the terminal is given) and
//                                   "defaultAids" (hex texts, the AIDs given when the
//                                   configuration names no DESFire application); members left
//                                   out of the object keep their built-in values.

#include <cstdint>
#include <string>
#include <vector>

#include "NFC/Drivers/Monet/Settings.h"
#include "src/app/JsonSection.h"

namespace IPC {

class ProcessWideSettings : public JsonSection {
 public:
  ProcessWideSettings();
  explicit ProcessWideSettings(const nlohmann::json& section);

  static nlohmann::json defaults();

  uint8_t qjTicketDiversificationPrefix() const;
  std::vector<std::string> zelLucKeyDirectories() const;
  // The driver reads the service's configuration file, `configPath`, for its firmware
  // directory and DESFire applications.
  Monet::Settings monet(const std::string& configPath) const;

  // Hands the settings to the layouts and the drivers the reader probe makes; the drivers read
  // `configPath` for their firmware directory.
  void apply(const std::string& configPath) const;

  void check() const override;
};

}  // namespace IPC
