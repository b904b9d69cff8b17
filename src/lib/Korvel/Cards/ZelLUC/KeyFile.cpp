#include "Korvel/Cards/ZelLUC/KeyFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/Base64.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace ZelLUC {

using LinuxLib::Log;

namespace {

struct Setting {
  std::mutex mutex;
  std::vector<std::string> directories = KeyFile::defaultDirectories();
};

Setting& setting() {
  static Setting instance;
  return instance;
}

std::optional<std::string> expanded(const std::string& directory) {
  if (directory.empty() || directory[0] != '~') return directory;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home) + directory.substr(1);
}

// Whether the file system object may be trusted with the key: owned by root or by us, and
// writable by no one else.
bool trusted(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    Log::warning("Key path %s is owned by neither root nor this service's user: ignored", path.c_str());
    return false;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    Log::warning("Key path %s is writable by group or others: ignored", path.c_str());
    return false;
  }
  return true;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<uint8_t> readTrusted(const std::string& path) {
  if (!trusted(parentOf(path)) || !trusted(path)) return {};
  Log::info("Using key file %s", path.c_str());
  std::string text;
  // Line breaks (as base64 tools wrap their output) and blanks are not part of the key.
  for (const unsigned char c : LinuxLib::Utils::readFile(path))
    if (!std::isspace(c)) text.push_back(static_cast<char>(c));
  try {
    return LinuxLib::Base64::decodeV(text);
  } catch (const std::exception& e) {
    Log::warning("Key file %s is not Base64 text: ignored", path.c_str());
    return {};
  }
}

}  // namespace

std::vector<std::string> KeyFile::defaultDirectories() {
  return {"/opt/orvo/keys", "/usr/share/orvo/keys", "/var/lib/orvo/keys", "/etc/orvo/keys", "~/.config/orvo/keys"};
}

void KeyFile::setDirectories(const std::vector<std::string>& directories) {
  std::lock_guard<std::mutex> lock(setting().mutex);
  setting().directories = directories;
}

std::vector<std::string> KeyFile::directories() {
  std::lock_guard<std::mutex> lock(setting().mutex);
  return setting().directories;
}

std::vector<uint8_t> KeyFile::read(const std::string& name) {
  if (name.find('/') != std::string::npos) return LinuxLib::Utils::fileExists(name) ? readTrusted(name) : std::vector<uint8_t>{};
  for (const std::string& entry : directories()) {
    const std::optional<std::string> directory = expanded(entry);
    if (!directory) continue;
    const std::string path = LinuxLib::Utils::combinePath(*directory, name);
    if (!LinuxLib::Utils::fileExists(path)) continue;
    const std::vector<uint8_t> key = readTrusted(path);
    if (!key.empty()) return key;
  }
  return {};
}

}  // namespace ZelLUC
