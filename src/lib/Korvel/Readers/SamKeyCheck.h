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

// What a key serves, as the SAM's key class (ExtSET bits 0-2) names it.
enum class SamKeyUse : uint8_t {
  Card = 0x01,           // a PICC key: authenticates a card
  OfflineCrypto = 0x04,  // an offline key: MACs and ciphers data without a card session
};

// The first of `keys` the SAM cannot use as `use` asks, described for an error: an entry the
// SAM does not answer for, one without a key of that version, or (where the SAM keeps key
// classes, AV2 and AV3) one of another class; a factory entry is a host key. None when the SAM
// can use them all.
std::optional<std::string> firstUnusableKey(NFC::MifareSAM& sam, const std::vector<SamKeyRef>& keys,
                                            SamKeyUse use);

inline std::optional<std::string> firstUnusableCardKey(NFC::MifareSAM& sam,
                                                       const std::vector<SamKeyRef>& keys) {
  return firstUnusableKey(sam, keys, SamKeyUse::Card);
}

}  // namespace RFID
