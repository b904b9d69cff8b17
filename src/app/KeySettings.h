#pragma once
// The "keys" section: keys and passwords that were built in, each now a setting with the
// built-in value as its default. Key values are hexadecimal text; every member name ends in
// "Key", "Secret" or "Password", so printouts and logs show them masked.
//
//   "desfireFallbackKey"    DESFire key used without a SAM (development cards), 16 bytes
//   "ultralightCDefaultKey" 3DES key of Ultralight C cards not personalised yet, 16 bytes
//   "keyStoreSecret"        key of the enciphered (DAT) key stores, 24 bytes; empty: built in
//   "keyToolPassword"       operator password the key tool's -r asks for; empty: -r refuses

#include <cstdint>
#include <string>
#include <vector>

#include "Korvel/SAM/KeyTool.h"
#include "src/app/JsonSection.h"

namespace IPC {

class KeySettings : public JsonSection {
 public:
  using Bytes = std::vector<uint8_t>;

  KeySettings();
  explicit KeySettings(const nlohmann::json& section);

  static nlohmann::json defaults();

  Bytes desfireFallbackKey() const;
  Bytes ultralightCDefaultKey() const;
  Bytes keyStoreSecret() const;
  std::string keyToolPassword() const { return get<std::string>("keyToolPassword"); }
  // What the key tool needs of these settings.
  KST::Settings keyToolSettings() const;

  // Hands the keys to the parts of the program that use them, process-wide.
  void apply() const;

  void check() const override;

 private:
  // The member's hexadecimal text as bytes; std::invalid_argument unless it is one of the
  // lengths given (0 allowed only when listed). Never quotes the text.
  Bytes keyBytes(const char* member, std::initializer_list<size_t> lengths) const;
};

}  // namespace IPC
