/*
 * Compares key lengths and type bits with what the SAM accepts and returns the first fault as an
 * Error, changing nothing. The master key is checked first, as an ordinary entry and then for its
 * ability to authenticate a host; the store's keys follow in position order. Fault texts name the
 * entry and give lengths, never key bytes.
 */
#include "Korvel/SAM/KeyEntryCheck.h"

#include <string>

namespace RFID {

namespace {

constexpr int kFirstTemplateKey = 1;
constexpr Error::Code kInvalidParameter = 306;
constexpr Error::Code kInvalidKeySize = 307;

// Key types in SET bits 11-13.
enum KeyType : int { Tdes3Iso = 3, Aes128 = 4, Aes192 = 5, Unknown = 7 };
constexpr int kHostClass = 0;  // extSET bits 0-2

int keyTypeOf(const NFC::MifareSAM::KeyEntry& entry) {
  // SET 0x2000 shifted right by 11 is 4, Aes128; the mask drops the bits above bit 13.
  return (entry.SET >> 11) & 0x07;
}

std::string named(const Key& key) {
  return "key entry '" + key.id() + "' (position " + std::to_string(key.position()) + ")";
}

// Why ChangeKeyEntry could not carry the entry's keys, or nothing.
std::string keyValueFault(const Key& key) {
  const NFC::MifareSAM::KeyEntry entry = key.entry();
  const bool twoKeys = keyTypeOf(entry) == Tdes3Iso || keyTypeOf(entry) == Aes192;
  const std::size_t length = twoKeys ? 24 : 16;
  const std::string holds =
      "an entry of type " + entry.keyType() +
      (twoKeys ? " holds keys A and B of 24 bytes and no key C" : " holds keys A, B and C of 16 bytes each");
  const char* const names[] = {"A", "B", "C"};
  // The first mismatch in the order A, B, C is reported. An AES-192 entry with sizes 24, 24 and 16
  // is compared with 24, 24 and 0, so key C is the one named, as given though none belongs there.
  for (int which : {Key::A, Key::B, Key::C}) {
    const std::size_t size = key.data(which).size();
    const std::size_t expected = twoKeys && which == Key::C ? 0 : length;
    if (size == expected) continue;
    const std::string value = std::string("key ") + names[which];
    if (expected == 0) return value + " is given, but " + holds;
    if (size == 0) return value + " is empty, but " + holds;
    return value + " has " + std::to_string(size) + " bytes, but " + holds;
  }
  return std::string();
}

Error entryFault(const Key& key) {
  const int type = keyTypeOf(key.entry());
  // Of the eight values three bits can hold, only 7 stops here; the others go on to the length
  // check.
  if (type == Unknown)
    return Error(kInvalidParameter,
                 named(key) + ": key type " + std::to_string(type) + " is none a SAM knows");
  const std::string fault = keyValueFault(key);
  return fault.empty() ? Error() : Error(kInvalidKeySize, named(key) + ": " + fault);
}

Error masterFault(const Key& master) {
  if (Error fault = entryFault(master)) return fault;
  const NFC::MifareSAM::KeyEntry entry = master.entry();
  const int type = keyTypeOf(entry);
  // Only the low three bits count: extSET 0x08 gives class 0 and passes, 0x09 gives 1 and is
  // refused.
  if ((type == Aes128 || type == Aes192) && (entry.extSET & 0x07) == kHostClass) return Error();
  return Error(kInvalidParameter, named(master) +
                                      ": the SAM master key authenticates the host, which takes an "
                                      "AES key of class Host, not type " +
                                      entry.keyType() + " of class " + entry.keyClass());
}

}  // namespace

Error checkKeyEntries(const KeyStore& keys, const Key& master) {
  if (Error fault = masterFault(master)) return fault;
  // keys() sorts by position, so the fault returned belongs to the lowest faulty position.
  // Position 0 is skipped here, as the master key is judged through its own parameter.
  for (const std::shared_ptr<Key>& key : keys.keys())
    if (key->position() >= kFirstTemplateKey)
      if (Error fault = entryFault(*key)) return fault;
  return Error();
}

}  // namespace RFID
