#pragma once
// The configuration file: one JSON document with the sections "mqtt", "tcp", "rfid", "keys"
// and "samManager". Loaded once at start-up: every setting the file leaves out takes its
// default (a section, or a member of a section or of an object in it), a missing file is
// created with the defaults (owner-only, as it holds passwords), and the settings are printed
// to the log as a table with secrets masked. A file is used whole or not at all: one that is
// there but cannot be read, is not JSON or holds a section that is not an object ends
// start-up naming the cause, and is never written.

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Korvel/Values/Config.h"
#include "core/Log.h"
#include "src/app/KeySettings.h"
#include "src/app/MQTTConfig.h"
#include "src/app/ProcessWideSettings.h"
#include "src/app/SAMManagerSettings.h"
#include "src/app/TCPConfig.h"

namespace IPC {

class Config {
 public:
  // Loads the file, then checks every setting: a setting of a wrong type or out of range
  // raises LinuxLib::BadSetting ("Invalid setting <section>.<name>: <reason>"), a file that
  // cannot be used whole std::invalid_argument (unreadable()), so start-up ends before any
  // service runs.
  explicit Config(const std::string& path);

  // The largest configuration file read: far beyond any real one.
  static constexpr std::size_t MaxFileBytes = 1024 * 1024;
  // The file's JSON document. A file that cannot be opened or read raises std::system_error
  // naming the path and the system's reason; an empty ("it is empty"), larger or deeper
  // (VariantJson::maxDepth) file raises an error, as does text that is not strict JSON. A
  // syntax error names its place only, never quoting the text (std::invalid_argument): the
  // file holds keys and passwords, and the error reaches the log and the terminal.
  static nlohmann::json readDocument(const std::string& path);
  // "Cannot read the configuration file '<whole path>': <cause>": whole, as a relative path
  // is taken from the program's folder, not from where it was typed.
  static std::invalid_argument unreadable(const std::string& path, const std::string& cause);

  void loadDefaults();
  // Merges the file over the document, all of it or, when it raises (the file cannot be read,
  // is not JSON, or is or holds a section that is not an object), nothing.
  void loadFromFile(const std::string& path);
  bool saveToFile(const std::string& path) const;
  void print() const;
  // One row per leaf: "a.b.c" or "a.list[0]" to its compact JSON text; empty objects and
  // arrays give no row.
  static void getKeyValueTable(std::map<std::string, std::string>& table, const std::string& prefix,
                               const nlohmann::json& json);

  const nlohmann::json& document() const { return m_document; }

  MQTT::Config mqtt;
  TCP::Config tcp;
  RFID::Config rfid;
  // More of the "rfid" section: what layouts and drivers take process-wide.
  ProcessWideSettings processWide;
  KeySettings keys;
  SAMManagerSettings samManager;

  static void log(LinuxLib::Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void buildSections();
  void check() const;

  nlohmann::json m_document;
};

}  // namespace IPC
