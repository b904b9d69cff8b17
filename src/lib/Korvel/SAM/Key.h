#pragma once
// One key entry of a MIFARE SAM: its position in the SAM's key table, the key values A, B
// and C with their versions, and the entry's attributes. The same record serves as a full
// key entry (key stores, personalisation), as an unlock key (position, version, key A) and
// as a plain reference to a SAM key entry (position and version only).
//
// Key values never reach a log: log lines name a key by its id, position and version.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NFC/Protocols/MifareSAM.h"

namespace RFID {

class Key {
 public:
  using Bytes = std::vector<uint8_t>;
  using json = nlohmann::json;

  // Which key value data() and setData() mean: 1 key B, 2 key C, any other key A.
  enum Value : int { A = 0, B = 1, C = 2 };

  // A reference: no id, every attribute 0, no key values.
  Key(int position, int version);
  Key(int position, int version, const Bytes& keyA);
  // Key A from hex text; text that is not hex is logged (never shown) and leaves key A empty.
  Key(int position, int version, const std::string& keyAHex);
  Key(const std::string& id, int position, const NFC::MifareSAM::KeyEntry& entry);

  std::string id() const { return m_id; }
  void setId(const std::string& id) { m_id = id; }
  int position() const { return m_position; }
  int version() const { return m_entry.verA; }
  NFC::MifareSAM::KeyEntry entry() const { return m_entry; }
  const Bytes& data(int which = A) const;
  void setData(const Bytes& value, int which = A);

  // "pos=%d, ver=%d, key=%s"; key A is shown only when asked for (the key tool's console).
  std::string toString(bool showKey = false) const;

  // The line form: id, position, verA, keyA, keyB, keyC, verB, verC, dfAID, dfKeyNo,
  // keyNoCEK, keyVCEK, refNoKUC, SET, extSET.
  std::string toCSV(const char* separator) const;
  // From a line of 15 fields, or of 4 (anything, position, version, key A). Any other
  // count gives an empty pointer and a warning naming only the first field. Bad hex in a
  // key field throws std::invalid_argument ("Odd length!", "Not a hex digit!").
  static std::shared_ptr<Key> fromCSV(const std::string& line, const char* separator);
  // Whether the line is one fromCSV reads whole: 15 or 4 fields, each integer field a number
  // in its automatic base ("0x" hexadecimal, a leading "0" octal, else decimal with an
  // optional sign), each hexadecimal attribute (dfAID, SET, extSET) hexadecimal digits, each
  // key value an even number of them (none for a value not given). The id may be any text.
  static bool isKeyLine(const std::string& line, const char* separator);
  // Splits at every delimiter character, keeping empty fields (a text without delimiters,
  // also the empty text, is one field).
  static std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters);

  // Format 1: an array of 15 elements; 2: an object of the 15 named members; any other: the
  // unlock-key object {"data", "position", "version"}. Key values hidden show "********".
  json toJson(bool showKeys, int format) const;
  // From any of the three forms. Wrong member types raise the JSON library's type errors,
  // a missing member its out_of_range error; an array of another length than 15, a number
  // beyond 64 bits and bad hex raise std::invalid_argument. Never an empty pointer.
  static std::shared_ptr<Key> fromJson(const json& value);

 private:
  Key() = default;
  static std::shared_ptr<Key> fromJsonArray(const json& value);
  static std::shared_ptr<Key> fromJsonObject(const json& value);
  static std::shared_ptr<Key> fromJsonUnlockKey(const json& value);

  std::string m_id;
  int32_t m_position = 0;
  NFC::MifareSAM::KeyEntry m_entry;
};

}  // namespace RFID
