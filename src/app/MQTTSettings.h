#pragma once
// The MQTT service's own copy of the "mqtt" settings, read on several threads (the service's,
// the card manager's, the MQTT library's) and replaced by "config/set": one lock, and every
// reader gets a copy.

#include <mutex>

#include "src/app/MQTTConfig.h"

namespace IPC::MQTT {

class SharedSettings {
 public:
  explicit SharedSettings(Config config) : m_config(std::move(config)) {}

  Config get() const {
    std::lock_guard lock(m_lock);
    return m_config;
  }
  std::string base() const {
    std::lock_guard lock(m_lock);
    return m_config.base();
  }
  void set(Config config) {
    std::lock_guard lock(m_lock);
    m_config = std::move(config);
  }

 private:
  mutable std::mutex m_lock;
  Config m_config;
};

}  // namespace IPC::MQTT
