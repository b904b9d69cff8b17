#include "src/app/TCPConfig.h"

#include <stdexcept>

#include "core/JsonNumber.h"

namespace IPC::TCP {

Config::Config() : JsonSection("tcp", defaults()) {}

Config::Config(const nlohmann::json& section) : JsonSection("tcp", defaults(), section) {}

nlohmann::json Config::defaults() { return {{"enabled", false}, {"listen_port", 1415}, {"localonly", true}}; }

void Config::check() const {
  checkMember<bool>("enabled");
  checkMember<bool>("localonly");
  checkMember<nlohmann::json>("listen_port", [](const nlohmann::json& port) {
    if (!port.is_number())
      throw std::invalid_argument("type must be a number, but is " + std::string(port.type_name()));
    const auto value = LinuxLib::integerOf<long long>(port, "listen_port");
    if (value < 1 || value > 65535) throw std::invalid_argument("out of range 1..65535");
  });
}

}  // namespace IPC::TCP
