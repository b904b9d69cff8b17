#pragma once
// Reads the arguments of one SAM command from a peer's JSON and refuses any value that is
// missing, of the wrong JSON type or out of its range by throwing Invalid, which names the
// argument and never its value. Nothing is sent to a SAM before every argument has been read.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"

namespace RFID {

class SamCommandArguments {
 public:
  using json = nlohmann::json;
  using Bytes = std::vector<uint8_t>;

  class Invalid : public std::runtime_error {
   public:
    explicit Invalid(const std::string& argument);
    const std::string& argument() const { return m_argument; }

   private:
    std::string m_argument;
  };

  // When an optional argument counts as given: as soon as the member exists (a null then
  // fails as a value of the wrong type), or only when its value is not null.
  enum class Presence { Member, Value };

  // A key entry of the SAM named by a key object: position and version, each a byte.
  struct KeyReference {
    uint8_t position = 0;
    uint8_t version = 0;
  };

  explicit SamCommandArguments(const json& args) : m_args(args) {}

  // The arguments are an object holding the member with a value other than null.
  bool contains(const std::string& name) const;
  bool given(const std::string& name, Presence presence) const;

  long long integer(const std::string& name, long long min, long long max) const;
  uint8_t byte(const std::string& name) const { return static_cast<uint8_t>(integer(name, 0, 0xFF)); }
  bool boolean(const std::string& name) const;
  // Hex text of either case and even length.
  Bytes hex(const std::string& name) const;
  std::string text(const std::string& name) const;
  // A key object ("position", "version", optionally "data") naming a SAM key entry.
  KeyReference keyReference(const std::string& name) const;
  // A key object that carries its value in "data" (hex); position and version bytes.
  std::shared_ptr<Key> keyWithValue(const std::string& name) const;

  std::optional<long long> optionalInteger(const std::string& name, long long min, long long max,
                                           Presence presence) const;
  std::optional<Bytes> optionalHex(const std::string& name, Presence presence) const;

 private:
  const json& required(const std::string& name) const;

  const json& m_args;
};

}  // namespace RFID
