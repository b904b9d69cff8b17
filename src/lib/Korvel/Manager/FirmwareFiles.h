#pragma once
// Which firmware files in a directory suit the connected reader, by its maker and model, and
// what their names say: the version they carry and whether one is a system update.

#include <string>
#include <vector>

namespace RFID {

class FirmwareFiles {
 public:
  FirmwareFiles(std::string manufacturer, std::string model);

  // The paths of the files for this reader, in the order the directory gives them; none for
  // a reader whose firmware is not updated here.
  std::vector<std::string> list(const std::string& directory) const;
  // The version carried in the file's name (never the directories before it): pieces 2 to 4
  // of the name cut at "."; for an IntelliReader pieces 3 to 5 of the name cut at "." and "-".
  // Empty when the name has too few pieces.
  std::string version(const std::string& path) const;
  // Whether a file's version is compared with the reader's before it is installed.
  bool checksVersion() const { return !isMonet() && !isFeig(); }
  bool isMonet() const { return m_model == "Monet"; }
  bool isFeig() const { return m_manufacturer == "FEIG"; }
  // A FEIG system update: the file name matches "cvend2-fw-*".
  static bool isFeigSystemFirmware(const std::string& path);

 private:
  // The name pattern of this reader's files; empty when it has none.
  std::string pattern() const;

  std::string m_manufacturer;
  std::string m_model;
};

}  // namespace RFID
