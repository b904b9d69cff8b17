#include "src/app/ProcessWideSettings.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "Korvel/Cards/QjTicket/Diversification.h"
#include "Korvel/Cards/ZelLUC/KeyFile.h"
#include "NFC/Drivers/RemoteReader/Firmware.h"
#include "core/JsonNumber.h"
#include "core/JsonSettings.h"
#include "core/String.h"

namespace IPC {

namespace {

constexpr const char* Section = "rfid";
constexpr const char* MonetMember = "monet";

template <typename T>
struct Field {
  const char* name;
  T Monet::Settings::*field;
};

// The datagram filter compares the sender's address as text: only the dotted form matches.
std::string ipv4Address(const nlohmann::json& value) {
  const auto text = value.get<std::string>();
  in_addr address{};
  char canonical[INET_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1 ||
      !::inet_ntop(AF_INET, &address, canonical, sizeof canonical) || text != canonical)
    throw std::invalid_argument("not an IPv4 address in dotted form");
  return text;
}

uint16_t port(const nlohmann::json& value) {
  const auto number = LinuxLib::wholeNumberOf<uint16_t>(value);
  if (!number || *number < 1) throw std::invalid_argument("must be a port number from 1 to 65535");
  return *number;
}

std::string nonEmptyText(const nlohmann::json& value) {
  auto text = value.get<std::string>();
  if (text.empty()) throw std::invalid_argument("must not be empty");
  return text;
}

std::vector<std::string> nonEmptyTexts(const nlohmann::json& value) {
  if (!value.is_array()) throw std::invalid_argument("must be an array of texts");
  std::vector<std::string> texts;
  for (const auto& entry : value) texts.push_back(nonEmptyText(entry));
  return texts;
}

// Hexadecimal text of 1 to 16 bytes (an application identifier is at most 16).
std::vector<uint8_t> shortHex(const nlohmann::json& value) {
  constexpr const char* takes = "it takes 1 to 16 bytes (2 to 32 hexadecimal digits)";
  const std::vector<uint8_t> bytes = hexBytes(value.get<std::string>(), takes);
  if (bytes.empty() || bytes.size() > 16) throw std::invalid_argument(std::string("must hold 1 to 16 bytes; ") + takes);
  return bytes;
}

std::vector<std::vector<uint8_t>> aidList(const nlohmann::json& value) {
  if (!value.is_array() || value.empty()) throw std::invalid_argument("must be a non-empty array of hexadecimal texts");
  std::vector<std::vector<uint8_t>> aids;
  for (const auto& entry : value) aids.push_back(shortHex(entry));
  return aids;
}

std::vector<std::string> hexTexts(const std::vector<std::vector<uint8_t>>& list) {
  std::vector<std::string> texts;
  for (const auto& bytes : list) texts.push_back(LinuxLib::String::toHex(bytes));
  return texts;
}

// A program and its arguments.
std::vector<std::string> command(const nlohmann::json& value) {
  auto words = nonEmptyTexts(value);
  if (words.empty()) throw std::invalid_argument("must name a program");
  return words;
}

const Field<std::string> Addresses[] = {{"terminalAddress", &Monet::Settings::terminalAddress},
                                        {"listenAddress", &Monet::Settings::listenAddress}};
const Field<uint16_t> Ports[] = {{"bProtocolPort", &Monet::Settings::bProtocolPort},
                                 {"nProtocolPort", &Monet::Settings::nProtocolPort},
                                 {"bProtocolListenPort", &Monet::Settings::bProtocolListenPort},
                                 {"nProtocolListenPort", &Monet::Settings::nProtocolListenPort},
                                 {"sideChannelPort", &Monet::Settings::sideChannelPort}};
const Field<std::string> Paths[] = {{"pppInterfaceDir", &Monet::Settings::pppInterfaceDir},
                                    {"setserialProgram", &Monet::Settings::setserialProgram},
                                    {"pppdProgram", &Monet::Settings::pppdProgram}};
constexpr const char* RestartCommand = "restartCommand";
constexpr const char* AidListPrefix = "aidListPrefix";
constexpr const char* DefaultAids = "defaultAids";

nlohmann::json monetDefaults() {
  const Monet::Settings builtIn;
  nlohmann::json monet = nlohmann::json::object();
  for (const auto& [name, field] : Addresses) monet[name] = builtIn.*field;
  for (const auto& [name, field] : Ports) monet[name] = builtIn.*field;
  for (const auto& [name, field] : Paths) monet[name] = builtIn.*field;
  monet[RestartCommand] = builtIn.restartCommand;
  monet[AidListPrefix] = LinuxLib::String::toHex(builtIn.aidListPrefix);
  monet[DefaultAids] = hexTexts(builtIn.defaultAids);
  return monet;
}

}  // namespace

ProcessWideSettings::ProcessWideSettings() : JsonSection(Section, defaults()) {}

ProcessWideSettings::ProcessWideSettings(const nlohmann::json& section)
    : JsonSection(Section, defaults(), section) {}

nlohmann::json ProcessWideSettings::defaults() {
  return {{"qjTicketDiversificationPrefix", QjTicket::DiversificationPrefix::Default},
          {"zelLucKeyDirectories", ZelLUC::KeyFile::defaultDirectories()},
          {MonetMember, monetDefaults()}};
}

uint8_t ProcessWideSettings::qjTicketDiversificationPrefix() const {
  const auto prefix = get<nlohmann::json>("qjTicketDiversificationPrefix");
  const auto number = LinuxLib::wholeNumberOf<uint8_t>(prefix);
  if (!number) throw std::invalid_argument("must be a whole number from 0 to 255");
  return *number;
}

std::vector<std::string> ProcessWideSettings::zelLucKeyDirectories() const {
  return nonEmptyTexts(get<nlohmann::json>("zelLucKeyDirectories"));
}

Monet::Settings ProcessWideSettings::monet(const std::string& configPath) const {
  const auto monet = get<nlohmann::json>(MonetMember);
  if (!monet.is_object()) fail(MonetMember, "type must be object, but is " + std::string(monet.type_name()));
  Monet::Settings settings;
  settings.configFile = configPath;
  // Reads one member (a member left out of the file has its default here), naming it when it
  // is refused.
  const auto read = [&](const char* name, auto convert, auto& target) {
    try {
      target = convert(monet.at(name));
    } catch (const std::exception& e) {
      fail(std::string(MonetMember) + "." + name, LinuxLib::settingErrorText(e));
    }
  };
  for (const auto& [name, field] : Addresses) read(name, ipv4Address, settings.*field);
  for (const auto& [name, field] : Ports) read(name, port, settings.*field);
  for (const auto& [name, field] : Paths) read(name, nonEmptyText, settings.*field);
  read(RestartCommand, command, settings.restartCommand);
  read(AidListPrefix, shortHex, settings.aidListPrefix);
  read(DefaultAids, aidList, settings.defaultAids);
  return settings;
}

void ProcessWideSettings::apply(const std::string& configPath) const {
  QjTicket::DiversificationPrefix::set(qjTicketDiversificationPrefix());
  ZelLUC::KeyFile::setDirectories(zelLucKeyDirectories());
  Monet::Settings::setDefaults(monet(configPath));
  RemoteReader::FirmwareFile::setConfigFile(configPath);
}

void ProcessWideSettings::check() const {
  checkMember<nlohmann::json>("qjTicketDiversificationPrefix",
                              [this](const nlohmann::json&) { qjTicketDiversificationPrefix(); });
  checkMember<nlohmann::json>("zelLucKeyDirectories",
                              [this](const nlohmann::json&) { zelLucKeyDirectories(); });
  monet(std::string());  // the path plays no part in the check
}

}  // namespace IPC
