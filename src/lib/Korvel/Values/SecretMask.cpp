#include "Korvel/Values/SecretMask.h"

#include <array>
#include <string_view>

#include "core/String.h"

namespace RFID {

namespace {

constexpr std::string_view Mask = "********";

bool isEmpty(const nlohmann::json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

void maskInPlace(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (isSecretName(name)) {
        if (!isEmpty(member)) member = Mask;
      } else {
        maskInPlace(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskInPlace(element);
  }
}

}  // namespace

bool isSecretName(const std::string& name) {
  static constexpr std::array<std::string_view, 6> endings{"pass",       "passwd", "password",
                                                           "passphrase", "secret", "key"};
  const std::string lower = LinuxLib::String::toLower(name);
  for (const std::string_view ending : endings) {
    if (std::string_view(lower).ends_with(ending)) return true;
  }
  return false;
}

nlohmann::json maskedSecrets(const nlohmann::json& value) {
  nlohmann::json copy = value;
  maskInPlace(copy);
  return copy;
}

}  // namespace RFID
