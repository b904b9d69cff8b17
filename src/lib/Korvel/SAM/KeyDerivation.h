#pragma once
// How the key tool turns operator text into key bytes and derives a SAM's key values from
// a master key: HKDF (RFC 5869, SHA-256) with the salt text and the key's id.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"

namespace KST {

using Bytes = std::vector<uint8_t>;

// True when every character is a hexadecimal digit (also for the empty text).
bool isHexadecimal(const std::string& text);

// Hex text (a "0" put in front of an odd count) as bytes, any other text as the first 16
// bytes of its SHA-256 digest; zero bytes in front up to length. Longer results stay.
Bytes normalizeKey(const std::string& text, int length);

// Fills what the template left empty in the master entry: key A the master key, keys B
// and C derived from it.
std::shared_ptr<RFID::Key> deriveMasterKey(const Bytes& masterKey, std::shared_ptr<RFID::Key> entry,
                                           const std::string& salt);

// Derives keys A, B and C of the key from the master entry's A, B and C; a master value
// of 16 zero bytes leaves the key's value as it is.
std::shared_ptr<RFID::Key> deriveKey(const std::shared_ptr<RFID::Key>& masterEntry,
                                     std::shared_ptr<RFID::Key> key, const std::string& salt);

}  // namespace KST
