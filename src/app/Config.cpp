#include "src/app/Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Korvel/Values/SecretMask.h"
#include "core/AtomicFile.h"
#include "core/JsonSettings.h"
#include "core/VariantJson.h"

namespace IPC {

namespace {

// The file's sections, and the objects in each whose member names are data (tables): those
// the file gives whole.
struct Section {
  const char* name;
  std::vector<nlohmann::json::json_pointer> tables;
};

const std::vector<Section>& sections() {
  static const std::vector<Section> list = {
      {"mqtt", {}}, {"tcp", {}}, {"rfid", RFID::Config::tables()}, {"keys", {}}, {"samManager", {}}};
  return list;
}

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

// What a load error says after the path: the system's reason alone for a file that cannot
// be opened or read (the error's own text names the path too).
std::string causeOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

}  // namespace

nlohmann::json Config::readDocument(const std::string& path) {
  const std::string text = readText(path);
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw std::invalid_argument("it is empty");
  return LinuxLib::VariantJson::parseConfidential(text);
}

std::invalid_argument Config::unreadable(const std::string& path, const std::string& cause) {
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(path, error);
  return std::invalid_argument("Cannot read the configuration file '" +
                               (error ? path : whole.lexically_normal().string()) + "': " + cause);
}

Config::Config(const std::string& path) {
  log(LinuxLib::Log::Info, "Loading configuration from '%s'.", path.c_str());
  loadDefaults();
  try {
    loadFromFile(path);
  } catch (const std::exception& e) {
    log(LinuxLib::Log::Error, "ERROR: Could not load JSON file : %s", e.what());
    // Running on part of a file, or on the defaults in place of one that is there, would
    // serve another reader or broker than the file names.
    if (!isMissing(path)) throw unreadable(path, causeOf(e));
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

void Config::loadFromFile(const std::string& path) {
  const nlohmann::json file = readDocument(path);
  if (!file.is_object()) throw std::invalid_argument("it is not a JSON object");
  nlohmann::json document = m_document;
  for (const auto& [name, tables] : sections()) {
    if (!file.contains(name)) continue;
    const nlohmann::json& section = file.at(name);
    if (!section.is_object()) throw std::invalid_argument("its \"" + std::string(name) + "\" is not a JSON object");
    LinuxLib::mergeSettings(document[name], section, tables);
  }
  m_document = std::move(document);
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
  rfid.check();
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
