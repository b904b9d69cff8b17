#include "NFC/Common/Tag.h"

namespace NFC {

Tag::Tag(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid, const Bytes& ats)
    : m_iso14443(std::move(channel)), m_type(static_cast<Type>(type)), m_uid(uid), m_ats(ats) {}

std::shared_ptr<Tag> Tag::make(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid,
                               const Bytes& ats) {
  return std::make_shared<Tag>(std::move(channel), type, uid, ats);
}

}  // namespace NFC
