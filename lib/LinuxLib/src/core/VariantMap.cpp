#include "core/VariantMap.h"

#include <algorithm>
#include <list>
#include <set>
#include <stdexcept>

#include "core/String.h"
#include "core/VariantJson.h"

namespace LinuxLib {

using json = nlohmann::json;

namespace {

const std::string sizePart = "_size";

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Builds the nested JSON form one entry at a time, in key order.
class JsonBuilder {
 public:
  // Array gaps are padded with nulls. Every slot that holds something is reached by at
  // least one key part, so slots beyond the number of key parts are padding; allowing only
  // a fixed amount of it keeps a member named "100000000" from allocating a huge array.
  static constexpr std::size_t maxPadding = 65536;

  // `left`: where a lenient build puts the keys of what it leaves out; none for a strict one.
  JsonBuilder(std::size_t keyParts, std::vector<std::string>* left)
      : m_slotBudget(keyParts + maxPadding), m_left(left) {}

  void add(const std::string& key, const Variant& value) {
    std::list<std::string> parts = String::tokenize(key, "/");
    if (parts.empty()) return;
    VariantJson::checkDepth(parts.size(), key);
    if (std::find(parts.begin(), parts.end(), sizePart) != parts.end()) {
      // A count is not written as a member: it gives its array's length (below).
      if (parts.back() == sizePart) {
        parts.pop_back();
        m_counts.push_back({std::move(parts), key, value});
      }
      return;
    }
    json* level = &m_root;
    for (const std::string& part : parts) level = &child(*level, part, key);
    try {
      *level = VariantJson::toJson(value);
    } catch (const std::exception&) {
      if (!m_left) throw;
      *level = value.toString();
    }
  }

  // An array is as long as its count says, or as its highest element if that is more; a
  // slot that no key reaches is null (an element that was an empty object left no entry and
  // comes back as null: it carried nothing).
  json finish() {
    for (const Count& count : m_counts) {
      try {
        applyCount(count);
      } catch (const std::exception&) {
        if (!m_left) throw;
        m_left->push_back(count.key);
      }
    }
    return std::move(m_root);
  }

 private:
  struct Count {
    std::list<std::string> parent;
    std::string key;
    Variant value;
  };

  void applyCount(const Count& count) {
    const std::size_t length = lengthOf(count.value);
    // The array as far as the entries made it, without making levels for a count that cannot
    // be given: none of it is left behind then.
    const json* held = &m_root;
    for (auto part = count.parent.begin(); held != nullptr && part != count.parent.end(); ++part) {
      if (!fits(*held, *part)) return;
      held = reached(*held, *part);
    }
    const std::size_t slots = held == nullptr || held->is_null() ? 0 : held->size();
    if (held != nullptr && !held->is_null() && !held->is_array()) return;
    if (length > slots) grow(length - slots, count.key);
    json* level = &m_root;
    for (const std::string& part : count.parent) level = &child(*level, part, count.key);
    if (level->is_null()) *level = json::array();
    if (length > level->size()) level->get_ref<json::array_t&>().resize(length);
  }

  // The level one part down when the entries made it; none else.
  static const json* reached(const json& level, const std::string& part) {
    if (level.is_object()) {
      const auto found = level.find(part);
      return found == level.end() ? nullptr : &*found;
    }
    if (!level.is_array() || part.size() > 18) return nullptr;
    const auto index = static_cast<std::size_t>(String::toInteger(part, 10));
    return index < level.size() ? &level[index] : nullptr;
  }

  // A count that is not a whole number asks for nothing.
  static std::size_t lengthOf(const Variant& count) {
    if (count.type() == Variant::UInt) return static_cast<std::size_t>(count.toUInt64());
    if (count.type() == Variant::Int && count.toInt64() > 0) return static_cast<std::size_t>(count.toInt64());
    return 0;
  }

  void grow(std::size_t slots, const std::string& key) {
    if (slots > m_slotBudget - m_slotsUsed)
      throw std::out_of_range("Array index too large in key '" + key + "'");
    m_slotsUsed += slots;
  }

  static bool fits(const json& level, const std::string& part) {
    return level.is_null() || (isDigits(part) ? level.is_array() : level.is_object());
  }

  // The level one part down. A level of the other kind makes the library raise its
  // type_error 305.
  // A part of plain digits is an array index; one with a minus sign is refused, since it would
  // reach outside the array; anything else, "+2" included, is a member name.
  json& child(json& level, const std::string& part, const std::string& key) {
    if (part.size() > 1 && part.front() == '-' && isDigits(part.substr(1)))
      throw std::out_of_range("Negative array index in key '" + key + "'");
    if (!isDigits(part)) return level[part];
    // Beyond every array the padding allows, and beyond what the number reader takes.
    if (part.size() > 18) throw std::out_of_range("Array index too large in key '" + key + "'");
    // Decimal: "010" is the index 10, not an octal 8.
    const long long index = String::toInteger(part, 10);
    const auto slot = static_cast<std::size_t>(index);
    if ((level.is_null() || level.is_array()) && slot >= level.size()) grow(slot - level.size() + 1, key);
    return level[slot];
  }

  json m_root;
  const std::size_t m_slotBudget;
  std::vector<std::string>* m_left;
  std::size_t m_slotsUsed = 0;
  std::vector<Count> m_counts;
};

}  // namespace

const Variant& VariantMap::operator[](const std::string& key) const {
  const auto it = m_entries.find(key);
  if (it == m_entries.end()) throw std::out_of_range("Key not found: " + key);
  return it->second;
}

template <typename Visit>
void VariantMap::forGroup(const std::string& key, Visit visit) const {
  const std::string prefix = key + '/';
  for (auto it = m_entries.lower_bound(prefix);
       it != m_entries.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    visit(it->first.substr(prefix.size()), it->second);
}

void VariantMap::set(const std::string& key, const Variant& value) {
  if (value.type() != Variant::Map) {
    m_entries[key] = value;
    return;
  }
  for (const auto& [subKey, subValue] : value.toMap()) m_entries[key + '/' + subKey] = subValue;
}

Variant VariantMap::get(const std::string& key) const {
  const auto it = m_entries.find(key);
  if (it != m_entries.end()) return it->second;
  VariantMap group;
  bool found = false;
  forGroup(key, [&](const std::string& rest, const Variant& value) {
    group.set(rest, value);
    found = true;
  });
  return found ? Variant(group) : Variant();
}

void VariantMap::erase(const std::string& key) {
  m_entries.erase(key);
  const std::string prefix = key + '/';
  auto first = m_entries.lower_bound(prefix);
  auto last = first;
  while (last != m_entries.end() && last->first.compare(0, prefix.size(), prefix) == 0) ++last;
  m_entries.erase(first, last);
}

std::vector<std::string> VariantMap::keys() const {
  std::vector<std::string> keys;
  keys.reserve(m_entries.size());
  for (const auto& entry : m_entries) keys.push_back(entry.first);
  return keys;
}

void VariantMap::merge(const VariantMap& other) {
  for (const auto& entry : other.m_entries) m_entries.insert(entry);
}

std::string VariantMap::toString(const std::string& keyTitle, const std::string& valueTitle) const {
  std::size_t keyWidth = std::max<std::size_t>(10, keyTitle.size());
  std::size_t valueWidth = std::max<std::size_t>(10, valueTitle.size());
  for (const auto& [key, value] : m_entries) {
    keyWidth = std::max(keyWidth, key.size());
    valueWidth = std::max(valueWidth, value.toString().size());
  }
  const std::string border =
      "+" + std::string(keyWidth + 2, '-') + "+" + std::string(valueWidth + 2, '-') + "+\n";
  const auto line = [&](const std::string& key, const char* separator, const std::string& value) {
    return "| " + key + std::string(keyWidth - key.size(), ' ') + " " + separator + " " + value +
           std::string(valueWidth - value.size(), ' ') + " |\n";
  };
  std::string table = border + line(keyTitle, "|", valueTitle) + border;
  for (const auto& [key, value] : m_entries) table += line(key, ":", value.toString());
  return table + border;
}

json VariantMap::toJson() const {
  // A document that was a single string, number or bool holds it alone under the empty key.
  if (m_entries.size() == 1 && m_entries.begin()->first.empty())
    return VariantJson::toJson(m_entries.begin()->second);
  std::size_t keyParts = 0;
  for (const auto& entry : m_entries) keyParts += std::count(entry.first.begin(), entry.first.end(), '/') + 1;
  JsonBuilder builder(keyParts, nullptr);
  for (const auto& [key, value] : m_entries) builder.add(key, value);
  return builder.finish();
}

json VariantMap::toJson(std::vector<std::string>& left) const {
  if (m_entries.size() == 1 && m_entries.begin()->first.empty()) {
    const Variant& value = m_entries.begin()->second;
    try {
      return VariantJson::toJson(value);
    } catch (const std::exception&) {
      return value.toString();
    }
  }
  std::size_t keyParts = 0;
  for (const auto& entry : m_entries) keyParts += std::count(entry.first.begin(), entry.first.end(), '/') + 1;
  // An entry that fails may have made levels on its way down: the build starts again without it.
  std::set<std::string> skipped;
  for (;;) {
    JsonBuilder builder(keyParts, &left);
    const std::string* at = nullptr;
    try {
      for (const auto& [key, value] : m_entries) {
        if (skipped.count(key)) continue;
        at = &key;
        builder.add(key, value);
      }
      return builder.finish();
    } catch (const std::exception&) {
      // Every failure of a lenient build is an entry's: finish() leaves counts out itself.
      skipped.insert(*at);
      left.push_back(*at);
    }
  }
}

VariantMap& VariantMap::fromJson(const json& value) {
  VariantMap flat;
  VariantJson::flatten(value, flat, VariantJson::Arrays::WithSize);
  m_entries.swap(flat.m_entries);
  return *this;
}

}  // namespace LinuxLib
