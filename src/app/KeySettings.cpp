#include "src/app/KeySettings.h"

#include <stdexcept>
#include <system_error>

#include "Korvel/Cards/PXW/MasterKey.h"
#include "Korvel/Cards/TVLMv1/CardReader.h"
#include "Korvel/Cards/Veltro/AccessCardReader.h"
#include "Korvel/Layouts/ClearKeySetting.h"
#include "Korvel/Readers/UltralightCCardReader.h"
#include "Korvel/SAM/KeyStore.h"
#include "NFC/Protocols/DESFire.h"
#include "core/String.h"
#include "src/app/Config.h"

namespace IPC {

namespace {

std::string hex(const std::vector<uint8_t>& bytes) { return LinuxLib::String::toHex(bytes); }

const KeySettings::Bytes NoCardKey(RFID::ClearKeySetting::KeyLength, 0);

// Each is its own member, named as the setting names itself.
std::vector<RFID::ClearKeySetting*> clearKeySettings() {
  return {&VeltroAcc::applicationKey(), &TVLMv1::cardMasterKey(), &TVLMv1::applicationKey()};
}

}  // namespace

KeySettings::KeySettings() : JsonSection("keys", defaults()) {}

KeySettings::KeySettings(const nlohmann::json& section) : JsonSection("keys", defaults(), section) {}

nlohmann::json KeySettings::defaults() {
  nlohmann::json defaults = {{"desfireFallbackKey", hex(Bytes(16, 0))},
                             {"ultralightCDefaultKey", hex(RFID::UltralightCCardReader::FactoryKey)},
                             {"keyStoreSecret", ""},
                             {"keyToolPassword", ""},
                             {"pxwMasterKey", hex(NoCardKey)}};
  for (const RFID::ClearKeySetting* setting : clearKeySettings()) defaults[setting->name()] = hex(NoCardKey);
  return defaults;
}

KeySettings::Bytes KeySettings::desfireFallbackKey() const { return keyBytes("desfireFallbackKey", {16}); }
KeySettings::Bytes KeySettings::ultralightCDefaultKey() const { return keyBytes("ultralightCDefaultKey", {16}); }
KeySettings::Bytes KeySettings::keyStoreSecret() const { return keyBytes("keyStoreSecret", {0, 24}); }
KeySettings::Bytes KeySettings::pxwMasterKey() const { return cardKey("pxwMasterKey"); }

KeySettings::Bytes KeySettings::cardKey(const std::string& member) const {
  return keyBytes(member.c_str(), {RFID::ClearKeySetting::KeyLength});
}

KST::Settings KeySettings::keyToolSettings() const { return {keyToolPassword(), keyStoreSecret()}; }

void KeySettings::apply() const {
  NFC::DESFire::setFallbackKey(desfireFallbackKey());
  RFID::UltralightCCardReader::setDefaultKey(ultralightCDefaultKey());
  const Bytes secret = keyStoreSecret();
  if (!secret.empty()) RFID::KeyStore::setSecret(secret);
  // The setters take exactly 32 hexadecimal digits: the checked bytes are handed on in that form.
  PXW::MasterKey::set(hex(pxwMasterKey()));
  for (RFID::ClearKeySetting* setting : clearKeySettings()) setting->set(hex(cardKey(setting->name())));
}

void KeySettings::check() const {
  checkMember<std::string>("desfireFallbackKey", [this](const std::string&) { desfireFallbackKey(); });
  checkMember<std::string>("ultralightCDefaultKey", [this](const std::string&) { ultralightCDefaultKey(); });
  checkMember<std::string>("keyStoreSecret", [this](const std::string&) { keyStoreSecret(); });
  checkMember<std::string>("keyToolPassword");
  checkMember<std::string>("pxwMasterKey", [this](const std::string&) { pxwMasterKey(); });
  for (const RFID::ClearKeySetting* setting : clearKeySettings()) {
    const std::string& member = setting->name();
    checkMember<std::string>(member.c_str(), [this, &member](const std::string&) { cardKey(member); });
  }
}

KST::Settings KeySettings::forKeyTool(const std::string& configPath, bool named) {
  const auto unreadable = [&](const std::string& cause) { return Config::unreadable(configPath, cause); };
  nlohmann::json document = nlohmann::json::object();
  try {
    document = Config::readDocument(configPath);
  } catch (const std::system_error& e) {
    if (named || e.code() != std::errc::no_such_file_or_directory) throw unreadable(e.code().message());
  } catch (const std::exception& e) {
    throw unreadable(e.what());
  }
  if (!document.is_object()) throw unreadable("it is not a JSON object");
  const nlohmann::json keys = document.contains("keys") ? document.at("keys") : nlohmann::json::object();
  if (!keys.is_object()) throw unreadable("its \"keys\" is not a JSON object");
  const KeySettings settings(keys);
  settings.check();
  return settings.keyToolSettings();
}

}  // namespace IPC
