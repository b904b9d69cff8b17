#include "core/SettingStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>

#include "core/AtomicFile.h"
#include "core/String.h"
#include "core/Utils.h"
#include "core/VariantJson.h"

namespace LinuxLib {

using json = nlohmann::json;

namespace {

const char* const logPrefix = "[Settings] ";
const char* const mask = "********";
// Settings may hold passwords: files the store creates are for their owner only.
constexpr mode_t fileMode = 0600;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// SQLite creates a missing database with the process's default mode; create it first.
// True when this call created it.
bool createPrivately(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool SettingStore::isSecret(const std::string& key) {
  const std::string lower = String::toLower(key);
  return endsWith(lower, "pass") || endsWith(lower, "password");
}

std::string SettingStore::toString() const {
  VariantMap shown = m_entries;
  for (const auto& [key, value] : m_entries)
    if (isSecret(key) && !value.isNull()) shown[key] = Variant(mask);
  return shown.toString("SETTING", "VALUE");
}

void SettingStore::print() const {
  std::istringstream table(toString());
  for (std::string line; std::getline(table, line);) log(Log::Info, line);
}

void SettingStore::fromMap(const VariantMap& map) {
  for (const auto& [key, value] : map) m_entries[key] = value;
}

// Unlike the variant map's form, the first part is always a member name, and a numeric
// part appends the value to an array, its number and any later parts unused: the keys
// l/0, l/1, l/10, l/2 give an array in that (text) order.
json SettingStore::toJson() const {
  json root;
  for (const auto& [key, value] : m_entries) {
    const std::list<std::string> parts = String::tokenize(key, "/");
    if (parts.empty()) continue;
    VariantJson::checkDepth(parts.size(), key);
    json* level = &root;
    for (auto part = parts.begin(); part != parts.end(); ++part) {
      json& member = (*level)[*part];
      const auto next = std::next(part);
      if (next == parts.end()) {
        member = VariantJson::toJson(value);
      } else if (String::isNumeric(*next)) {
        member.push_back(VariantJson::toJson(value));
      } else {
        level = &member;
        continue;
      }
      break;
    }
  }
  return root;
}

void SettingStore::fromJson(const json& value) {
  VariantMap added;
  VariantJson::flatten(value, added, VariantJson::Arrays::WithoutSize);
  fromMap(added);
}

SettingStore::FileType SettingStore::resolve(const std::string& path, FileType type) {
  if (type != FileType::FromExtension) return type;
  const std::string extension = Utils::getFileExtension(path);
  if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
    return FileType::SQLite;
  if (extension.find("json") != std::string::npos) return FileType::JSON;
  return FileType::FromExtension;
}

bool SettingStore::save(const std::string& path, FileType type) const {
  switch (resolve(path, type)) {
    case FileType::SQLite:
      return saveSQLite(path);
    case FileType::JSON:
      return saveJSON(path);
    default:
      return false;
  }
}

bool SettingStore::load(const std::string& path, FileType type) {
  switch (resolve(path, type)) {
    case FileType::SQLite:
      return loadSQLite(path);
    case FileType::JSON:
      return loadJSON(path);
    default:
      return false;
  }
}

bool SettingStore::saveSQLite(const std::string& path) const {
  bool created = false;
  try {
    created = createPrivately(path);
    ::SQLite::Database db(path, ::SQLite::OPEN_READWRITE | ::SQLite::OPEN_CREATE, 2000);
    ::SQLite::Transaction transaction(db);
    db.exec("DROP TABLE IF EXISTS settings");
    db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
    ::SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
    for (const auto& [key, value] : m_entries) {
      insert.bind(1, key);
      insert.bind(2, value.toString());
      insert.bind(3, static_cast<int>(value.type()));
      insert.exec();
      insert.reset();
    }
    transaction.commit();
    return true;
  } catch (const std::exception& e) {
    log(Log::Error, "saveSQLite(): %s", e.what());
    // A first save that fails leaves no empty database behind.
    if (created) ::unlink(path.c_str());
    return false;
  }
}

bool SettingStore::loadSQLite(const std::string& path) {
  try {
    ::SQLite::Database db(path, ::SQLite::OPEN_READONLY);
    ::SQLite::Statement select(db, "SELECT * FROM settings");
    while (select.executeStep()) {
      const int type = select.getColumn(2).getInt();
      if (type < Variant::Null || type > Variant::Map)
        throw std::runtime_error("unknown type " + std::to_string(type) + " of setting '" +
                                 select.getColumn(0).getString() + "'");
      m_entries[select.getColumn(0).getString()] =
          Variant(select.getColumn(1).getString(), static_cast<Variant::Type>(type));
    }
    return true;
  } catch (const std::exception& e) {
    log(Log::Error, "loadSQLite(): %s", e.what());
    return false;
  }
}

// The text goes to a private scratch file beside the target, which replaces the target
// only once it is whole on disk: a failed or interrupted save leaves the old settings, and
// the next save removes the scratch file an interrupted one left.
bool SettingStore::saveJSON(const std::string& path) const {
  std::string text;
  try {
    text = toJson().dump(4);
  } catch (const std::exception& e) {
    // Keys that mix a value with a sub-path, or text that is not UTF-8, have no JSON form.
    log(Log::Error, "saveJSON(): settings cannot be written as JSON to '%s': %s", path.c_str(), e.what());
    return false;
  }
  const AtomicFile::Outcome outcome = AtomicFile::write(path, text);
  for (const std::string& stale : outcome.removedScratchFiles)
    log(Log::Warning, "saveJSON(): removed '%s', left by an interrupted save", stale.c_str());
  if (!outcome.written) log(Log::Error, "saveJSON(): %s", outcome.error.c_str());
  return outcome.written;
}

bool SettingStore::loadJSON(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  fromJson(VariantJson::parse(text.str()));
  return true;
}

void SettingStore::log(Log::Level level, const std::string& text) const {
  Log::print(level, logPrefix + text);
}

void SettingStore::log(Log::Level level, const char* format, ...) const {
  const std::string prefixed = logPrefix + std::string(format);
  va_list args;
  va_start(args, format);
  Log::vprint(level, prefixed.c_str(), args);
  va_end(args);
}

}  // namespace LinuxLib
