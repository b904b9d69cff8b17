#include "core/JsonNumber.h"

namespace LinuxLib {

void throwNumberOutOfRange(const nlohmann::json& value, const std::string& name) {
  throw nlohmann::json::out_of_range::create(406, "number out of range for \"" + name + "\": " + value.dump(),
                                             static_cast<const nlohmann::json*>(nullptr));
}

void throwNumberNotWhole(const nlohmann::json& value, const std::string& name) {
  throw nlohmann::json::out_of_range::create(406, "number not whole for \"" + name + "\": " + value.dump(),
                                             static_cast<const nlohmann::json*>(nullptr));
}

}  // namespace LinuxLib
