#pragma once
// Settings held as one JSON object: built-in defaults with what a file or a message gives
// merged over them, and the error that refuses one setting by its name, in words meant for
// whoever wrote the file.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace LinuxLib {

// The given members over the settings. Where a setting and the value given for it are both
// objects, the object is a group of settings and takes the given members one by one, so a
// member left out keeps its value, at any depth. Objects at `tables` ("/cardTypes/desfire")
// hold data under their member names and are replaced whole, as is every value that is not
// an object. Members the settings lack are added. A `given` that is not an object raises the
// JSON library's type_error.
void mergeSettings(nlohmann::json& settings, const nlohmann::json& given,
                   const std::vector<nlohmann::json::json_pointer>& tables = {});

// A setting refused: "Invalid setting <name>: <reason>", the name dotted from its section
// ("rfid.hsm.useTLS").
class BadSetting : public std::invalid_argument {
 public:
  BadSetting(const std::string& name, const std::string& reason);
  const std::string& name() const { return m_name; }
  const std::string& reason() const { return m_reason; }

 private:
  std::string m_name;
  std::string m_reason;
};

// What a failed read says, without the JSON library's "[json.exception.type_error.302] " tag,
// which means nothing to the person who wrote the setting.
std::string settingErrorText(const std::exception& error);

// Runs `read`, which reads one setting; a failure becomes a BadSetting naming the setting. A
// BadSetting raised inside names its setting more exactly and passes unchanged.
template <typename Read>
void checkSetting(const std::string& name, Read&& read) {
  try {
    read();
  } catch (const BadSetting&) {
    throw;
  } catch (const std::exception& e) {
    throw BadSetting(name, settingErrorText(e));
  }
}

}  // namespace LinuxLib
