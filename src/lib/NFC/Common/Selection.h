#pragma once
// What a search learned of the card it selected, carried from the driver up to the tag as one
// value, and the one table that tells card kinds apart by an ISO 14443-A card's answers.

#include <cstdint>

#include "NFC/Common/Bytes.h"

namespace NFC {

struct Selection {
  int type = 0;  // tag type code (NFC::Tag::Type)
  Bytes uid;
  Bytes ats;          // empty when the card gave none
  uint8_t sak = 0;    // the ISO 14443-A answers; 0 where the device gave none
  uint16_t atqa = 0;  // second byte in the high half

  // The tag type code of an ISO 14443-A card from its select answers.
  static int typeOf(uint8_t sak, uint16_t atqa, bool atsPresent);
};

}  // namespace NFC
