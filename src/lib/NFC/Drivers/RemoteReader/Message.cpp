#include "NFC/Drivers/RemoteReader/Message.h"

#include <algorithm>

namespace RemoteReader {

namespace {
constexpr size_t kItemHeader = 3;  // tag, length high, length low
}

std::shared_ptr<Message> Message::make(const Bytes& payload) {
  auto message = make();
  message->deserialize(payload);
  return message;
}

Message& Message::pushInt(int tag, int width, int value) {
  width = std::clamp(width, 0, 4);
  Bytes bytes;
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> shift));
  return pushVec(tag, bytes);
}

Message& Message::pushVec(int tag, const Bytes& value) {
  m_items.push_back({tag, value});
  return *this;
}

Message& Message::pushStr(int tag, const std::string& value) {
  return pushVec(tag, Bytes(value.begin(), value.end()));
}

std::vector<Message::Tlv>::const_iterator Message::findTVL(int tag) const {
  return std::find_if(m_items.begin(), m_items.end(), [tag](const Tlv& tlv) { return tlv.tag == tag; });
}

std::optional<Bytes> Message::take(int tag) {
  const auto found = findTVL(tag);
  if (found == m_items.end()) return std::nullopt;
  const auto item = m_items.begin() + (found - m_items.cbegin());
  Bytes value = std::move(item->value);
  m_items.erase(item);
  return value;
}

std::optional<int> Message::popInt(int tag) {
  std::optional<Bytes> value = take(tag);
  if (!value) return std::nullopt;
  uint32_t number = 0;
  for (uint8_t byte : *value) number = number << 8 | byte;
  return static_cast<int>(number);
}

std::optional<Bytes> Message::popVec(int tag) {
  return take(tag);
}

std::optional<std::string> Message::popStr(int tag) {
  std::optional<Bytes> value = take(tag);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

Bytes Message::serialize() const {
  Bytes bytes;
  for (const Tlv& item : m_items) {
    bytes.push_back(static_cast<uint8_t>(item.tag));
    bytes.push_back(static_cast<uint8_t>(item.value.size() >> 8));
    bytes.push_back(static_cast<uint8_t>(item.value.size()));
    bytes.insert(bytes.end(), item.value.begin(), item.value.end());
  }
  return bytes;
}

void Message::deserialize(const Bytes& payload) {
  clear();
  size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < kItemHeader) return;
    const size_t length = static_cast<size_t>(payload[pos + 1]) << 8 | payload[pos + 2];
    if (payload.size() - pos - kItemHeader < length) return;
    const auto start = payload.begin() + static_cast<std::ptrdiff_t>(pos + kItemHeader);
    m_items.push_back({payload[pos], Bytes(start, start + static_cast<std::ptrdiff_t>(length))});
    pos += kItemHeader + length;
  }
  m_valid = true;
}

void Message::clear() {
  m_items.clear();
  m_valid = false;
}

bool Message::contains(int tag) const {
  return findTVL(tag) != m_items.end();
}

bool Message::contains(const std::vector<int>& tags) const {
  return std::all_of(tags.begin(), tags.end(), [this](int tag) { return contains(tag); });
}

std::vector<int> Message::tags() const {
  std::vector<int> tags;
  for (const Tlv& item : m_items) tags.push_back(item.tag);
  return tags;
}

}  // namespace RemoteReader
