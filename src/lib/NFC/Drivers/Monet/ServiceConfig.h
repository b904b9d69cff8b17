#pragma once
// The two entries of the service's configuration file the terminal needs: the firmware
// directory (where the firmware marker goes) and the DESFire application identifiers the
// terminal must leave to the host. A file that cannot be read counts as one without them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Monet {

class ServiceConfig {
 public:
  explicit ServiceConfig(const std::string& path);

  // "rfid"/"firmwarePath"; empty when missing.
  const std::string& firmwarePath() const { return m_firmwarePath; }
  // The keys of "rfid"/"cardTypes"/"desfire" read as hex; keys that are no AID (not hex, or
  // longer than an AID can be) are logged and skipped.
  const std::vector<std::vector<uint8_t>>& desfireAids() const { return m_aids; }

 private:
  std::string m_firmwarePath;
  std::vector<std::vector<uint8_t>> m_aids;
};

// The firmware marker's path: the directory and the marker's name, joined with a separator.
std::string firmwareMarkerPath(const std::string& directory);

}  // namespace Monet
