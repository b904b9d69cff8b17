#pragma once
// The settings of one request/response client: broker address, credentials, client
// identifier, base topic, keep-alive, the CA file for "ssl://" brokers and the log
// switches. Two configurations are equal when their JSON forms are.

#include <string>

#include "core/Log.h"
#include "core/SettingStore.h"

namespace MQTT {

class Config : public LinuxLib::SettingStore {
 public:
  // An empty store filled with the defaults; base is the default of "base", name shows
  // in the log lines.
  Config(const std::string& base, const std::string& name);
  ~Config() override = default;

  void loadDefaults();
  // Raises std::invalid_argument naming a setting the client cannot use as it is.
  void check() const { getKeepAlive(); }

  std::string getUrl() const { return get("url").toString(); }
  void setUrl(const std::string& url) { set("url", url); }
  std::string getUsername() const { return get("username").toString(); }
  void setUsername(const std::string& username) { set("username", username); }
  std::string getPassword() const { return get("password").toString(); }
  void setPassword(const std::string& password) { set("password", password); }
  // Empty: the client uses its process id.
  std::string getClientId() const { return get("clientId").toString(); }
  void setClientId(const std::string& clientId) { set("clientId", clientId); }
  std::string getBase() const { return get("base").toString(); }
  void setBase(const std::string& base) { set("base", base); }
  // Seconds as a whole number in any form (30, 30.0); null and text that is no number read as
  // 0. A number that is no whole count of seconds (30.5, -1) raises std::invalid_argument
  // naming the setting: it is never cut nor taken for another.
  unsigned int getKeepAlive() const;
  void setKeepAlive(unsigned int seconds) { set("keepAliveSec", LinuxLib::Variant(seconds)); }
  // CA certificates that vouch for an "ssl://" broker; empty: the system's store.
  std::string getCaFile() const { return get("caFile").toString(); }
  void setCaFile(const std::string& path) { set("caFile", path); }

  bool getLogPayload() const { return get("log/payload").toBool(); }
  void setLogPayload(bool on) { set("log/payload", on); }
  bool getLogSubscriptions() const { return get("log/subscriptions").toBool(); }
  void setLogSubscriptions(bool on) { set("log/subscriptions", on); }
  bool getLogPublished() const { return get("log/published").toBool(); }
  void setLogPublished(bool on) { set("log/published", on); }
  bool getLogReceived() const { return get("log/received").toBool(); }
  void setLogReceived(bool on) { set("log/received", on); }
  bool getLogfmt() const { return get("log/logfmt").toBool(); }
  void setLogfmt(bool on) { set("log/logfmt", on); }

  // Not a setting: the connection wrapper's own log lines.
  bool getLogLowLevel() const { return m_logLowLevel; }
  void setLogLowLevel(bool on) { m_logLowLevel = on; }

  using SettingStore::log;
  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 private:
  std::string m_base;
  std::string m_name;
  bool m_logLowLevel = false;
};

// The line format of the MQTT classes' log lines: "key=value" records or a bracketed
// prefix, with % in the name made harmless.
std::string logLineFormat(bool logfmt, const std::string& className, const std::string& name,
                          const char* format);

}  // namespace MQTT
