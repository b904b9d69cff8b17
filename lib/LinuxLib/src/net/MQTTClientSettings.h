#pragma once
// The settings of a request/response client as they are now, and the log lines they
// shape. Every part of the client reads them here, under one lock, without copying the
// whole settings store for each message.

#include <cstdarg>
#include <mutex>
#include <string>

#include "core/Log.h"
#include "net/MQTTConfig.h"
#include "net/MQTTMessage.h"

namespace MQTT {

class ClientSettings {
 public:
  ClientSettings(const std::string& base, const std::string& logName);

  // Takes the settings when their JSON form differs from the current one; false when equal.
  bool replace(const Config& config);
  Config config() const;
  std::string base() const;
  void setLogName(const std::string& name);
  std::string logName() const;

  void vlog(LinuxLib::Log::Level level, const char* format, va_list args) const;
  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // A line about a subscription, written only when "log/subscriptions" is on.
  void logSubscription(const char* format, const std::string& topic) const;
  bool logsSubscriptions() const;
  void logPublished(LinuxLib::Log::Level level, const Message& message) const;
  void logReceived(LinuxLib::Log::Level level, const Message& message) const;

 private:
  struct Current {
    std::string base;
    std::string logName;
    bool logPayload = false;
    bool logSubscriptions = false;
    bool logPublished = false;
    bool logReceived = false;
    bool logfmt = false;
  };
  Current current() const;
  void takeFromConfig();
  void logMessage(LinuxLib::Log::Level level, const Message& message, bool published) const;

  mutable std::mutex m_lock;  // guards both below
  Config m_config;
  Current m_current;
};

}  // namespace MQTT
