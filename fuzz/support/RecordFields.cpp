/*
 * Picks one flag or integer of a record and changes it in place, so that the caller learns from
 * the returned key what was altered.
 */
#include "fuzz/support/RecordFields.h"

#include <vector>

namespace Fuzz {

namespace {

bool isField(const std::string& key, const LinuxLib::Variant& value) {
  using LinuxLib::Variant;
  if (key.size() >= 5 && key.compare(key.size() - 5, 5, "_size") == 0) return false;
  return value.type() == Variant::Bool || value.type() == Variant::Int || value.type() == Variant::UInt;
}

}  // namespace

std::string changeField(LinuxLib::VariantMap& data, uint16_t index, uint8_t amount) {
  using LinuxLib::Variant;
  if (amount == 0) return {};
  std::vector<std::string> keys;
  for (const auto& [key, value] : data)
    if (isField(key, value)) keys.push_back(key);
  if (keys.empty()) return {};
  // The index wraps over the eligible keys: with 3 of them, index 7 picks keys[1].
  const std::string& key = keys[index % keys.size()];
  const Variant& value = data[key];
  // A flag flips whatever the amount; numbers only grow, by 1 to 255.
  if (value.type() == Variant::Bool)
    data.set(key, Variant(!value.toBool()));
  else if (value.type() == Variant::Int)
    data.set(key, Variant(value.toInt64() + amount));
  else
    data.set(key, Variant(value.toUInt64() + amount));
  return key;
}

}  // namespace Fuzz
