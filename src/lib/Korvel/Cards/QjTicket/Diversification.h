#pragma once
// The card tickets that take their password (and, for IrvaLUCv1, the trip block cipher) from
// the QJ SAM diversify them with 8 bytes: a one-byte prefix of the operator's card scheme and
// the card's 7-byte UID. The prefix is a setting (not a secret) shared by those layouts.

#include <cstdint>

#include "NFC/Common/Bytes.h"

namespace QjTicket {

class DiversificationPrefix {
 public:
  static constexpr uint8_t Default = 0x00;
  static void set(uint8_t prefix);
  static uint8_t get();
};

// The prefix followed by the UID.
NFC::Bytes diversificationInput(const NFC::Bytes& uid);

}  // namespace QjTicket
