#include "NFC/Drivers/Monet/Settings.h"

#include <mutex>
#include <stdexcept>

#include "core/String.h"

namespace Monet {

namespace {

std::mutex g_lock;

Settings& stored() {
  static Settings settings;
  return settings;
}

}  // namespace

Settings Settings::defaults() {
  std::lock_guard lock(g_lock);
  return stored();
}

void Settings::setDefaults(const Settings& settings) {
  std::lock_guard lock(g_lock);
  stored() = settings;
}

namespace {

std::vector<uint8_t> shortHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  try {
    bytes = LinuxLib::String::fromHex(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("not hex text");
  }
  if (bytes.empty()) throw std::invalid_argument("empty");
  if (bytes.size() > Settings::kLongestAid)
    throw std::invalid_argument("longer than " + std::to_string(Settings::kLongestAid) + " bytes");
  return bytes;
}

}  // namespace

std::vector<uint8_t> Settings::aidFromText(const std::string& hex) {
  return shortHex(hex);
}

std::vector<uint8_t> Settings::aidListPrefixFromText(const std::string& hex) {
  return shortHex(hex);
}

}  // namespace Monet
