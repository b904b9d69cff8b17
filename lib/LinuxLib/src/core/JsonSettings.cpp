#include "core/JsonSettings.h"

#include <algorithm>

namespace LinuxLib {

namespace {

using Pointer = nlohmann::json::json_pointer;

void mergeAt(nlohmann::json& settings, const nlohmann::json& given, const Pointer& at,
             const std::vector<Pointer>& tables) {
  for (const auto& [name, value] : given.items()) {
    const Pointer member = at / name;
    const auto current = settings.find(name);
    const bool group = current != settings.end() && current->is_object() && value.is_object() &&
                       std::find(tables.begin(), tables.end(), member) == tables.end();
    if (group)
      mergeAt(*current, value, member, tables);
    else
      settings[name] = value;
  }
}

}  // namespace

void mergeSettings(nlohmann::json& settings, const nlohmann::json& given, const std::vector<Pointer>& tables) {
  if (!given.is_object())
    throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(given.type_name()),
                                             &given);
  if (!settings.is_object()) settings = nlohmann::json::object();
  mergeAt(settings, given, Pointer(), tables);
}

BadSetting::BadSetting(const std::string& name, const std::string& reason)
    : std::invalid_argument("Invalid setting " + name + ": " + reason), m_name(name), m_reason(reason) {}

std::string settingErrorText(const std::exception& error) {
  const std::string text = error.what();
  const std::string tag = "[json.exception.";
  const std::size_t end = text.rfind(tag, 0) == 0 ? text.find("] ") : std::string::npos;
  return end == std::string::npos ? text : text.substr(end + 2);
}

}  // namespace LinuxLib
