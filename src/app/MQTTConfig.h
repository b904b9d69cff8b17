#pragma once
// The "mqtt" section: whether the MQTT service runs, the broker and its login, and the base
// topic every topic of the service lies under.

#include <string>

#include "src/app/JsonSection.h"

namespace IPC::MQTT {

class Config : public JsonSection {
 public:
  Config();
  explicit Config(const nlohmann::json& section);

  static nlohmann::json defaults();

  bool enabled() const { return get<bool>("enabled"); }
  std::string url() const { return get<std::string>("url"); }
  std::string username() const { return get<std::string>("username"); }
  std::string password() const { return get<std::string>("password"); }
  std::string base() const { return get<std::string>("base"); }

  void check() const override;
};

}  // namespace IPC::MQTT
