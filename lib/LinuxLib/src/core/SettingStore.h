#pragma once
// Keyed settings with the variant map's path keys, saved to and loaded from an SQLite
// table or a JSON file. Values of keys ending in "pass" or "password" never reach a log
// in clear, and the files the store creates are readable by their owner only.

#include <cstdarg>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Variant.h"
#include "core/VariantMap.h"

namespace LinuxLib {

class SettingStore {
 public:
  // FromExtension: an extension containing "sqlite" or "db" means SQLite, else one
  // containing "json" means JSON.
  enum class FileType { FromExtension = 0, SQLite = 1, JSON = 2 };

  SettingStore() = default;
  virtual ~SettingStore() = default;

  // As the variant map's namesakes.
  void set(const std::string& key, const Variant& value) { m_entries.set(key, value); }
  Variant get(const std::string& key) const { return m_entries.get(key); }
  bool exists(const std::string& key) const { return m_entries.exists(key); }
  std::vector<std::string> keys() const { return m_entries.keys(); }
  Variant& operator[](const std::string& key) { return m_entries[key]; }
  void merge(const VariantMap& map) { m_entries.merge(map); }
  // The settings as a table with secrets masked, and that table logged at Info.
  std::string toString() const;
  void print() const;

  VariantMap toMap() const { return m_entries; }
  // Copies each entry of the map in; other settings stay.
  void fromMap(const VariantMap& map);
  // The settings become exactly the given entries.
  void load(VariantMap::Entries&& entries) { m_entries = VariantMap(std::move(entries)); }

  // Nested JSON in which a numeric key part appends to an array (see the source).
  nlohmann::json toJson() const;
  // Adds the flattened JSON (arrays without counts); settings it does not name stay. A
  // refused document (see VariantJson::flatten) changes nothing.
  void fromJson(const nlohmann::json& json);

  bool save(const std::string& path, FileType type = FileType::FromExtension) const;
  bool load(const std::string& path, FileType type = FileType::FromExtension);
  // Replaces the table "settings" in one transaction: a failed save keeps the old rows.
  bool saveSQLite(const std::string& path) const;
  bool loadSQLite(const std::string& path);
  // False, with an Error log line, also when the settings have no JSON form (see toJson).
  bool saveJSON(const std::string& path) const;
  // A malformed file raises the JSON parser's error to the caller.
  bool loadJSON(const std::string& path);

  void log(Log::Level level, const std::string& text) const;
  void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // Whether the value of the key is a secret (its last part ends in "pass" or "password").
  static bool isSecret(const std::string& key);

 private:
  static FileType resolve(const std::string& path, FileType type);

  VariantMap m_entries;
};

}  // namespace LinuxLib
