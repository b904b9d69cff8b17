#pragma once
// The "keys" section: keys and passwords that were built in, each now a setting with the
// built-in value as its default. Key values are hexadecimal text; every member name ends in
// "Key", "Secret" or "Password", so printouts and logs show them masked.
//
//   "desfireFallbackKey"    DESFire key used without a SAM (development cards), 16 bytes
//   "ultralightCDefaultKey" 3DES key of Ultralight C cards not personalised yet, 16 bytes
//   "keyStoreSecret"        key of the enciphered (DAT) key stores, 24 bytes; empty: built in
//   "keyToolPassword"       operator password the key tool's -r asks for; empty: -r refuses
//   "pxwMasterKey"          card master key a PXW create puts on the card, 16 bytes
//   "veltroAccApplicationKey", "tvlmCardMasterKey", "tvlmApplicationKey"
//                           clear keys of the layouts that authenticate without a SAM, 16 bytes
// The last four are 16 zero bytes (cards not personalised) by default.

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
  Bytes pxwMasterKey() const;
  std::string keyToolPassword() const { return get<std::string>("keyToolPassword"); }
  // What the key tool needs of these settings.
  KST::Settings keyToolSettings() const;
  // The key tool runs before the configuration is loaded: it reads only the "keys" section
  // of the file at configPath and never creates or changes the file. Only the default file,
  // not one the command line named, may be missing: the defaults then apply. A file that
  // cannot be read or is not a configuration raises std::invalid_argument naming its path
  // and the cause, as a bad setting does naming the setting; the tool then does nothing.
  static KST::Settings forKeyTool(const std::string& configPath, bool named);

  // Hands the keys to the parts of the program that use them, process-wide.
  void apply() const;

  void check() const override;

 private:
  // A clear card key: 16 bytes.
  Bytes cardKey(const std::string& member) const;
};

}  // namespace IPC
