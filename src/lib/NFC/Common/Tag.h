#pragma once
// Base of every card object: what the search found (type, UID, ATS, and the select answers)
// and the contactless channel. The channel keeps the driver alive as long as the tag is held.

#include <memory>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/Selection.h"

namespace NFC {

class Tag {
 public:
  // Tag type codes, one bit each, as drivers report them from searchTag.
  enum Type : int {
    ISO14443A = 0x0001,
    ISO14443B = 0x0002,
    MifareClassic1K = 0x0004,
    MifareClassic4K = 0x0008,
    MifarePlus2K = 0x0010,
    MifarePlus4K = 0x0020,
    MifareUltralight = 0x0040,
    MifareMini = 0x0080,
    MifareDESFire = 0x0100,
    EMV = 0x0200,
    Unknown = 0x8000,
  };

  Tag(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid, const Bytes& ats);
  virtual ~Tag() = default;

  static std::shared_ptr<Tag> make(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid,
                                   const Bytes& ats);

  Type type() const { return m_type; }
  const Bytes& uid() const { return m_uid; }
  const Bytes& ats() const { return m_ats; }
  std::shared_ptr<ISO14443> iso14443() const { return m_iso14443; }
  // All the search learned of the card; the SAK and ATQA are 0 unless the facade made the tag
  // from a search.
  Selection selection() const { return {m_type, m_uid, m_ats, m_sak, m_atqa}; }

 protected:
  std::shared_ptr<ISO14443> m_iso14443;
  Type m_type;
  Bytes m_uid;
  Bytes m_ats;

 private:
  // The facade completes a tag made by a command set's constructor with the select answers.
  friend class Reader;
  uint8_t m_sak = 0;
  uint16_t m_atqa = 0;
};

}  // namespace NFC
