#include "Korvel/Values/Config.h"

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Values/SecretMask.h"
#include "core/JsonNumber.h"
#include "core/JsonSettings.h"
#include "core/Log.h"
#include "core/String.h"
#include "core/VariantJson.h"

namespace RFID {

using LinuxLib::Log;
using nlohmann::json;

namespace {

const json& member(const json& object, const char* name) {
  return object.at(name);
}

const json& member(const json& object, const char* group, const char* name) {
  return object.at(group).at(name);
}

std::string textOf(const json& value) {
  return value.get<std::string>();
}

bool flagOf(const json& value) {
  return value.get<bool>();
}

const json& objectOf(const json& value) {
  if (!value.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + value.type_name(),
                                   static_cast<const json*>(nullptr));
  }
  return value;
}

// Any JSON number or boolean (true is 1), a fraction truncated. A value the type cannot
// hold is refused (a negative speed or 1e30 would otherwise wrap or be undefined).
using LinuxLib::integerOf;

// The three forms of a "verify" switch: given, or following "useTLS" when left out.
bool verifySwitch(const json& hsm, const char* name, bool useTLS) {
  return hsm.contains(name) ? flagOf(hsm.at(name)) : useTLS;
}

const json& defaultSection() {
  static const json section = {
      {"device", "/dev/rfid"},
      {"baudrate", 115200},
      {"tagTypes", {{"highFreq", 1}, {"lowFreq", 0}}},
      {"samCheckMsec", 600000},
      {"samEnabled", true},
      {"samKeyStorePath", "./keystore"},
      {"firmwarePath", "."},
      {"initReTries", 0},
      {"cardTypes",
       {{"ultralight", {"OrvoLUC", "OrvoLUCv2"}},
        {"desfire", {{"A9C002", "OrvoDESv2"}, {"A9C003", "OrvoDESv3"}, {"A9C004", "OrvoDESv4"}}}}},
      {"samServer",
       {{"broker", ""},
        {"username", ""},
        {"password", ""},
        {"topics", {"orvo/rfid", "orvo/+/rfid", "orvo/+/+/rfid"}}}},
      {"hsm",
       {{"host", ""},
        {"user", ""},
        {"pass", ""},
        {"path", ""},
        {"mode", "passive"},
        {"template", ""},
        {"cert", ""},
        {"verbose", false},
        // "verifyPeer" and "verifyHost" are left out: switching "useTLS" on in a written file
        // then checks the server's certificate and host name unless a member turns one off.
        {"useTLS", false}}},
  };
  return section;
}

}  // namespace

Config::Config() {
  defaults();
}

Config::Config(const json& section) {
  defaults();
  fromJson(section);
  warnAboutKeyStoreDownload();
}

const std::vector<json::json_pointer>& Config::tables() {
  static const std::vector<json::json_pointer> tables = {json::json_pointer("/cardTypes/desfire")};
  return tables;
}

Config Config::parse(const std::string& text) {
  const std::string bad = "Bad \"rfid\" configuration: ";
  json section;
  try {
    // The parser's own message quotes the text around a syntax error: a password, maybe.
    section = LinuxLib::VariantJson::parseConfidential(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(bad + e.what());
  }
  if (!section.is_object()) throw std::invalid_argument(bad + "it is not a JSON object");
  const Config config(section);
  config.check();
  return config;
}

void Config::check() const {
  const auto group = [this](const char* name) { return [this, name] { objectOf(member(m_section, name)); }; };
  const auto text = [this](const char* group, const char* name) {
    return [this, group, name] { textOf(member(m_section, group, name)); };
  };
  const auto flag = [this](const char* group, const char* name) {
    return [this, group, name] { flagOf(member(m_section, group, name)); };
  };
  // Groups before their members, so that a group of a wrong type is named as the group.
  const std::pair<const char*, std::function<void()>> settings[] = {
      {"device", [this] { device(); }},
      {"baudrate", [this] { baudrate(); }},
      {"tagTypes", group("tagTypes")},
      {"tagTypes.highFreq", [this] { tagTypesHF(); }},
      {"tagTypes.lowFreq", [this] { tagTypesLF(); }},
      {"samCheckMsec", [this] { samCheckPeriod(); }},
      {"samEnabled", [this] { samEnabled(); }},
      {"samKeyStorePath", [this] { samKeyStorePath(); }},
      {"firmwarePath", [this] { firmwarePath(); }},
      {"initReTries", [this] { initReTries(); }},
      {"cardTypes", group("cardTypes")},
      {"cardTypes.ultralight", [this] { ultralightCardTemplates(); }},
      {"cardTypes.desfire", [this] { desfireCardTemplates(); }},
      {"samServer", group("samServer")},
      {"samServer.broker", text("samServer", "broker")},
      {"samServer.username", text("samServer", "username")},
      {"samServer.password", text("samServer", "password")},
      {"samServer.topics", [this] { member(m_section, "samServer", "topics").get<std::vector<std::string>>(); }},
      {"hsm", group("hsm")},
      {"hsm.host", text("hsm", "host")},
      {"hsm.user", text("hsm", "user")},
      {"hsm.pass", text("hsm", "pass")},
      {"hsm.path", text("hsm", "path")},
      {"hsm.mode", text("hsm", "mode")},
      {"hsm.cert", text("hsm", "cert")},
      {"hsm.template", text("hsm", "template")},
      {"hsm.verbose", flag("hsm", "verbose")},
      {"hsm.useTLS", flag("hsm", "useTLS")},
      {"hsm.verifyPeer", [this] { verifySwitch(member(m_section, "hsm"), "verifyPeer", false); }},
      {"hsm.verifyHost", [this] { verifySwitch(member(m_section, "hsm"), "verifyHost", false); }},
  };
  for (const auto& [name, read] : settings) LinuxLib::checkSetting(std::string("rfid.") + name, read);
}

void Config::defaults() {
  for (const auto& [name, value] : defaultSection().items()) m_section[name] = value;
}

void Config::fromJson(const json& section) {
  LinuxLib::mergeSettings(m_section, section, tables());
}

std::string Config::toPrintable() const {
  return maskedSecrets(m_section).dump();
}

std::string Config::device() const {
  return textOf(member(m_section, "device"));
}

unsigned Config::baudrate() const {
  return integerOf<unsigned>(member(m_section, "baudrate"), "baudrate");
}

unsigned Config::tagTypesHF() const {
  return integerOf<unsigned>(member(m_section, "tagTypes", "highFreq"), "highFreq");
}

unsigned Config::tagTypesLF() const {
  return integerOf<unsigned>(member(m_section, "tagTypes", "lowFreq"), "lowFreq");
}

unsigned Config::samCheckPeriod() const {
  return integerOf<unsigned>(member(m_section, "samCheckMsec"), "samCheckMsec");
}

bool Config::samEnabled() const {
  return flagOf(member(m_section, "samEnabled"));
}

std::string Config::samKeyStorePath() const {
  return textOf(member(m_section, "samKeyStorePath"));
}

std::string Config::firmwarePath() const {
  return textOf(member(m_section, "firmwarePath"));
}

int Config::initReTries() const {
  return integerOf<int>(member(m_section, "initReTries"), "initReTries");
}

std::vector<std::string> Config::ultralightCardTemplates() const {
  const json& value = member(m_section, "cardTypes", "ultralight");
  if (value.is_string()) return {textOf(value)};
  if (!value.is_array()) {
    throw json::type_error::create(302, std::string("type must be string or array, but is ") + value.type_name(),
                                   static_cast<const json*>(nullptr));
  }
  std::vector<std::string> names;
  for (const json& name : value) names.push_back(textOf(name));
  return names;
}

std::map<int, std::string> Config::desfireCardTemplates() const {
  std::map<int, std::string> templates;
  for (const auto& [id, name] : objectOf(member(m_section, "cardTypes", "desfire")).items()) {
    templates[static_cast<int>(LinuxLib::String::toInteger(id, 16))] = textOf(name);
  }
  return templates;
}

Config::SAMServer Config::samServer() const {
  const json& server = member(m_section, "samServer");
  return {textOf(server.at("broker")), textOf(server.at("username")), textOf(server.at("password")),
          server.at("topics").get<std::vector<std::string>>()};
}

Config::HSM Config::hsm() const {
  const json& hsm = member(m_section, "hsm");
  HSM result;
  result.host = textOf(hsm.at("host"));
  result.user = textOf(hsm.at("user"));
  result.pass = textOf(hsm.at("pass"));
  result.path = textOf(hsm.at("path"));
  result.mode = textOf(hsm.at("mode"));
  result.cert = textOf(hsm.at("cert"));
  result.templateName = textOf(hsm.at("template"));
  result.verbose = flagOf(hsm.at("verbose"));
  result.useTLS = flagOf(hsm.at("useTLS"));
  result.verifyPeer = verifySwitch(hsm, "verifyPeer", result.useTLS);
  result.verifyHost = verifySwitch(hsm, "verifyHost", result.useTLS);
  return result;
}

void Config::setDevice(const std::string& device) {
  m_section["device"] = device;
}

void Config::setBaudrate(unsigned baudrate) {
  m_section["baudrate"] = baudrate;
}

void Config::setTagTypesHF(unsigned mask) {
  m_section["tagTypes"]["highFreq"] = mask;
}

void Config::setTagTypesLF(unsigned mask) {
  m_section["tagTypes"]["lowFreq"] = mask;
}

void Config::setSamCheckPeriod(unsigned milliseconds) {
  m_section["samCheckMsec"] = milliseconds;
}

void Config::setSamEnabled(bool enabled) {
  m_section["samEnabled"] = enabled;
}

void Config::setSamKeyStorePath(const std::string& path) {
  m_section["samKeyStorePath"] = path;
}

void Config::setFirmwarePath(const std::string& path) {
  m_section["firmwarePath"] = path;
}

void Config::setInitReTries(int retries) {
  m_section["initReTries"] = retries;
}

void Config::setSamServer(const SAMServer& server) {
  m_section["samServer"] = {{"broker", server.broker},
                            {"username", server.username},
                            {"password", server.password},
                            {"topics", server.topics}};
}

void Config::setUltralightCardTemplates(const std::vector<std::string>& templates) {
  m_section["cardTypes"]["ultralight"] = templates;
  print();
}

void Config::setDesfireCardTemplates(const std::map<int, std::string>& templates) {
  for (const auto& [id, name] : templates) {
    m_section["cardTypes"]["desfire"][LinuxLib::String::format("%06X", static_cast<unsigned>(id))] = name;
    print();
  }
}

void Config::warnAboutKeyStoreDownload() const {
  HSM host;
  try {
    host = hsm();
  } catch (const json::exception&) {
    return;  // reported where the settings are read
  }
  if (host.host.empty()) return;
  if (!host.useTLS) {
    Log::warning("[Config] Key stores are fetched from %s without TLS", host.host.c_str());
  } else if (!host.verifyPeer || !host.verifyHost) {
    Log::warning("[Config] Key stores are fetched from %s with %s off: the server's %s not checked",
                 host.host.c_str(), uncheckedTlsSettings(host).c_str(),
                 !host.verifyPeer && !host.verifyHost ? "certificate and host name are"
                 : !host.verifyPeer                   ? "certificate is"
                                                      : "host name is");
  }
}

std::string uncheckedTlsSettings(const Config::HSM& host) {
  if (host.verifyPeer && host.verifyHost) return "";
  if (!host.verifyPeer && !host.verifyHost) return "\"hsm\".\"verifyPeer\" and \"hsm\".\"verifyHost\"";
  return !host.verifyPeer ? "\"hsm\".\"verifyPeer\"" : "\"hsm\".\"verifyHost\"";
}

void Config::print() const {
  std::printf("%s\n", toPrintable().c_str());
  std::fflush(stdout);
}

}  // namespace RFID
