#include "net/MQTTClientSettings.h"

#include "core/String.h"
#include "net/MQTTTopics.h"

using LinuxLib::Log;
using LinuxLib::String;

namespace MQTT {

ClientSettings::ClientSettings(const std::string& base, const std::string& logName) : m_config(base, logName) {
  m_current.logName = logName;
  takeFromConfig();
}

void ClientSettings::takeFromConfig() {
  m_current.base = m_config.getBase();
  m_current.logPayload = m_config.getLogPayload();
  m_current.logSubscriptions = m_config.getLogSubscriptions();
  m_current.logPublished = m_config.getLogPublished();
  m_current.logReceived = m_config.getLogReceived();
  m_current.logfmt = m_config.getLogfmt();
}

bool ClientSettings::replace(const Config& config) {
  std::lock_guard lock(m_lock);
  if (config.toJson() == m_config.toJson()) return false;
  m_config = config;
  takeFromConfig();
  return true;
}

Config ClientSettings::config() const {
  std::lock_guard lock(m_lock);
  return m_config;
}

std::string ClientSettings::base() const {
  std::lock_guard lock(m_lock);
  return m_current.base;
}

void ClientSettings::setLogName(const std::string& name) {
  std::lock_guard lock(m_lock);
  m_current.logName = name;
}

std::string ClientSettings::logName() const {
  std::lock_guard lock(m_lock);
  return m_current.logName;
}

ClientSettings::Current ClientSettings::current() const {
  std::lock_guard lock(m_lock);
  return m_current;
}

void ClientSettings::vlog(Log::Level level, const char* format, va_list args) const {
  const Current now = current();
  const std::string line = logLineFormat(now.logfmt, "Client", now.logName, format);
  Log::vprint(level, line.c_str(), args);
}

void ClientSettings::log(Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  vlog(level, format, args);
  va_end(args);
}

bool ClientSettings::logsSubscriptions() const {
  return current().logSubscriptions;
}

void ClientSettings::logSubscription(const char* format, const std::string& topic) const {
  if (logsSubscriptions()) log(Log::Debug, format, topic.c_str());
}

void ClientSettings::logPublished(Log::Level level, const Message& message) const {
  logMessage(level, message, true);
}

void ClientSettings::logReceived(Log::Level level, const Message& message) const {
  logMessage(level, message, false);
}

void ClientSettings::logMessage(Log::Level level, const Message& message, bool published) const {
  const Current now = current();
  if (!(published ? now.logPublished : now.logReceived)) return;
  // Payloads of SAM topics carry keys: never written, whatever the switches say.
  const bool withPayload = now.logPayload && !carriesSecrets(message.topic);
  const int qos = static_cast<int>(message.qos);
  const bool retained = message.retained == Retained::Yes;
  std::string line;
  if (now.logfmt) {
    line = "lib=linuxlib module=mqtt class=Client client=\"" + now.logName + "\"" +
           String::format(" method=%s topic=%s qos=%d retained=%s", published ? "publish" : "received",
                          message.topic.c_str(), qos, retained ? "true" : "false");
    if (withPayload) line += " payload=\"" + String::escape(message.payload) + "\"";
  } else {
    const std::string kind =
        published ? (retained ? "Publishing retained" : "Publishing") : (retained ? "Retained" : "New");
    line = "[" + now.logName + "::Client] " +
           String::format(published ? "%s message (qos=%d): %s" : "%s message received (qos=%d): %s",
                          kind.c_str(), qos, message.topic.c_str());
    if (withPayload) line += " : " + message.payload;
  }
  Log::print(level, line);
}

}  // namespace MQTT
