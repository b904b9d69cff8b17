#include "NFC/Drivers/Monet/Messages.h"

#include <algorithm>

#include "core/Log.h"

using LinuxLib::Log;

namespace MonetReader {

namespace {

std::string textOf(const std::vector<BprotocolMsg::FIDandValue>& list, uint8_t id) {
  for (const auto& entry : list)
    if (entry.id == id) return std::string(entry.value.begin(), entry.value.end());
  return "";
}

Bytes::const_iterator nextSeparator(Bytes::const_iterator from, Bytes::const_iterator end, bool subField) {
  return std::find_if(from, end, [subField](uint8_t byte) { return byte == FS || (subField && byte == GS); });
}

}  // namespace

void BprotocolMsg::pushFID(uint8_t id, const std::string& text) {
  m_fields.push_back({id, Bytes(text.begin(), text.end())});
}

void BprotocolMsg::pushsFID(uint8_t id, const std::string& text) {
  m_subFields.push_back({id, Bytes(text.begin(), text.end())});
}

std::string BprotocolMsg::popFID(uint8_t id) const {
  return textOf(m_fields, id);
}

std::string BprotocolMsg::popsFID(uint8_t id) const {
  return textOf(m_subFields, id);
}

Bytes BprotocolMsg::serialize() const {
  Bytes body;
  for (const FIDandValue& field : m_fields) {
    body.push_back(FS);
    body.push_back(field.id);
    body.insert(body.end(), field.value.begin(), field.value.end());
  }
  if (!m_subFields.empty()) {
    body.push_back(FS);
    body.push_back(SubFieldMarker);
    for (const FIDandValue& field : m_subFields) {
      body.push_back(GS);
      body.push_back(field.id);
      body.insert(body.end(), field.value.begin(), field.value.end());
    }
  }
  return body;
}

void BprotocolMsg::deserialize(const Bytes& body) {
  m_fields.clear();
  m_subFields.clear();
  const auto end = body.end();
  auto p = body.begin();
  while (p != end) {
    if (end - p < 3) {
      Log::error("[Monet] Invalid FID list detected");
      m_valid = false;
      return;
    }
    const uint8_t id = *(p + 1);
    if (id == SubFieldMarker) {
      // Everything after the marker is read as sub-fields, whatever separates them.
      for (auto q = p + 2; q != end;) {
        if (end - q < 3) {
          Log::error("[Monet] Invalid sFID list detected");
          m_valid = false;
          return;
        }
        const auto separator = nextSeparator(q + 2, end, true);
        m_subFields.push_back({*(q + 1), Bytes(q + 2, separator)});
        q = separator;
      }
      break;
    }
    const auto separator = nextSeparator(p + 2, end, false);
    m_fields.push_back({id, Bytes(p + 2, separator)});
    p = separator;
  }
  m_valid = true;
}

Bytes SideChannelMsg::popTAG(TAGs tag) const {
  for (const auto& entry : m_entries)
    if (entry.tag == tag) return entry.value;
  return {};
}

bool SideChannelMsg::has(TAGs tag) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [tag](const TAGandValue& entry) { return entry.tag == tag; });
}

Bytes SideChannelMsg::serialize() const {
  Bytes body;
  for (const auto& entry : m_entries) body.insert(body.end(), entry.value.begin(), entry.value.end());
  return body;
}

void SideChannelMsg::deserialize(const Bytes& body) {
  m_entries.clear();
  if (body.empty()) {
    Log::error("[Monet] Invalid TAG list detected");
    m_valid = false;
    return;
  }
  constexpr uint8_t kAnswerFlag = 0x80;
  const bool answer = (body[0] & kAnswerFlag) != 0;
  m_entries.push_back({Cmd, {static_cast<uint8_t>(body[0] & ~kAnswerFlag)}});
  size_t next = 1;
  if (answer) {
    if (body.size() < 2) {
      Log::error("[Monet] Status not found in response");
      m_valid = false;
      return;
    }
    m_entries.push_back({Status, {body[1]}});
    next = 2;
  }
  if (body.size() > next) m_entries.push_back({Data, Bytes(body.begin() + next, body.end())});
  m_valid = true;
}

}  // namespace MonetReader
