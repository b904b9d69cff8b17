#pragma once
// What every card operation returns: the tag type, the UID as upper-case hex, the card
// template that interpreted the card and the card's data as path keys. A card layout may
// derive a typed record and override clone().

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "NFC/Common/Tag.h"
#include "core/VariantMap.h"

namespace RFID {

class Card {
 public:
  // Type 0, no UID, name or data; logged as a warning, since readers always know their tag.
  Card();
  // Raises std::invalid_argument for a missing tag.
  Card(const std::shared_ptr<NFC::Tag>& tag, const std::string& name);
  virtual ~Card() = default;
  Card(const Card&) = default;
  Card& operator=(const Card&) = default;

  static std::shared_ptr<Card> make();
  static std::shared_ptr<Card> make(const std::shared_ptr<NFC::Tag>& tag, const std::string& name);

  // A copy the caller may change without touching this card.
  virtual std::shared_ptr<Card> clone() const;

  int type() const { return m_type; }
  const std::string& uidstr() const { return m_uid; }
  const std::string& name() const { return m_name; }
  const LinuxLib::VariantMap& data() const { return m_data; }
  LinuxLib::VariantMap& data() { return m_data; }

  void setData(const LinuxLib::VariantMap& data) { m_data = data; }
  void setUID(const std::string& uid) { m_uid = uid; }

 private:
  int m_type = 0;
  std::string m_uid;
  std::string m_name;
  LinuxLib::VariantMap m_data;
};

// Card data from their JSON form, as a front end takes them: the flat record
// (VariantMap::fromJson), and besides it each empty object kept as an empty group under its
// key, where the flat record has no entry for it. A key given an empty object is a key like any
// other, which the layout must know; a group it knows, given empty, changes nothing. Raises as
// VariantMap::fromJson.
LinuxLib::VariantMap cardDataFromJson(const nlohmann::json& json);

}  // namespace RFID
