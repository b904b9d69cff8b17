#include "NFC/Drivers/Monet/Settings.h"

#include <mutex>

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

}  // namespace Monet
