#include "Korvel/Values/Card.h"

#include <stdexcept>

#include "core/Log.h"
#include "core/String.h"

namespace RFID {

namespace {

const NFC::Tag& present(const std::shared_ptr<NFC::Tag>& tag) {
  if (!tag) throw std::invalid_argument("A card record needs the tag it was read from");
  return *tag;
}

// Adds an empty group for each empty object below `value`, whose key is `key`; the flat form
// has checked the depth and the member names already.
void addEmptyGroups(const nlohmann::json& value, const std::string& key, LinuxLib::VariantMap& data) {
  const std::string prefix = key.empty() ? key : key + "/";
  if (value.is_object()) {
    if (value.empty() && !key.empty()) data[key] = LinuxLib::Variant("{}", LinuxLib::Variant::Map);
    for (const auto& [name, member] : value.items()) addEmptyGroups(member, prefix + name, data);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) addEmptyGroups(value[i], prefix + std::to_string(i), data);
  }
}

}  // namespace

Card::Card() {
  LinuxLib::Log::warning("[Card] created default @ %p.", static_cast<const void*>(this));
}

Card::Card(const std::shared_ptr<NFC::Tag>& tag, const std::string& name)
    : m_type(present(tag).type()), m_uid(LinuxLib::String::toHex(tag->uid())), m_name(name) {}

std::shared_ptr<Card> Card::make() {
  return std::make_shared<Card>();
}

std::shared_ptr<Card> Card::make(const std::shared_ptr<NFC::Tag>& tag, const std::string& name) {
  return std::make_shared<Card>(tag, name);
}

std::shared_ptr<Card> Card::clone() const {
  return std::make_shared<Card>(*this);
}

LinuxLib::VariantMap cardDataFromJson(const nlohmann::json& json) {
  LinuxLib::VariantMap data;
  data.fromJson(json);
  addEmptyGroups(json, "", data);
  return data;
}

}  // namespace RFID
