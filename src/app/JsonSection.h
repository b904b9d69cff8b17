#pragma once
// One section of the configuration file: a JSON object that starts from its defaults and
// takes the given members over them (LinuxLib::mergeSettings: a member left out keeps its
// default, also inside an object of settings; members the defaults do not know stay). Getters
// read with the JSON library's typed conversion; check() reads every member once and refuses
// the first bad one by name, so a wrong type ends start-up rather than a later read.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/JsonSettings.h"

namespace IPC {

// Hexadecimal text as bytes; std::invalid_argument saying what is wrong with it, then `takes`
// (what the setting takes). Never quotes the text, which may be a key.
std::vector<uint8_t> hexBytes(const std::string& text, const std::string& takes);

class JsonSection {
 public:
  const nlohmann::json& toJson() const { return m_section; }
  // The members of an object over the current ones; anything but an object is refused
  // (LinuxLib::BadSetting naming the section).
  void fromJson(const nlohmann::json& section);
  // Reads every setting; LinuxLib::BadSetting naming the first bad one ("<section>.<member>").
  virtual void check() const = 0;

 protected:
  JsonSection(std::string name, nlohmann::json defaults);
  JsonSection(std::string name, nlohmann::json defaults, const nlohmann::json& section);
  virtual ~JsonSection() = default;
  JsonSection(const JsonSection&) = default;
  JsonSection& operator=(const JsonSection&) = default;

  template <typename T>
  T get(const char* member) const {
    return m_section.at(member).get<T>();
  }
  void set(const char* member, nlohmann::json value);
  // The member's hexadecimal text as bytes; std::invalid_argument unless it is one of the
  // lengths given (0 allowed only when listed), saying the lengths it takes.
  std::vector<uint8_t> keyBytes(const char* member, std::initializer_list<size_t> lengths) const;
  // Reads one member as a T and passes it to `test` (which may throw), turning a failure into
  // the BadSetting of check().
  template <typename T, typename Test>
  void checkMember(const char* member, Test test) const {
    LinuxLib::checkSetting(m_name + "." + member, [&] { test(get<T>(member)); });
  }
  template <typename T>
  void checkMember(const char* member) const {
    checkMember<T>(member, [](const T&) {});
  }
  [[noreturn]] void fail(const std::string& member, const std::string& reason) const;

 private:
  std::string m_name;
  nlohmann::json m_section;
};

}  // namespace IPC
