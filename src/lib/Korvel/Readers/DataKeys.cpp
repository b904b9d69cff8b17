#include "Korvel/Readers/DataKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

#include "core/LogText.h"

namespace RFID {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

namespace {

std::vector<std::string> split(const std::string& key) {
  std::vector<std::string> parts;
  if (key.empty()) return parts;
  size_t start = 0;
  for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', start)) {
    parts.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(key.substr(start));
  return parts;
}

// Whether `part` from `at` matches `pattern` from `from`, each "#" taking a plain index: "0", or
// digits that do not start with 0. A sign or a leading zero names no entry a write makes ("01"
// and "1" would be two keys of one entry).
bool matchesFrom(const std::string& pattern, size_t from, const std::string& part, size_t at) {
  for (; from < pattern.size(); ++from, ++at) {
    if (pattern[from] == '#') {
      size_t digits = 0;
      while (at + digits < part.size() && std::isdigit(static_cast<unsigned char>(part[at + digits])))
        ++digits;
      if (digits > 1 && part[at] == '0') digits = 1;
      for (size_t taken = 1; taken <= digits; ++taken)
        if (matchesFrom(pattern, from + 1, part, at + taken)) return true;
      return false;
    }
    if (at >= part.size() || part[at] != pattern[from]) return false;
  }
  return at == part.size();
}

bool partMatches(const std::string& pattern, const std::string& part) {
  if (pattern.find('#') == std::string::npos) return pattern == part;
  return matchesFrom(pattern, 0, part, 0);
}

// Room for a codec's reason and the start of the value it quotes.
constexpr size_t ReasonBytes = 160;

// How many slots the JSON form shows for the array whose count is `countKey` in `record`: one
// past the highest entry it holds.
uint64_t slotsShown(const std::string& countKey, const VariantMap& record) {
  const std::string prefix = countKey.substr(0, countKey.size() - std::string("_size").size());
  uint64_t slots = 0;
  for (const auto& entry : record) {
    const std::string& key = entry.first;
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string part = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) continue;
    slots = std::max<uint64_t>(slots, std::stoull(part) + 1);
  }
  return slots;
}

// Throws for a count that is not the one the card shows (`current`, when it shows the array):
// no write takes it, so any other would be answered as written and read otherwise.
void checkShownCount(const std::string& key, const Variant& count, const VariantMap& current) {
  const uint64_t shown = slotsShown(key, current);
  if (shown != 0 && count.toUInt64() != shown)
    throw std::invalid_argument("the card shows " + std::to_string(shown) + " entries, not " +
                                LinuxLib::LogText::excerpt(count.toString()));
}

bool isNumber(const Variant& v) {
  return v.type() == Variant::Int || v.type() == Variant::UInt || v.type() == Variant::Double;
}

}  // namespace

bool sameValue(const Variant& a, const Variant& b) {
  return a == b || (isNumber(a) && isNumber(b) && a.toString() == b.toString());
}

DataKeys& DataKeys::add(const std::string& pattern, Check check) {
  Pattern added;
  added.parts = split(pattern);
  if (!added.parts.empty() && added.parts.back() == "*") {
    added.parts.pop_back();
    added.below = true;
  }
  added.check = std::move(check);
  m_patterns.push_back(std::move(added));
  return *this;
}

DataKeys& DataKeys::add(const std::string& group, const DataKeys& keys) {
  const std::vector<std::string> prefix = split(group);
  for (Pattern pattern : keys.m_patterns) {
    pattern.parts.insert(pattern.parts.begin(), prefix.begin(), prefix.end());
    m_patterns.push_back(std::move(pattern));
  }
  for (const std::string& array : keys.m_arrays) m_arrays.push_back(group.empty() ? array : group + "/" + array);
  return *this;
}

DataKeys& DataKeys::addKeysOf(const VariantMap& record) {
  for (const auto& entry : record) add(entry.first);
  return *this;
}

DataKeys& DataKeys::array(const std::string& name, const DataKeys& entry, unsigned sizeBits) {
  add(name + "/_size", countCheck(sizeBits));
  m_arrays.push_back(name);
  return add(name + "/#", entry);
}

DataKeys::Check DataKeys::countCheck(unsigned bits) {
  const uint64_t most = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  return [most](const Variant& size) {
    const bool count = (size.type() == Variant::UInt && size.toUInt64() <= most) ||
                       (size.type() == Variant::Int && size.toInt64() >= 0 && uint64_t(size.toInt64()) <= most);
    if (!count)
      throw std::invalid_argument("not a count of entries: " + LinuxLib::LogText::excerpt(size.toString()));
  };
}

const DataKeys::Pattern* DataKeys::match(const std::vector<std::string>& key, bool& group) const {
  group = false;
  for (const Pattern& pattern : m_patterns) {
    const size_t parts = pattern.parts.size();
    const bool longer = key.size() > parts;
    if (longer && !pattern.below) continue;
    const size_t compared = std::min(parts, key.size());
    bool same = true;
    for (size_t i = 0; i < compared && same; ++i) same = partMatches(pattern.parts[i], key[i]);
    if (!same) continue;
    if (key.size() < parts)
      group = true;
    else
      return &pattern;
  }
  if (!key.empty() && key.back() == "_size" && holdsEntries({key.begin(), key.end() - 1})) return &shownCount();
  return nullptr;
}

const DataKeys::Pattern& DataKeys::shownCount() {
  static const Pattern count{{}, false, countCheck(32)};
  return count;
}

VariantMap DataKeys::forWrite(const VariantMap& data, const VariantMap& held) const {
  VariantMap given;
  std::vector<std::string> empty;
  for (const auto& [key, value] : data) {
    bool group = false;
    if (value.type() == Variant::Map && value.toMap().empty())
      empty.push_back(key);
    else if (match(split(key), group) != &shownCount())
      given[key] = value;
  }
  for (const std::string& group : empty)
    for (const auto& [key, value] : held)
      if ((key == group || key.rfind(group + "/", 0) == 0) && !given.exists(key)) given[key] = value;
  return given;
}

bool DataKeys::holdsEntries(const std::vector<std::string>& group) const {
  const size_t level = group.size();
  for (const Pattern& pattern : m_patterns) {
    if (pattern.parts.size() <= level) continue;
    const std::string& part = pattern.parts[level];
    if (part != "#" && (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)) continue;
    bool same = true;
    for (size_t i = 0; i < level && same; ++i) same = partMatches(pattern.parts[i], group[i]);
    if (same) return true;
  }
  return false;
}

std::optional<std::string> DataKeys::firstUnknown(const VariantMap& data) const {
  for (const auto& [key, value] : data) {
    bool group = false;
    if (match(split(key), group)) continue;
    if (group && (value.type() == Variant::Map || value.isNull())) continue;
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> DataKeys::firstUncounted(const VariantMap& data, const VariantMap& current) const {
  for (const std::string& array : m_arrays) {
    const std::string prefix = array + "/", sizeKey = prefix + "_size";
    std::optional<uint64_t> size;
    if (data.exists(sizeKey)) {
      // A count the checks refuse is refused as such; here it counts nothing.
      const Variant& count = data[sizeKey];
      size = count.type() == Variant::UInt || count.type() == Variant::Int ? count.toUInt64() : 0;
    }
    for (const auto& [key, value] : data) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      if (key == sizeKey || value.isNull() || value.type() == Variant::Map) continue;
      if (current.exists(key) && sameValue(current[key], value)) continue;
      const std::string index = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
      if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (!size || std::stoull(index) >= *size) return key;
    }
  }
  return std::nullopt;
}

void DataKeys::checkValues(const VariantMap& data, const VariantMap& current) const {
  for (const auto& [key, value] : data) {
    if (value.type() == Variant::Map) continue;
    if (current.exists(key) && sameValue(current[key], value)) continue;
    bool group = false;
    const Pattern* pattern = match(split(key), group);
    if (value.isNull()) {
      // A null group is one the record does not hold (a slot of an array a read left empty): it
      // cannot take away a group the card holds.
      if (!pattern && group && !current.get(key).isNull())
        throw std::invalid_argument("Invalid value of " + LinuxLib::LogText::excerpt(key) +
                                    ": null, where the card holds a group a write cannot take away");
      continue;
    }
    if (!pattern || !pattern->check) continue;
    try {
      pattern->check(value);
      if (pattern == &shownCount()) checkShownCount(key, value, current);
    } catch (const std::invalid_argument& e) {
      // A codec that names the key itself is taken at its word.
      const std::string named = "Invalid value of " + LinuxLib::LogText::excerpt(key);
      // The reason may quote the value, text from outside: cut short, its line ends spelled out.
      const std::string why = LinuxLib::LogText::excerpt(e.what(), ReasonBytes);
      throw std::invalid_argument(why.rfind(named + ": ", 0) == 0 ? why : named + ": " + why);
    }
  }
}

}  // namespace RFID
