#include "src/app/JsonSection.h"

#include <algorithm>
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

JsonSection::JsonSection(std::string name, nlohmann::json defaults)
    : m_name(std::move(name)), m_section(std::move(defaults)) {}

JsonSection::JsonSection(std::string name, nlohmann::json defaults, const nlohmann::json& section)
    : JsonSection(std::move(name), std::move(defaults)) {
  fromJson(section);
}

void JsonSection::fromJson(const nlohmann::json& section) {
  if (!section.is_object())
    throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(section.type_name()),
                                             &section);
  for (const auto& [member, value] : section.items()) m_section[member] = value;
}

void JsonSection::set(const char* member, nlohmann::json value) {
  if (!m_section.is_object()) m_section = nlohmann::json::object();
  m_section[member] = std::move(value);
}

std::vector<uint8_t> JsonSection::keyBytes(const char* member, std::initializer_list<size_t> lengths) const {
  const auto text = get<std::string>(member);
  std::vector<uint8_t> bytes;
  try {
    bytes = LinuxLib::String::fromHex(text);
  } catch (const std::exception&) {
    throw std::invalid_argument("not hexadecimal text");
  }
  if (std::find(lengths.begin(), lengths.end(), bytes.size()) == lengths.end())
    throw std::invalid_argument("a key of " + std::to_string(bytes.size()) + " bytes is not allowed; " +
                                allowedLengths(lengths));
  return bytes;
}

void JsonSection::fail(const char* member, const std::string& reason) const {
  throw std::invalid_argument("Invalid setting " + m_name + "." + member + ": " + reason);
}

}  // namespace IPC
