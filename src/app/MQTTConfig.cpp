#include "src/app/MQTTConfig.h"

namespace IPC::MQTT {

Config::Config() : JsonSection("mqtt", defaults()) {}

Config::Config(const nlohmann::json& section) : JsonSection("mqtt", defaults(), section) {}

nlohmann::json Config::defaults() {
  return {{"enabled", true},
          {"url", "tcp://localhost:1883"},
          {"username", ""},
          {"password", ""},
          {"base", "orvo/rfid"}};
}

void Config::check() const {
  checkMember<bool>("enabled");
  for (const char* text : {"url", "username", "password", "base"}) checkMember<std::string>(text);
}

}  // namespace IPC::MQTT
