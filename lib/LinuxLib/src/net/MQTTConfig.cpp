#include "net/MQTTConfig.h"

#include <cstdarg>
#include <stdexcept>

#include "core/LogText.h"
#include "core/String.h"

using LinuxLib::Log;
using LinuxLib::Variant;

namespace MQTT {

std::string logLineFormat(bool logfmt, const std::string& className, const std::string& name,
                          const char* format) {
  std::string safeName;
  for (char c : name) safeName += c == '%' ? std::string("%%") : std::string(1, c);
  if (logfmt)
    return "lib=linuxlib module=mqtt class=" + className + " client=\"" + safeName + "\" message=\"" +
           format + "\"";
  return "[" + safeName + "::" + className + "] " + format;
}

Config::Config(const std::string& base, const std::string& name) : m_base(base), m_name(name) {
  loadDefaults();
}

unsigned int Config::getKeepAlive() const {
  const Variant value = get("keepAliveSec");
  const std::string text = value.toString();
  if (!value.isNumber() && LinuxLib::String::readNumber(text).kind == LinuxLib::String::Number::None)
    return 0;
  if (const auto seconds = value.toWhole<unsigned int>()) return *seconds;
  throw std::invalid_argument("keepAliveSec: not a whole number of seconds: " +
                              LinuxLib::LogText::excerpt(text));
}

void Config::loadDefaults() {
  // In the bracketed form like every other line: key=value lines only when asked for.
  setLogfmt(false);
  log(Log::Info, "Loading default configuration.");
  setUrl("127.0.0.1:1883");
  setUsername("");
  setPassword("");
  setClientId("");
  setBase(m_base);
  set("keepAliveSec", Variant(20));
  setCaFile("");
  setLogPayload(false);
  setLogSubscriptions(false);
  setLogPublished(false);
  setLogReceived(false);
  setLogfmt(false);
}

void Config::log(Log::Level level, const char* format, ...) const {
  const std::string line = logLineFormat(getLogfmt(), "Config", m_name, format);
  va_list args;
  va_start(args, format);
  Log::vprint(level, line.c_str(), args);
  va_end(args);
}

}  // namespace MQTT
