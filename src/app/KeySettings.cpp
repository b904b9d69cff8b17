#include "src/app/KeySettings.h"

#include <algorithm>
#include <stdexcept>

#include "Korvel/SAM/KeyStore.h"
#include "Korvel/UltralightCCardReader.h"
#include "NFC/Protocols/DESFire.h"
#include "core/String.h"

namespace IPC {

namespace {

std::string hex(const std::vector<uint8_t>& bytes) { return LinuxLib::String::toHex(bytes); }

}  // namespace

KeySettings::KeySettings() : JsonSection("keys", defaults()) {}

KeySettings::KeySettings(const nlohmann::json& section) : JsonSection("keys", defaults(), section) {}

nlohmann::json KeySettings::defaults() {
  return {{"desfireFallbackKey", hex(Bytes(16, 0))},
          {"ultralightCDefaultKey", hex(RFID::UltralightCCardReader::FactoryKey)},
          {"keyStoreSecret", ""},
          {"keyToolPassword", ""}};
}

KeySettings::Bytes KeySettings::keyBytes(const char* member, std::initializer_list<size_t> lengths) const {
  const auto text = get<std::string>(member);
  Bytes bytes;
  try {
    bytes = LinuxLib::String::fromHex(text);
  } catch (const std::exception&) {
    throw std::invalid_argument("not hexadecimal text");
  }
  if (std::find(lengths.begin(), lengths.end(), bytes.size()) == lengths.end())
    throw std::invalid_argument("a key of " + std::to_string(bytes.size()) + " bytes is not allowed");
  return bytes;
}

KeySettings::Bytes KeySettings::desfireFallbackKey() const { return keyBytes("desfireFallbackKey", {16}); }
KeySettings::Bytes KeySettings::ultralightCDefaultKey() const { return keyBytes("ultralightCDefaultKey", {16}); }
KeySettings::Bytes KeySettings::keyStoreSecret() const { return keyBytes("keyStoreSecret", {0, 24}); }

KST::Settings KeySettings::keyToolSettings() const { return {keyToolPassword(), keyStoreSecret()}; }

void KeySettings::apply() const {
  NFC::DESFire::setFallbackKey(desfireFallbackKey());
  RFID::UltralightCCardReader::setDefaultKey(ultralightCDefaultKey());
  const Bytes secret = keyStoreSecret();
  if (!secret.empty()) RFID::KeyStore::setSecret(secret);
}

void KeySettings::check() const {
  checkMember<std::string>("desfireFallbackKey", [this](const std::string&) { desfireFallbackKey(); });
  checkMember<std::string>("ultralightCDefaultKey", [this](const std::string&) { ultralightCDefaultKey(); });
  checkMember<std::string>("keyStoreSecret", [this](const std::string&) { keyStoreSecret(); });
  checkMember<std::string>("keyToolPassword");
}

}  // namespace IPC
