/*
 * Turns operator text into key bytes and fills key values by HKDF. The master entry comes first:
 * deriveMasterKey completes its values A, B and C, and deriveKey then uses each of them as input
 * for the same value of another key. Both change the key object passed in and return that same
 * pointer. The key's id goes into each derivation, so it must be set beforehand.
 */
#include "Korvel/SAM/KeyDerivation.h"

#include <algorithm>
#include <cctype>

#include "NFC/Common/Crypto.h"
#include "core/String.h"

namespace KST {

namespace {

constexpr unsigned hashedKeyLength = 16;

bool isZeroKey(const Bytes& value) {
  return value.size() == 16 && std::all_of(value.begin(), value.end(), [](uint8_t b) { return b == 0; });
}

// Texts carry no terminating NUL; a salt may hold any byte.
std::string derivationSalt(const char* kind, int number, const std::string& salt) {
  // Kind "key", number 1 and salt "x" give "key-1-x"; the number keeps B and C apart although
  // deriveMasterKey derives both from one master key.
  return std::string(kind) + "-" + std::to_string(number) + "-" + salt;
}

}  // namespace

bool isHexadecimal(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Bytes normalizeKey(const std::string& text, int length) {
  Bytes key;
  if (isHexadecimal(text)) {
    key = LinuxLib::String::fromHex(text.size() % 2 == 0 ? text : "0" + text);
  } else {
    key = NFC::Crypto::sha256(text, hashedKeyLength);
  }
  if (length > 0 && key.size() < static_cast<std::size_t>(length))
    key.insert(key.begin(), length - key.size(), 0);
  return key;
}

std::shared_ptr<RFID::Key> deriveMasterKey(const Bytes& masterKey, std::shared_ptr<RFID::Key> entry,
                                           const std::string& salt) {
  // Values the template gave are kept. B and C below come from masterKey itself, not from the
  // entry's key A, which may differ.
  if (entry->data(RFID::Key::A).empty()) entry->setData(masterKey, RFID::Key::A);
  for (int which : {RFID::Key::B, RFID::Key::C}) {
    if (entry->data(which).empty())
      entry->setData(NFC::Crypto::hkdf(masterKey, static_cast<unsigned>(masterKey.size()),
                                       derivationSalt("msk", which, salt), entry->id()),
                     which);
  }
  return entry;
}

std::shared_ptr<RFID::Key> deriveKey(const std::shared_ptr<RFID::Key>& masterEntry,
                                     std::shared_ptr<RFID::Key> key, const std::string& salt) {
  for (int which : {RFID::Key::A, RFID::Key::B, RFID::Key::C}) {
    const Bytes& master = masterEntry->data(which);
    if (isZeroKey(master)) continue;
    // The result is as long as its master value: 24 bytes give 24.
    key->setData(NFC::Crypto::hkdf(master, static_cast<unsigned>(master.size()),
                                   derivationSalt("key", which, salt), key->id()),
                 which);
  }
  return key;
}

}  // namespace KST
