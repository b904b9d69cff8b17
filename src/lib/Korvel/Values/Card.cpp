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

}  // namespace RFID
