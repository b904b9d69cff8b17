/*
 * Compares each key reference in a list with what the SAM reports for its entry, stopping at the
 * first failed query or mismatch and returning it as text.
 */
#include "Korvel/Readers/SamKeyCheck.h"

#include "core/String.h"

namespace RFID {

namespace {

constexpr uint8_t ModeAV2 = 0xA2, ModeAV3 = 0xA3;

std::string entryName(const SamKeyRef& key) {
  return LinuxLib::String::format("SAM key entry 0x%02X", key.entry);
}

}  // namespace

std::optional<std::string> firstUnusableKey(NFC::MifareSAM& sam, const std::vector<SamKeyRef>& keys,
                                            SamKeyUse use) {
  // With no keys to check, the SAM is not queried, so its errors cannot fail an empty list.
  if (keys.empty()) return std::nullopt;
  NFC::MifareSAM::Version version;
  if (const auto code = sam.getVersion(version)) return "SAM version: " + NFC::MifareSAM::errorToStr(code);
  // In AV1 mode a SAM keeps no key classes: any entry serves any use.
  const bool classes = version.mode == ModeAV2 || version.mode == ModeAV3;
  for (const SamKeyRef& key : keys) {
    NFC::MifareSAM::KeyEntry entry;
    if (const auto code = sam.getKeyEntry(key.entry, entry))
      return entryName(key) + ": " + NFC::MifareSAM::errorToStr(code);
    // A match in any of the three version slots is enough.
    if (entry.verA != key.version && entry.verB != key.version && entry.verC != key.version)
      return entryName(key) + LinuxLib::String::format(" holds no key of version %d", key.version);
    // The low three bits are the class: extSET 0x09 gives 1. SamKeyUse values must therefore equal
    // the class numbers.
    if (classes && (entry.extSET & 0x07) != static_cast<uint8_t>(use))
      return entryName(key) + (use == SamKeyUse::Card ? " holds no card key" : " holds no offline key") +
             " (class " + entry.keyClass() + ")";
  }
  return std::nullopt;
}

}  // namespace RFID
