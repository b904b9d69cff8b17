#include "src/app/JsonSection.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/String.h"

namespace IPC {

namespace {

// "it takes 24 bytes (48 hexadecimal digits), or an empty text", for the lengths a key setting
// allows.
std::string allowedLengths(std::initializer_list<size_t> lengths) {
  std::string text;
  bool empty = false;
  for (const size_t length : lengths) {
    if (length == 0) {
      empty = true;
      continue;
    }
    text += (text.empty() ? "it takes " : " or ") + std::to_string(length) + " bytes (" +
            std::to_string(2 * length) + " hexadecimal digits)";
  }
  return empty ? text + ", or an empty text" : text;
}

}  // namespace

std::vector<uint8_t> hexBytes(const std::string& text, const std::string& takes) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    throw std::invalid_argument("not hexadecimal text; " + takes);
  if (text.size() % 2 != 0)
    throw std::invalid_argument(std::to_string(text.size()) + " hexadecimal digits are not whole bytes; " + takes);
  return LinuxLib::String::fromHex(text);
}

JsonSection::JsonSection(std::string name, nlohmann::json defaults)
    : m_name(std::move(name)), m_section(std::move(defaults)) {}

JsonSection::JsonSection(std::string name, nlohmann::json defaults, const nlohmann::json& section)
    : JsonSection(std::move(name), std::move(defaults)) {
  fromJson(section);
}

void JsonSection::fromJson(const nlohmann::json& section) {
  LinuxLib::checkSetting(m_name, [&] { LinuxLib::mergeSettings(m_section, section); });
}

void JsonSection::set(const char* member, nlohmann::json value) {
  if (!m_section.is_object()) m_section = nlohmann::json::object();
  m_section[member] = std::move(value);
}

std::vector<uint8_t> JsonSection::keyBytes(const char* member, std::initializer_list<size_t> lengths) const {
  const std::vector<uint8_t> bytes = hexBytes(get<std::string>(member), allowedLengths(lengths));
  if (std::find(lengths.begin(), lengths.end(), bytes.size()) == lengths.end())
    throw std::invalid_argument("a key of " + std::to_string(bytes.size()) + " bytes is not allowed; " +
                                allowedLengths(lengths));
  return bytes;
}

void JsonSection::fail(const std::string& member, const std::string& reason) const {
  throw LinuxLib::BadSetting(m_name + "." + member, reason);
}

}  // namespace IPC
