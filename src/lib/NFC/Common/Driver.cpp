#include "NFC/Common/Driver.h"

#include "NFC/Common/Tag.h"

namespace NFC {

int Driver::tagType(uint8_t sak, uint16_t atqa, bool atsPresent) {
  switch (sak) {
    case 0x00:
      return Tag::MifareUltralight;
    case 0x08:
      return atsPresent ? Tag::MifarePlus2K : Tag::MifareClassic1K;
    case 0x09:
      return Tag::MifareMini;
    case 0x10:
      return Tag::MifarePlus2K;
    case 0x11:
      return Tag::MifarePlus4K;
    case 0x18:
      return atsPresent ? Tag::MifarePlus4K : Tag::MifareClassic4K;
    case 0x20:
      if (atqa == 0x0344) return Tag::MifareDESFire;
      if (atqa & 0x0004) return Tag::MifarePlus2K;
      if (atqa & 0x0002) return Tag::MifarePlus4K;
      return Tag::ISO14443A;
    default:
      return Tag::ISO14443A;
  }
}

}  // namespace NFC
