#pragma once
// One section of the configuration file: a JSON object that starts from its defaults and
// takes members over them whole (an object member replaces its default object; members the
// defaults do not know stay). Getters read with the JSON library's typed conversion, so a
// member of the wrong type raises its type_error; check() does that for every member at once.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace IPC {

class JsonSection {
 public:
  const nlohmann::json& toJson() const { return m_section; }
  // The members of an object over the current ones; anything but an object raises
  // type_error.
  void fromJson(const nlohmann::json& section);
  // Reads every setting; std::invalid_argument naming the first bad one ("<section>.<member>").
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
  // lengths given (0 allowed only when listed). Never quotes the text, which may be a key.
  std::vector<uint8_t> keyBytes(const char* member, std::initializer_list<size_t> lengths) const;
  // Reads one member as a T and passes it to `test` (which may throw), turning a failure into
  // the invalid_argument of check().
  template <typename T, typename Test>
  void checkMember(const char* member, Test test) const {
    try {
      test(get<T>(member));
    } catch (const std::exception& e) {
      fail(member, e.what());
    }
  }
  template <typename T>
  void checkMember(const char* member) const {
    checkMember<T>(member, [](const T&) {});
  }
  [[noreturn]] void fail(const char* member, const std::string& reason) const;

 private:
  std::string m_name;
  nlohmann::json m_section;
};

}  // namespace IPC
