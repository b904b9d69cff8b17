#pragma once
// NFC::Driver of the FEIG cVEND remote terminal over TCP. The device text names the terminal as
// a numeric IPv4 address (or "localhost"), optionally followed by a colon and the port.
// Firmware goes out by ZMODEM on the same connection after the firmware command.

#include <cstdint>
#include <optional>
#include <string>

#include "NFC/Drivers/RemoteReader/Driver.h"

namespace CVendRemote {

// The terminal's settings of commands 3 and 4: a text and a number it gives their meaning.
using Config = RemoteReader::TextConfig;

class Driver : public RemoteReader::Driver {
 public:
  static constexpr uint16_t kDefaultPort = 1973;

  struct Address {
    std::string host;
    uint16_t port = kDefaultPort;
  };

  static const RemoteReader::Family& family();
  static RemoteReader::FirmwareSettings defaultFirmwareSettings();
  // "host", "host:" or "host:port" (the first two on the default port); nothing when the
  // port is not a number from 1 to 65535.
  static std::optional<Address> parseDevice(const std::string& device);

  Driver();
  ~Driver() override;

  // `port` must be from 1 to 65535; the host a numeric IPv4 address or "localhost".
  bool open(const std::string& host, int port, std::string* errorText) override;
  Info info() const override;
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;

  int getConfig(Config& config) { return reader().getConfig(config); }
  int setConfig(const Config& config) { return reader().setConfig(config); }

 protected:
  void closeLine() override;

 private:
  bool connect(const std::string& host, int port, std::string* errorText);

  LinuxLib::TCPClient& m_client;
};

}  // namespace CVendRemote
