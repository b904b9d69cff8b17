#include "NFC/Common/Selection.h"

#include "NFC/Common/Tag.h"

namespace NFC {

namespace {

enum class Ats { Any, Absent, Present };

// One row per card kind; the first row that matches tells the kind. A zero ATQA field does
// not take part in the match.
struct Kind {
  uint8_t sak;
  Ats ats;
  uint16_t atqaEquals;
  uint16_t atqaBit;
  int type;
};

constexpr Kind kKinds[] = {
    {0x00, Ats::Any, 0, 0, Tag::MifareUltralight},
    {0x08, Ats::Absent, 0, 0, Tag::MifareClassic1K},
    {0x08, Ats::Present, 0, 0, Tag::MifarePlus2K},
    {0x09, Ats::Any, 0, 0, Tag::MifareMini},
    {0x10, Ats::Any, 0, 0, Tag::MifarePlus2K},
    {0x11, Ats::Any, 0, 0, Tag::MifarePlus4K},
    {0x18, Ats::Absent, 0, 0, Tag::MifareClassic4K},
    {0x18, Ats::Present, 0, 0, Tag::MifarePlus4K},
    {0x20, Ats::Any, 0x0344, 0, Tag::MifareDESFire},
    {0x20, Ats::Any, 0, 0x0004, Tag::MifarePlus2K},
    {0x20, Ats::Any, 0, 0x0002, Tag::MifarePlus4K},
};

bool matches(const Kind& kind, uint8_t sak, uint16_t atqa, bool atsPresent) {
  if (kind.sak != sak) return false;
  if (kind.ats != Ats::Any && (kind.ats == Ats::Present) != atsPresent) return false;
  if (kind.atqaEquals != 0 && atqa != kind.atqaEquals) return false;
  return kind.atqaBit == 0 || (atqa & kind.atqaBit) != 0;
}

}  // namespace

int Selection::typeOf(uint8_t sak, uint16_t atqa, bool atsPresent) {
  for (const Kind& kind : kKinds)
    if (matches(kind, sak, atqa, atsPresent)) return kind.type;
  return Tag::ISO14443A;
}

}  // namespace NFC
