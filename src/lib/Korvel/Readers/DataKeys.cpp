#include "Korvel/Readers/DataKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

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

// The parts of a key one at a time, as split() gives them, without copying them: none for an
// empty key.
class Parts {
 public:
  explicit Parts(std::string_view key) : Parts(key, !key.empty()) {}
  Parts(std::string_view key, bool any) : m_rest(key), m_more(any) {}

  bool more() const { return m_more; }
  std::string_view next() {
    const size_t slash = m_rest.find('/');
    const std::string_view part = m_rest.substr(0, slash);
    m_more = slash != std::string_view::npos;
    m_rest.remove_prefix(m_more ? slash + 1 : m_rest.size());
    return part;
  }

 private:
  std::string_view m_rest;
  bool m_more;
};

// Whether `part` from `at` matches `pattern` from `from`, each "#" taking a plain index: "0", or
// digits that do not start with 0. A sign or a leading zero names no entry a write makes ("01"
// and "1" would be two keys of one entry).
bool matchesFrom(std::string_view pattern, size_t from, std::string_view part, size_t at) {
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

// A part that numbers entries: "#", or a number of its own.
bool numbersEntries(const std::string& part) {
  return part == "#" || (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos);
}

constexpr uint32_t None = UINT32_MAX;

// The entry a part of decimal digits numbers, as far as any count reaches: an index beyond 64
// bits is past every count. None for a part that is no index.
std::optional<uint64_t> indexOf(const std::string& part) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t index = 0;
  for (const char digit : part) {
    const auto value = static_cast<uint64_t>(digit - '0');
    if (index > (UINT64_MAX - value) / 10) return UINT64_MAX;
    index = index * 10 + value;
  }
  return index;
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

// A count of entries: a number whose value is whole and not below 0, in whatever form the JSON
// gave it (3, 3.0); none for anything else.
std::optional<uint64_t> countOf(const Variant& size) {
  return size.isNumber() ? size.toWhole<uint64_t>() : std::nullopt;
}

// Throws for a count that is not the one the card shows (`current`, when it shows the array):
// no write takes it, so any other would be answered as written and read otherwise.
void checkShownCount(const std::string& key, const Variant& count, const VariantMap& current) {
  const uint64_t shown = slotsShown(key, current);
  if (shown != 0 && countOf(count) != shown)
    throw std::invalid_argument("the card shows " + std::to_string(shown) + " entries, not " +
                                LinuxLib::LogText::excerpt(count.toString()));
}

}  // namespace

// One level of the patterns' tree: the patterns whose parts so far lead here.
struct DataKeys::Table {
  struct Node {
    std::vector<std::pair<std::string, uint32_t>> named;     // the next part, in order -> node
    std::vector<std::pair<std::string, uint32_t>> indexed;   // the next part holding "#" -> node
    uint32_t whole = None;    // the first pattern that ends here
    uint32_t below = None;    // the first pattern that ends here in "/*"
    bool entries = false;     // a pattern numbers the entries right below
    bool group() const { return !named.empty() || !indexed.empty(); }
  };

  std::vector<Pattern> patterns;
  std::vector<std::string> arrays;  // the names of the arrays, with their groups
  std::vector<std::string> readEmpty;  // values a read may show as {}, with their groups
  std::vector<Node> nodes{Node{}};  // the first is the root

  void add(Pattern pattern) {
    const auto number = static_cast<uint32_t>(patterns.size());
    uint32_t at = 0;
    for (const std::string& part : pattern.parts) {
      if (numbersEntries(part)) nodes[at].entries = true;
      at = child(at, part);
    }
    uint32_t& first = pattern.below ? nodes[at].below : nodes[at].whole;
    if (first == None) first = number;
    patterns.push_back(std::move(pattern));
  }

  // The patterns that take the key whose parts from here on are `rest`, below node `at`: the
  // first of them in `first`; `group` set when one goes on past the key.
  void match(uint32_t at, Parts rest, uint32_t& first, bool& group) const {
    const Node& node = nodes[at];
    first = std::min(first, node.below);
    if (!rest.more()) {
      first = std::min(first, node.whole);
      group = group || node.group();
      return;
    }
    const std::string_view part = rest.next();
    if (const uint32_t next = named(node, part); next != None) match(next, rest, first, group);
    for (const auto& [pattern, next] : node.indexed)
      if (matchesFrom(pattern, 0, part, 0)) match(next, rest, first, group);
  }

  // Whether a pattern numbers the entries right below the group whose parts from here on are
  // `rest`.
  bool holdsEntries(uint32_t at, Parts rest) const {
    const Node& node = nodes[at];
    if (!rest.more()) return node.entries;
    const std::string_view part = rest.next();
    if (const uint32_t next = named(node, part); next != None && holdsEntries(next, rest)) return true;
    for (const auto& [pattern, next] : node.indexed)
      if (matchesFrom(pattern, 0, part, 0) && holdsEntries(next, rest)) return true;
    return false;
  }

 private:
  static uint32_t named(const Node& node, std::string_view part) {
    const auto found = std::lower_bound(node.named.begin(), node.named.end(), part,
                                        [](const auto& entry, std::string_view p) { return entry.first < p; });
    return found != node.named.end() && found->first == part ? found->second : None;
  }

  // The node below `at` for `part`, made when no pattern led there yet.
  uint32_t child(uint32_t at, const std::string& part) {
    const bool indexed = part.find('#') != std::string::npos;
    auto& children = indexed ? nodes[at].indexed : nodes[at].named;
    const auto same = [&](const auto& entry) { return entry.first == part; };
    const auto place =
        indexed ? std::find_if(children.begin(), children.end(), same)
                : std::lower_bound(children.begin(), children.end(), part,
                                   [](const auto& entry, const std::string& p) { return entry.first < p; });
    if (place != children.end() && same(*place)) return place->second;
    const auto made = static_cast<uint32_t>(nodes.size());
    children.insert(place, {part, made});
    nodes.emplace_back();  // only now: `children` is held by a node
    return made;
  }
};

bool sameValue(const Variant& a, const Variant& b) {
  return a == b;
}

DataKeys::Table& DataKeys::edit() {
  if (!m_table)
    m_table = std::make_shared<Table>();
  else if (m_table.use_count() > 1)
    m_table = std::make_shared<Table>(*m_table);
  return *m_table;
}

const DataKeys::Table& DataKeys::table() const {
  static const Table none;
  return m_table ? *m_table : none;
}

DataKeys& DataKeys::add(const std::string& pattern, Check check) {
  Pattern added;
  added.parts = split(pattern);
  if (!added.parts.empty() && added.parts.back() == "*") {
    added.parts.pop_back();
    added.below = true;
  }
  added.check = std::move(check);
  edit().add(std::move(added));
  return *this;
}

DataKeys& DataKeys::add(const std::string& group, const DataKeys& keys) {
  // Held apart: `keys` may be this object.
  const std::shared_ptr<Table> from = keys.m_table;
  if (!from) return *this;
  const std::vector<std::string> prefix = split(group);
  Table& to = edit();
  for (Pattern pattern : from->patterns) {
    pattern.parts.insert(pattern.parts.begin(), prefix.begin(), prefix.end());
    to.add(std::move(pattern));
  }
  for (const std::string& array : from->arrays) to.arrays.push_back(group.empty() ? array : group + "/" + array);
  for (const std::string& key : from->readEmpty)
    to.readEmpty.push_back(group.empty() ? key : group + "/" + key);
  return *this;
}

DataKeys& DataKeys::readsEmpty(const std::string& key) {
  edit().readEmpty.push_back(key);
  return *this;
}

DataKeys& DataKeys::addKeysOf(const VariantMap& record) {
  for (const auto& entry : record) add(entry.first);
  return *this;
}

DataKeys& DataKeys::array(const std::string& name, const DataKeys& entry, unsigned sizeBits) {
  add(name + "/_size", countCheck(sizeBits));
  edit().arrays.push_back(name);
  return add(name + "/#", entry);
}

DataKeys::Check DataKeys::asGiven(std::function<void(const Variant& value)> refuse) {
  return [refuse = std::move(refuse)](const Variant& value) {
    refuse(value);
    return value;
  };
}

DataKeys::Check DataKeys::countCheck(unsigned bits) {
  const uint64_t most = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  return [most](const Variant& size) {
    const auto count = countOf(size);
    if (!count || *count > most)
      throw std::invalid_argument("not a count of entries: " + LinuxLib::LogText::excerpt(size.toString()));
    return Variant(static_cast<unsigned long long>(*count));
  };
}

const DataKeys::Pattern* DataKeys::match(std::string_view key, bool& group) const {
  const Table& keys = table();
  group = false;
  uint32_t first = None;
  keys.match(0, Parts(key), first, group);
  if (first != None) return &keys.patterns[first];
  const std::string_view count = "_size";
  if (key.size() >= count.size() && key.substr(key.size() - count.size()) == count) {
    // The group the count is of: none at the top.
    const bool top = key.size() == count.size();
    if (top || key[key.size() - count.size() - 1] == '/') {
      const Parts of = top ? Parts({}, false) : Parts(key.substr(0, key.size() - count.size() - 1), true);
      if (keys.holdsEntries(0, of)) return &shownCount();
    }
  }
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
    else if (match(key, group) != &shownCount())
      given[key] = value;
  }
  for (const std::string& group : empty)
    for (const auto& [key, value] : held)
      if ((key == group || key.rfind(group + "/", 0) == 0) && !given.exists(key)) given[key] = value;
  return given;
}

std::optional<std::string> DataKeys::firstUnknown(const VariantMap& data) const {
  for (const auto& [key, value] : data) {
    bool group = false;
    if (match(key, group)) continue;
    if (group && (value.type() == Variant::Map || value.isNull())) continue;
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> DataKeys::firstUncounted(const VariantMap& data, const VariantMap& current) const {
  for (const std::string& array : table().arrays) {
    const std::string prefix = array + "/", sizeKey = prefix + "_size";
    std::optional<uint64_t> size;
    if (data.exists(sizeKey)) {
      // A count that is no count is refused as such, naming it, by the checks of the values:
      // its entries are judged by none.
      size = countOf(data[sizeKey]);
      if (!size) continue;
    }
    for (const auto& [key, value] : data) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      if (key == sizeKey || value.isNull() || value.type() == Variant::Map) continue;
      if (current.exists(key) && sameValue(current[key], value)) continue;
      // An index of any length: one too large for any count is an entry no write takes.
      const auto index = indexOf(key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size()));
      if (!index) continue;
      if (!size || *index >= *size) return key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> DataKeys::firstEmptyValue(const VariantMap& data) const {
  for (const auto& [key, value] : data) {
    if (value.type() != Variant::Map || !value.toMap().empty()) continue;
    const auto& shown = table().readEmpty;
    if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
    bool group = false;
    const Pattern* pattern = match(key, group);
    if (pattern && !group && !pattern->below) return key;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, uint64_t>> DataKeys::firstUnfilledCount(
    const VariantMap& data, const VariantMap& current) const {
  for (const std::string& array : table().arrays) {
    const std::string prefix = array + "/", sizeKey = prefix + "_size";
    if (!data.exists(sizeKey)) continue;
    // A count the checks refuse is refused as such.
    const auto count = countOf(data[sizeKey]);
    if (!count) continue;
    const uint64_t size = *count;
    // The indexes below the count that an entry is given at, read off the keys once: a count
    // may be far larger than the data.
    std::set<uint64_t> given;
    for (const auto& [key, value] : data) {
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      const size_t slash = key.find('/', prefix.size());
      const std::string index = key.substr(prefix.size(), slash - prefix.size());
      if (index.empty() || index.size() > 9 || (index.size() > 1 && index[0] == '0') ||
          index.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const uint64_t n = std::stoull(index);
      if (n >= size) continue;
      // A field of the entry, or the entry given empty, which stands for the one the card holds.
      const bool filled = slash != std::string::npos
                              ? !value.isNull() && value.type() != Variant::Map
                              : value.type() == Variant::Map && !current.get(key).isNull();
      if (filled) given.insert(n);
    }
    uint64_t next = 0;
    for (const uint64_t n : given) {
      if (n != next) break;
      ++next;
    }
    if (next < size) return std::make_pair(sizeKey, next);
  }
  return std::nullopt;
}

VariantMap DataKeys::checkValues(const VariantMap& data, const VariantMap& current) const {
  return checked(data, current, true);
}

VariantMap DataKeys::takenForms(const VariantMap& data) const {
  return checked(data, {}, false);
}

VariantMap DataKeys::checked(const VariantMap& data, const VariantMap& current, bool refuse) const {
  VariantMap taken = data;
  for (const auto& [key, value] : data) {
    if (value.type() == Variant::Map) continue;
    if (current.exists(key) && sameValue(current[key], value)) {
      taken[key] = current[key];
      continue;
    }
    bool group = false;
    const Pattern* pattern = match(key, group);
    if (value.isNull()) {
      // A null group is one the record does not hold (a slot of an array a read left empty): it
      // cannot take away a group the card holds.
      if (refuse && !pattern && group && !current.get(key).isNull())
        throw std::invalid_argument("Invalid value of " + LinuxLib::LogText::excerpt(key) +
                                    ": null, where the card holds a group a write cannot take away");
      continue;
    }
    if (!pattern || !pattern->check) continue;
    try {
      const Variant checkedValue = pattern->check(value);
      if (pattern == &shownCount()) checkShownCount(key, value, current);
      taken[key] = checkedValue;
    } catch (const std::invalid_argument& e) {
      if (!refuse) continue;
      // A codec that names the key itself is taken at its word.
      const std::string named = "Invalid value of " + LinuxLib::LogText::excerpt(key);
      // The reason may quote the value, text from outside: cut short, its line ends spelled out.
      const std::string why = LinuxLib::LogText::excerpt(e.what(), ReasonBytes);
      throw std::invalid_argument(why.rfind(named + ": ", 0) == 0 ? why : named + ": " + why);
    }
  }
  return taken;
}

DataKeys KeysByTable::of(const void* table, const std::function<DataKeys()>& build) {
  const std::lock_guard<std::mutex> hold(m_mutex);
  const auto built = m_built.find(table);
  return built != m_built.end() ? built->second : m_built.emplace(table, build()).first->second;
}

}  // namespace RFID
