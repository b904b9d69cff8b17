#pragma once
// What a DESFire chip keeps in its EEPROM: keys, applications and files with their committed
// contents and, while a transaction runs, the changes that wait for CommitTransaction.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/models/common/Crypto.h"
#include "sim/models/common/Json.h"

namespace Sim::Desfire {

// Status bytes of the chip.
enum Status : uint8_t {
  Ok = 0x00,
  NoChanges = 0x0C,
  OutOfMemory = 0x0E,
  IllegalCommand = 0x1C,
  IntegrityError = 0x1E,
  NoSuchKey = 0x40,
  LengthError = 0x7E,
  PermissionDenied = 0x9D,
  ParameterError = 0x9E,
  ApplicationNotFound = 0xA0,
  AuthenticationError = 0xAE,
  AdditionalFrame = 0xAF,
  BoundaryError = 0xBE,
  CommandAborted = 0xCA,
  CountError = 0xCE,
  DuplicateError = 0xDE,
  FileNotFound = 0xF0,
};

enum class KeyType : uint8_t { Tdes = 0x00, ThreeKeyTdes = 0x40, Aes = 0x80 };

struct Key {
  KeyType type = KeyType::Tdes;
  Bytes value = Bytes(16, 0);  // 16 bytes (DES or 2K3DES), 24 (3K3DES) or 16 (AES)
  uint8_t version = 0;         // for DES keys the chip keeps it in the parity bits

  Crypto::Cipher cipher() const;
  // A double-length key whose halves are equal works as single DES (parity bits ignored).
  bool singleDes() const;
  static size_t length(KeyType type) { return type == KeyType::ThreeKeyTdes ? 24 : 16; }
  static Key zero(KeyType type);
  // A DES key's version as its parity bits hold it.
  static uint8_t parityVersion(const Bytes& value);
};

enum class FileType : uint8_t { Standard = 0, Backup = 1, Value = 2, LinearRecord = 3, CyclicRecord = 4 };

// Access rights word: nibbles read, write, read-write, change (most significant first);
// 0x0..0xD a key number, 0xE free, 0xF never.
struct AccessRights {
  uint16_t word = 0xEEEE;
  uint8_t read() const { return word >> 12; }
  uint8_t write() const { return (word >> 8) & 15; }
  uint8_t readWrite() const { return (word >> 4) & 15; }
  uint8_t change() const { return word & 15; }
};

struct ValueState {
  int32_t value = 0;
  uint32_t limitedCredit = 0;  // what LimitedCredit may still add
  bool operator==(const ValueState&) const = default;
};

struct File {
  FileType type = FileType::Standard;
  uint8_t commSet = 0;  // 0 plain, 1 MAC, 3 enciphered
  AccessRights access;

  // Data files.
  Bytes data;
  // Value files.
  int32_t lower = 0, upper = 0;
  ValueState value;
  bool limitedCreditEnabled = false, freeGetValue = false;
  // Record files; records oldest first.
  uint32_t recordSize = 0, maxRecords = 0;
  std::vector<Bytes> records;

  // Changes of the running transaction (backup, value and record files).
  struct Pending {
    Bytes data;
    ValueState value;
    int64_t debited = 0;
    bool credited = false, limitedCredited = false;
    std::vector<Bytes> records;
    bool recordOpen = false;  // the transaction's new record, which further writes fill
    bool cleared = false;
  };
  std::optional<Pending> pending;

  bool transactional() const { return type != FileType::Standard; }
  Pending& pendingChanges();
  // Bytes of EEPROM the file takes (the chip allocates in 32-byte blocks).
  uint32_t footprint() const;
  Json toJson() const;
  static File fromJson(const Json& json);
};

struct Application {
  uint8_t keySettings = 0x0F;
  uint8_t keySettings2 = 0x01;  // number of keys in bits 0-3, key type in bits 6-7
  std::vector<Key> keys;
  std::map<uint8_t, File> files;

  KeyType keyType() const { return KeyType(keySettings2 & 0xC0); }
  uint32_t footprint() const;
  Json toJson() const;
  static Application fromJson(const Json& json);
};

}  // namespace Sim::Desfire
