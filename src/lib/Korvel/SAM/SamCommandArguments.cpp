#include "Korvel/SAM/SamCommandArguments.h"

#include "Korvel/SAM/SamCommandProtocol.h"

namespace RFID {

SamCommandArguments::Invalid::Invalid(const std::string& argument)
    : std::runtime_error("invalid or missing argument \"" + argument + "\""), m_argument(argument) {}

bool SamCommandArguments::contains(const std::string& name) const {
  if (!m_args.is_object()) return false;
  const auto member = m_args.find(name);
  return member != m_args.end() && !member->is_null();
}

bool SamCommandArguments::given(const std::string& name, Presence presence) const {
  if (presence == Presence::Value) return contains(name);
  return m_args.is_object() && m_args.contains(name);
}

const SamCommandArguments::json& SamCommandArguments::required(const std::string& name) const {
  if (!contains(name)) throw Invalid(name);
  return m_args.at(name);
}

long long SamCommandArguments::integer(const std::string& name, long long min, long long max) const {
  // A whole number in whatever form the JSON gives it (3, 3.0, 3e0); a fraction is refused.
  const auto number = SamCommand::integer(required(name), min, max);
  if (!number) throw Invalid(name);
  return *number;
}

bool SamCommandArguments::boolean(const std::string& name) const {
  const json& value = required(name);
  if (!value.is_boolean()) throw Invalid(name);
  return value.get<bool>();
}

SamCommandArguments::Bytes SamCommandArguments::hex(const std::string& name) const {
  auto bytes = SamCommand::fromHex(required(name));
  if (!bytes) throw Invalid(name);
  return *bytes;
}

std::string SamCommandArguments::text(const std::string& name) const {
  const json& value = required(name);
  if (!value.is_string()) throw Invalid(name);
  return value.get<std::string>();
}

SamCommandArguments::KeyReference SamCommandArguments::keyReference(const std::string& name) const {
  const SamCommandArguments key(required(name));
  if (!key.m_args.is_object()) throw Invalid(name);
  try {
    return {key.byte("position"), key.byte("version")};
  } catch (const Invalid&) {
    throw Invalid(name);
  }
}

std::shared_ptr<Key> SamCommandArguments::keyWithValue(const std::string& name) const {
  const KeyReference reference = keyReference(name);
  const SamCommandArguments key(m_args.at(name));
  Bytes value;
  try {
    value = key.hex("data");
  } catch (const Invalid&) {
    throw Invalid(name);
  }
  if (value.empty()) throw Invalid(name);
  return std::make_shared<Key>(reference.position, reference.version, value);
}

std::optional<long long> SamCommandArguments::optionalInteger(const std::string& name, long long min,
                                                              long long max, Presence presence) const {
  if (!given(name, presence)) return std::nullopt;
  return integer(name, min, max);
}

std::optional<SamCommandArguments::Bytes> SamCommandArguments::optionalHex(const std::string& name,
                                                                           Presence presence) const {
  if (!given(name, presence)) return std::nullopt;
  return hex(name);
}

}  // namespace RFID
