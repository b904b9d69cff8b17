/*
 * Chooses a wildcard from the reader's maker and model to list the firmware files that fit it, and
 * cuts a version out of such a file's name.
 */
#include "Korvel/Manager/FirmwareFiles.h"

#include <utility>

#include "core/String.h"
#include "core/Utils.h"

namespace RFID {

using LinuxLib::String;
using LinuxLib::Utils;

namespace {
const std::string TerminalTechnologies = "Terminal Technologies";
}

FirmwareFiles::FirmwareFiles(std::string manufacturer, std::string model)
    : m_manufacturer(std::move(manufacturer)), m_model(std::move(model)) {}

std::string FirmwareFiles::pattern() const {
  if (m_manufacturer == "FEIG") return "*.tar.gz";
  // The two cases with a model must precede the maker's general "*.mfh", which would match them
  // too.
  if (m_manufacturer == TerminalTechnologies && m_model == "IntelliReader") return "*.bin.P.signed";
  if (m_manufacturer == TerminalTechnologies && m_model == "Monet") return "MonetFW.mfh";
  if (m_manufacturer == TerminalTechnologies || m_manufacturer == "T21xx") return "*.mfh";
  return "";
}

std::vector<std::string> FirmwareFiles::list(const std::string& directory) const {
  const std::string wanted = pattern();
  // Without a pattern the directory is not even listed.
  if (wanted.empty()) return {};
  const std::list<std::string> files = Utils::listFiles(directory, wanted);
  return {files.begin(), files.end()};
}

std::string FirmwareFiles::version(const std::string& path) const {
  const std::string name = Utils::getFilenameFromFilepath(path);
  const bool intelliReader = m_model == "IntelliReader";
  const std::vector<std::string> pieces = String::tokenizeV(name, intelliReader ? ".-" : ".");
  const size_t first = intelliReader ? 2 : 1;  // counted from 0
  const size_t needed = intelliReader ? 7 : 5;
  // For a model other than IntelliReader, "fw.1.2.3.mfh" has just the five pieces needed and gives
  // "1.2.3"; "fw.1.2.mfh" has four and gives an empty version.
  if (pieces.size() < needed) return "";
  return pieces[first] + "." + pieces[first + 1] + "." + pieces[first + 2];
}

bool FirmwareFiles::isFeigSystemFirmware(const std::string& path) {
  return Utils::match(Utils::getFilenameFromFilepath(path), "cvend2-fw-*");
}

}  // namespace RFID
