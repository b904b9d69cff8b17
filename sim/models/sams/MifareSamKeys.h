#pragma once
// The key store of a MIFARE SAM: 128 key entries of up to three key versions each, and 16 key
// usage counters, in the byte forms of the SAM's GetKeyEntry, ChangeKeyEntry and KUC commands.

#include <array>
#include <optional>

#include "sim/models/common/Crypto.h"
#include "sim/models/common/Json.h"

namespace Sim {

// SET bits 3-5.
enum class SamKeyType : uint8_t {
  DesfireNative = 0,  // DES / two-key DES, DESFire native (legacy) authentication
  TdesIso = 1,        // two-key DES, ISO 10116 chaining
  Mifare = 2,         // MIFARE Classic keys (not modelled for cryptography)
  Tdes3Iso = 3,       // three-key DES
  Aes128 = 4,
  Aes192 = 5,
  TdesIsoCrc32 = 6,  // two-key DES, ISO chaining with DESFire EV1 CRC-32
};

// ExtSET bits 0-2.
enum class SamKeyClass : uint8_t { Host = 0, Picc = 1, OfflineChange = 2, OfflineCrypto = 4 };

struct SamKeyEntry {
  static constexpr uint16_t SetKeepIv = 0x0004;
  static constexpr uint16_t SetLockUnlockKey = 0x0400;

  Bytes keys = Bytes(48, 0x00);  // key A, B, C of 16 bytes, or A and B of 24 bytes
  std::array<uint8_t, 3> versions{0, 0, 0};
  Bytes dfAid = Bytes(3, 0x00);  // as the SAM commands carry it
  uint8_t dfKeyNo = 0;
  uint8_t keyNoCek = 0;
  uint8_t keyVCek = 0;
  uint8_t refNoKuc = 0xFF;
  uint16_t set = 0;
  uint8_t extSet = 0;

  SamKeyType type() const { return SamKeyType((set >> 3) & 0x07); }
  SamKeyClass keyClass() const { return SamKeyClass(extSet & 0x07); }
  bool hasSetBit(uint16_t bit) const { return (set & bit) != 0; }
  // The cipher of the key type; empty for MIFARE keys and unused type values.
  std::optional<Crypto::Cipher> cipher() const;
  // The key of that version (A first), if one of the entry's keys has it.
  std::optional<Bytes> keyOfVersion(uint8_t version) const;

  // GetKeyEntry answer: versions, DF AID, DF key number, CEK, KUC, SET (low byte first) and,
  // outside AV1 mode, ExtSET.
  Bytes encode(bool withExtSet) const;
  // ChangeKeyEntry data: 48 key bytes, DF AID, DF key number, KeyNoCEK, KeyVCEK, RefNoKUC,
  // SET (low byte first), three versions and, when `withExtSet`, ExtSET (61 or 60 bytes).
  // `mask` is the command's program mask (P2): which parts change.
  void change(const Bytes& data, uint8_t mask, bool withExtSet);

  bool operator==(const SamKeyEntry&) const = default;
  Json toJson() const;
  static SamKeyEntry fromJson(const Json& json);

  // An entry of `type` and `keyClass` holding `keys` from key A on, zero after them; `setBits`
  // adds SET bits such as SetLockUnlockKey.
  static SamKeyEntry withKeys(SamKeyType type, SamKeyClass keyClass, const Bytes& keys,
                              std::array<uint8_t, 3> versions = {0, 0, 0}, uint16_t setBits = 0);
};

struct SamKucEntry {
  uint32_t limit = 0xFFFFFFFF;
  uint8_t keyNoCkuc = 0;
  uint8_t keyVCkuc = 0;
  uint32_t value = 0;

  // GetKUCEntry answer: limit, KeyNoCKUC, KeyVCKUC, current value (numbers low byte first).
  Bytes encode() const;
  // ChangeKUCEntry data (limit, KeyNoCKUC, KeyVCKUC) under the program mask P2.
  void change(const Bytes& data, uint8_t mask);

  bool operator==(const SamKucEntry&) const = default;
  Json toJson() const;
  static SamKucEntry fromJson(const Json& json);
};

class SamKeyStore {
 public:
  static constexpr size_t EntryCount = 128;
  static constexpr size_t KucCount = 16;

  // Every entry holds zero keys of the given type.
  explicit SamKeyStore(SamKeyType factoryType = SamKeyType::DesfireNative);

  SamKeyEntry& entry(uint8_t number) { return m_entries.at(number); }
  const SamKeyEntry& entry(uint8_t number) const { return m_entries.at(number); }
  SamKucEntry& kuc(uint8_t number) { return m_kucs.at(number); }
  const SamKucEntry& kuc(uint8_t number) const { return m_kucs.at(number); }

  bool operator==(const SamKeyStore&) const = default;
  Json toJson() const;
  static SamKeyStore fromJson(const Json& json);

 private:
  std::array<SamKeyEntry, EntryCount> m_entries;
  std::array<SamKucEntry, KucCount> m_kucs;
};

}  // namespace Sim
