#pragma once
// NFC::Driver of the Yarus T2151 remote terminal on a serial line. When the terminal does not
// answer at the speed asked for, the driver searches for its speed and then asks it to switch.
// Firmware goes out by ZMODEM on the same line, with no command before it.

#include <string>
#include <vector>

#include "NFC/Drivers/RemoteReader/Driver.h"

namespace LinuxLib {
class SerialPort;
}

namespace YarusRemote {

// The terminal's line settings, as commands 3 and 4 read and set them.
using Config = RemoteReader::LineConfig;

class Driver : public RemoteReader::Driver {
 public:
  // Speeds the search tries, in order.
  static const std::vector<int>& baudRates();
  static const RemoteReader::Family& family();
  static RemoteReader::FirmwareSettings defaultFirmwareSettings();

  Driver();
  ~Driver() override;

  bool open(const std::string& device, int baudRate, std::string* errorText) override;
  Info info() const override;
  bool updateFirmware(const std::string& file, bool& rebootRequired, const Progress& progress) override;

  int getConfig(Config& config) { return reader().getConfig(config); }
  int setConfig(const Config& config) { return reader().setConfig(config); }

 protected:
  void closeLine() override;

 private:
  // Finds a speed the terminal answers at; the port stays at it.
  bool autobaud();
  // Asks the terminal to run at `baudRate` and follows it when it agrees.
  bool setBaud(int baudRate);

  LinuxLib::SerialPort& m_port;
};

}  // namespace YarusRemote
