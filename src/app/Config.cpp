#include "src/app/Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Korvel/Values/SecretMask.h"
#include "core/AtomicFile.h"
#include "core/VariantJson.h"

namespace IPC {

namespace {

// The sections the file must have, and those an older file may lack.
constexpr const char* RequiredSections[] = {"mqtt", "tcp", "rfid"};
constexpr const char* OptionalSections[] = {"keys", "samManager"};

std::system_error fileError(int error, const char* what, const std::string& path) {
  return std::system_error(error, std::generic_category(), std::string(what) + " '" + path + "'");
}

// The file's text. A file that cannot be opened or read is reported with the system's reason
// and its path ("cannot open 'tessan.conf': Permission denied"), not as an empty document.
std::string readText(const std::string& path) {
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw fileError(errno, "cannot open", path);
  std::string text(Config::MaxFileBytes + 1, '\0');
  std::size_t size = 0;
  ssize_t count = 0;
  while (size < text.size() && (count = ::read(file, text.data() + size, text.size() - size)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    size += static_cast<std::size_t>(count);
  }
  const int error = errno;
  ::close(file);
  if (count < 0) throw fileError(error, "cannot read", path);
  if (size > Config::MaxFileBytes)
    throw std::length_error("larger than " + std::to_string(Config::MaxFileBytes) + " bytes");
  text.resize(size);
  return text;
}

// Only a file that is not there is written with the defaults: one that exists, or whose
// directory cannot be searched, is left alone.
bool isMissing(const std::string& path) {
  std::error_code error;
  return !std::filesystem::exists(path, error) && !error;
}

// What escaped RFID::Config's check, in the form every other setting is refused with.
std::invalid_argument invalidRfidSetting(const RFID::Config::BadSetting& bad) {
  return std::invalid_argument("Invalid setting rfid." + bad.member() + ": " + bad.reason());
}

}  // namespace

nlohmann::json Config::readDocument(const std::string& path) {
  return LinuxLib::VariantJson::parseConfidential(readText(path));
}

Config::Config(const std::string& path) {
  log(LinuxLib::Log::Info, "Loading configuration from '%s'.", path.c_str());
  loadDefaults();
  if (!loadFromFile(path) && isMissing(path)) {
    log(LinuxLib::Log::Info, "Creating configuration file with default values.");
    saveToFile(path);
  }
  buildSections();
  print();
  check();
}

void Config::loadDefaults() {
  m_document = nlohmann::json::object();
  m_document["mqtt"] = MQTT::Config().toJson();
  m_document["tcp"] = TCP::Config().toJson();
  m_document["rfid"] = RFID::Config().toJson();
  m_document["rfid"].update(ProcessWideSettings::defaults());
  m_document["keys"] = KeySettings().toJson();
  m_document["samManager"] = SAMManagerSettings().toJson();
}

bool Config::loadFromFile(const std::string& path) {
  try {
    const nlohmann::json file = readDocument(path);
    const auto merge = [&](const char* name) {
      const nlohmann::json& section = file.at(name);
      if (!section.is_object())
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(section.type_name()),
                                                 &section);
      for (const auto& [member, value] : section.items()) m_document[name][member] = value;
    };
    for (const char* name : RequiredSections) merge(name);
    for (const char* name : OptionalSections)
      if (file.is_object() && file.contains(name)) merge(name);
    return true;
  } catch (const std::exception& e) {
    log(LinuxLib::Log::Error, "ERROR: Could not load JSON file : %s", e.what());
    return false;
  }
}

bool Config::saveToFile(const std::string& path) const {
  std::string text;
  try {
    text = m_document.dump(4) + "\n";
  } catch (const std::exception& e) {
    log(LinuxLib::Log::Error, "ERROR: Could not save JSON file : %s", e.what());
    return false;
  }
  // Scratch file created 0600 and renamed: the file holds passwords from its first byte.
  const auto outcome = LinuxLib::AtomicFile::write(path, text);
  if (!outcome.written) log(LinuxLib::Log::Error, "ERROR: Could not save JSON file : %s", outcome.error.c_str());
  return outcome.written;
}

void Config::buildSections() {
  mqtt = MQTT::Config(m_document["mqtt"]);
  tcp = TCP::Config(m_document["tcp"]);
  rfid = RFID::Config(m_document["rfid"]);
  processWide = ProcessWideSettings(m_document["rfid"]);
  keys = KeySettings(m_document["keys"]);
  samManager = SAMManagerSettings(m_document["samManager"]);
}

void Config::check() const {
  mqtt.check();
  tcp.check();
  try {
    rfid.check();
  } catch (const RFID::Config::BadSetting& bad) {
    throw invalidRfidSetting(bad);
  }
  processWide.check();
  keys.check();
  samManager.check();
}

void Config::getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                              const nlohmann::json& json) {
  if (json.is_object()) {
    for (const auto& [member, value] : json.items())
      getKeyValueTable(table, prefix.empty() ? member : prefix + "." + member, value);
  } else if (json.is_array()) {
    for (size_t i = 0; i < json.size(); ++i) getKeyValueTable(table, prefix + "[" + std::to_string(i) + "]", json[i]);
  } else {
    table[prefix] = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void Config::print() const {
  std::map<std::string, std::string> table;
  getKeyValueTable(table, "", RFID::maskedSecrets(m_document));
  size_t nameWidth = 10, valueWidth = 10;
  for (const auto& [name, value] : table) {
    nameWidth = std::max(nameWidth, name.size());
    valueWidth = std::max(valueWidth, value.size());
  }
  const std::string border = "+" + std::string(nameWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+";
  const int nw = int(nameWidth), vw = int(valueWidth);
  log(LinuxLib::Log::Info, "%s", border.c_str());
  log(LinuxLib::Log::Info, "| %-*s | %-*s |", nw, "SETTING", vw, "VALUE");
  log(LinuxLib::Log::Info, "%s", border.c_str());
  for (const auto& [name, value] : table)
    log(LinuxLib::Log::Info, "| %-*s : %-*s |", nw, name.c_str(), vw, value.c_str());
  log(LinuxLib::Log::Info, "%s", border.c_str());
}

void Config::log(LinuxLib::Log::Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LinuxLib::Log::vprint(level, ("[Config] " + std::string(format)).c_str(), args);
  va_end(args);
}

}  // namespace IPC
