#pragma once
// Whether a MIFARE SAM holds the key entries a card operation is about to use, asked of the
// SAM alone (GetKeyEntry), so that an operation that changes the card in several steps can be
// refused before its first step rather than fail half-way with a key the SAM lacks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NFC/Protocols/MifareSAM.h"

namespace RFID {

struct SamKeyRef {
  uint8_t entry;
  uint8_t version;
};

// The first of `keys` the SAM cannot use with a card, described for an error: an entry the
// SAM does not answer for, one without a key of that version, or (where the SAM keeps key
// classes, AV2 and AV3) one that is not a card key. None when the SAM can use them all.
std::optional<std::string> firstUnusableCardKey(NFC::MifareSAM& sam, const std::vector<SamKeyRef>& keys);

}  // namespace RFID
