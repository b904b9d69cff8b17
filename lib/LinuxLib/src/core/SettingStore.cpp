#include "core/SettingStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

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

// The hidden files a JSON save writes before one replaces the target: "." + the target's
// name + "." + mkostemp's six letters or digits. A save holds an exclusive flock on its own
// while it writes, so one that nobody holds was left by a save that was killed.
class ScratchFiles {
 public:
  explicit ScratchFiles(const std::filesystem::path& target)
      : m_dir(target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")),
        m_prefix("." + target.filename().string() + ".") {}

  // A new scratch file (mode 0600, locked); the descriptor, or -1 with errno set.
  int create(std::string& path) const {
    path = (m_dir / (m_prefix + "XXXXXX")).string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
  }

  // Removes the scratch files of this target that no save holds; their paths.
  std::vector<std::string> removeStale() const {
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(m_dir, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::filesystem::path& path = entry->path();
      if (isScratchName(path.filename().string()) && removeUnlessHeld(path)) removed.push_back(path.string());
    }
    return removed;
  }

 private:
  static constexpr std::size_t uniqueLength = 6;

  bool isScratchName(const std::string& name) const {
    return name.size() == m_prefix.size() + uniqueLength && name.compare(0, m_prefix.size(), m_prefix) == 0 &&
           std::all_of(name.begin() + m_prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  }

  static bool removeUnlessHeld(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool stale =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool removed = stale && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
  }

  std::filesystem::path m_dir;
  std::string m_prefix;
};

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
  const ScratchFiles scratch{std::filesystem::path(path)};
  for (const std::string& stale : scratch.removeStale())
    log(Log::Warning, "saveJSON(): removed '%s', left by an interrupted save", stale.c_str());
  std::string temporary;
  const int fd = scratch.create(temporary);
  if (fd < 0) {
    log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), std::strerror(errno));
    return false;
  }
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), std::strerror(errno));
      ok = false;
    } else if (n == 0) {
      log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
          static_cast<int>(written), static_cast<int>(text.size()));
      ok = false;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (ok && ::fsync(fd) != 0) {
    log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(), std::strerror(errno));
    ok = false;
  }
  // Renamed and removed while still open, so its lock keeps other saves from taking it.
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    log(Log::Error, "saveJSON(): could not replace file '%s': %s", path.c_str(), std::strerror(errno));
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  ::close(fd);
  return ok;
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
