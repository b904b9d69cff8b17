#pragma once
// A card key that a layout uses in clear, without a SAM: a setting of 32 hexadecimal digits,
// 16 zero bytes (a card or application not personalised) until set. It is a secret: it never
// reaches a log line or a printout, and a refused text is not echoed.

#include <mutex>
#include <string>

#include "NFC/Common/Bytes.h"

namespace RFID {

class ClearKeySetting {
 public:
  static constexpr size_t KeyLength = 16;

  // `name` is the setting's name, used in messages about it (never with its value).
  explicit ClearKeySetting(std::string name);
  ~ClearKeySetting();
  ClearKeySetting(const ClearKeySetting&) = delete;
  ClearKeySetting& operator=(const ClearKeySetting&) = delete;

  // Throws std::invalid_argument for anything but 32 hexadecimal digits; the key stays as it was.
  void set(const std::string& hex);
  NFC::Bytes get() const;
  // Whether it is the all-zero key.
  bool isDefault() const;
  const std::string& name() const { return m_name; }
  // What a settings printout shows for it.
  static std::string printable() { return "********"; }

 private:
  const std::string m_name;
  mutable std::mutex m_mutex;
  NFC::Bytes m_key;
};

}  // namespace RFID
