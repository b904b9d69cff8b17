#pragma once
// The "rfid" section of the configuration: reader device, SAM and key-store settings, the
// card template tables, the remote SAM server and the key-store download host. It is one
// JSON object and nothing else; every getter reads it afresh and reports a missing member or
// a wrong type with the JSON library's own exceptions (out_of_range, type_error). check()
// reads them all at start-up and refuses the first bad one by name.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace RFID {

class Config {
 public:
  struct SAMServer {
    std::string broker;
    std::string username;
    std::string password;
    std::vector<std::string> topics;
  };

  // The key-store download host.
  struct HSM {
    std::string host;
    std::string user;
    std::string pass;
    std::string path;
    std::string mode;
    std::string cert;
    std::string templateName;  // member "template"
    bool verbose = false;
    bool verifyPeer = false;
    bool verifyHost = false;
    bool useTLS = false;
  };

  // The defaults.
  Config();
  // The defaults with the section's members over them (LinuxLib::mergeSettings): a member left
  // out keeps its default, also inside "tagTypes", "cardTypes", "samServer" and "hsm"; the
  // DESFire table ("cardTypes"."desfire") and lists are taken whole. A section that is not an
  // object raises the library's type_error. Logs a warning when key stores would be fetched
  // without TLS or without checking the host.
  explicit Config(const nlohmann::json& section);

  // The objects of the section whose member names are data, taken whole when merged.
  static const std::vector<nlohmann::json::json_pointer>& tables();

  // The section from its JSON text, checked whole: a syntax error, too deep a nesting or a
  // section that is not an object raise std::invalid_argument (a syntax error named only by
  // its place, as the text may hold passwords), a bad setting LinuxLib::BadSetting naming it,
  // so a bad section is refused at start-up rather than when a setting is first read.
  static Config parse(const std::string& text);

  // Reads every setting once; raises LinuxLib::BadSetting naming the first bad one
  // ("rfid.hsm.useTLS"), its reason without the JSON library's tag.
  void check() const;

  // Writes every default member, keeping members the defaults do not know.
  void defaults();
  // The section's members over the current ones, as the constructor merges them, with no
  // defaults applied first.
  void fromJson(const nlohmann::json& section);
  // The section as it is, secrets included: the form written to the configuration file.
  const nlohmann::json& toJson() const { return m_section; }
  // The section as compact JSON with passwords and keys masked: the form for printouts.
  std::string toPrintable() const;

  std::string device() const;
  unsigned baudrate() const;
  unsigned tagTypesHF() const;
  unsigned tagTypesLF() const;
  unsigned samCheckPeriod() const;
  bool samEnabled() const;
  std::string samKeyStorePath() const;
  std::string firmwarePath() const;
  int initReTries() const;
  // A text gives the one name; an array its names in order; any other value is a type_error.
  std::vector<std::string> ultralightCardTemplates() const;
  // Application IDs from the member names read as hexadecimal ("A9C002" or "a9c002"; a name
  // that is no hexadecimal text gives 0); the later of two names for one ID wins.
  std::map<int, std::string> desfireCardTemplates() const;
  SAMServer samServer() const;
  // "verifyPeer" and "verifyHost" left out follow "useTLS": a TLS download checks the host
  // unless a member turns a check off.
  HSM hsm() const;

  void setDevice(const std::string& device);
  void setBaudrate(unsigned baudrate);
  void setTagTypesHF(unsigned mask);
  void setTagTypesLF(unsigned mask);
  void setSamCheckPeriod(unsigned milliseconds);
  void setSamEnabled(bool enabled);
  void setSamKeyStorePath(const std::string& path);
  void setFirmwarePath(const std::string& path);
  void setInitReTries(int retries);
  // Replaces "samServer" whole.
  void setSamServer(const SAMServer& server);
  // These two print the section (masked) on standard output once they have stored it.
  void setUltralightCardTemplates(const std::vector<std::string>& templates);
  // Stores each entry under its ID as six upper-case hexadecimal digits; other IDs stay.
  void setDesfireCardTemplates(const std::map<int, std::string>& templates);

 private:
  void warnAboutKeyStoreDownload() const;
  void print() const;

  nlohmann::json m_section = nlohmann::json::object();
};

// The settings that leave a TLS key-store download unchecked, named as the file names them
// ("hsm"."verifyPeer", "hsm"."verifyHost" or both); empty when both checks are on.
std::string uncheckedTlsSettings(const Config::HSM& host);

}  // namespace RFID
