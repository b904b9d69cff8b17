#pragma once
// A firmware file sent to a remote terminal by ZMODEM on its command line. Only a regular file
// inside the firmware directory goes out, and the whole transfer has a time bound, so a
// terminal that stops answering mid-transfer cannot hold the caller for longer.

#include <chrono>
#include <optional>
#include <string>

#include "NFC/Common/Driver.h"
#include "NFC/Drivers/RemoteReader/Link.h"

namespace RemoteReader {

struct FirmwareSettings {
  // Firmware files must lie inside this directory (symbolic links resolved). Unset: the
  // service's firmware directory, as configuredDirectory() reads it at each update.
  std::optional<std::string> directory;
  // How long the terminal may stay silent during the transfer, at a time.
  std::chrono::seconds readWait{30};
  // How long the whole transfer may take.
  std::chrono::seconds transferBound{1800};
  // How long the terminal may take to give its word after the transfer.
  std::chrono::milliseconds replyWait{30000};
};

class FirmwareFile {
 public:
  // "rfid" / "firmwarePath" of the service's configuration file (setConfigFile; else
  // "tessan.conf" in the working directory); "." when the file or the entry is missing or
  // unreadable.
  static std::string configuredDirectory();
  // The configuration file the program was started with, read at every update from now on.
  static void setConfigFile(const std::string& path);
  // True when `file` is a regular file inside `directory`; otherwise logs why not.
  static bool acceptable(const std::string& file, const std::string& directory, const std::string& logPrefix);
  // Sends `file` on `link`, reporting percentages through `progress` (100 once it went
  // through). True when the terminal took it.
  static bool send(Link& link, const std::string& file, const FirmwareSettings& settings,
                   const NFC::Driver::Progress& progress);
};

}  // namespace RemoteReader
