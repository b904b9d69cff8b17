#include "Korvel/Layouts/RecordChanges.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "Korvel/Layouts/FieldCodec.h"

namespace RFID {

using LinuxLib::Variant;

std::optional<std::string> firstUnwrittenChange(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const std::function<bool(const std::string& key)>& written) {
  for (const auto& [key, value] : given) {
    if (current.exists(key) && sameValue(current[key], value)) continue;
    if (!written(key)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> firstChangeNotStored(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const LinuxLib::VariantMap& stored,
                                                const std::string& group) {
  const std::string prefix = group + "/";
  for (const auto& [key, value] : given) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (current.exists(key) && sameValue(current[key], value)) continue;
    if (!stored.exists(key) || !sameValue(stored[key], value)) return key;
  }
  return std::nullopt;
}

void requireStored(const RecordLayout& layout, const CardBytes& bytes, const LinuxLib::VariantMap& given,
                   const LinuxLib::VariantMap& current, const std::string& group) {
  LinuxLib::VariantMap stored;
  layout.decode(bytes, group, stored);
  if (const auto lost = firstChangeNotStored(given, current, stored, group))
    throw std::invalid_argument(*lost + ": the card cannot hold " + given[*lost].toString());
}

uint64_t unsignedAt(const LinuxLib::VariantMap& data, const std::string& key, unsigned bits) {
  try {
    return unsignedValue(data[key], bits);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(key + ": " + e.what());
  }
}

std::vector<unsigned> logEntryIndexes(const LinuxLib::VariantMap& data, const std::string& array) {
  const std::string sizeKey = array + "/_size";
  const uint64_t size = data.exists(sizeKey) ? unsignedAt(data, sizeKey, 32) : 0;
  const std::string prefix = array + "/";
  std::set<unsigned> indexes;
  for (auto entry = data.begin(); entry != data.end(); ++entry) {
    const std::string& key = entry->first;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto n = static_cast<unsigned>(std::stoul(number));
    if (n < size) indexes.insert(n);
  }
  return {indexes.begin(), indexes.end()};
}

bool inLogEntry(const LinuxLib::VariantMap& data, const std::string& array, const std::string& key) {
  const std::string prefix = array + "/";
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string number = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
  const auto indexes = logEntryIndexes(data, array);
  return std::any_of(indexes.begin(), indexes.end(), [&](unsigned i) {
    return number == std::to_string(i) && key.size() > prefix.size() + number.size();
  });
}

void UnconfirmedWrite::remember(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& result) {
  m_write.emplace(given, result);
}

std::optional<LinuxLib::VariantMap> UnconfirmedWrite::tookEffect(const LinuxLib::VariantMap& given,
                                                                 const LinuxLib::VariantMap& read) {
  std::optional<LinuxLib::VariantMap> result;
  if (m_write && m_write->first == given && read.exists(m_countKey) && m_write->second.exists(m_countKey) &&
      sameValue(read[m_countKey], m_write->second[m_countKey]))
    result = m_write->second;
  m_write.reset();
  return result;
}

std::vector<LinuxLib::VariantMap> logEntries(const LinuxLib::VariantMap& data, const std::string& array) {
  std::vector<LinuxLib::VariantMap> entries;
  for (unsigned i : logEntryIndexes(data, array))
    entries.push_back(data.get(array + "/" + std::to_string(i)).toMap());
  return entries;
}

std::optional<std::string> firstUnknownEntry(const LinuxLib::VariantMap& given, const std::string& array,
                                             const std::vector<LinuxLib::VariantMap>& known) {
  for (unsigned i : logEntryIndexes(given, array)) {
    const LinuxLib::VariantMap entry = given.get(array + "/" + std::to_string(i)).toMap();
    if (entry.empty()) continue;
    // The key that differs from the known entry closest to it names what is new.
    std::optional<std::string> differing = entry.begin()->first;
    size_t best = 0;
    for (const LinuxLib::VariantMap& candidate : known) {
      size_t same = 0;
      std::optional<std::string> first;
      for (const auto& [key, value] : entry) {
        if (candidate.exists(key) && sameValue(candidate[key], value))
          ++same;
        else if (!first)
          first = key;
      }
      if (!first) {
        differing.reset();
        break;
      }
      if (same >= best) {
        best = same;
        differing = first;
      }
    }
    if (differing) return array + "/" + std::to_string(i) + "/" + *differing;
  }
  return std::nullopt;
}

namespace {

// The log arrays the data give entries of: "<array>" for each "<array>/_size".
std::vector<std::string> logArraysIn(const LinuxLib::VariantMap& data) {
  static const std::string sizeKey = "/_size";
  std::vector<std::string> arrays;
  for (const auto& [key, value] : data)
    if (key.size() > sizeKey.size() && key.compare(key.size() - sizeKey.size(), sizeKey.size(), sizeKey) == 0)
      arrays.push_back(key.substr(0, key.size() - sizeKey.size()));
  return arrays;
}

}  // namespace

bool showsLogsGiven(const LinuxLib::VariantMap& record, const LinuxLib::VariantMap& given) {
  for (const std::string& array : logArraysIn(given))
    if (!logEntryIndexes(given, array).empty() && logEntryIndexes(record, array).empty()) return false;
  return true;
}

unsigned logsToRead(const LinuxLib::VariantMap& given) {
  return 2 * largestLogCount(given);
}

const char* const ChangedSinceRead = "the card changed since it was read: read it again";

namespace {

// Whether an entry given (the fields of one index) is one the card holds: it shows what the held
// one shows for each of its keys.
bool sameEntry(const std::string& array, const LinuxLib::VariantMap& entry, const LinuxLib::VariantMap& held) {
  LinuxLib::VariantMap one;
  one.set(array + "/_size", LinuxLib::Variant(1u));
  one.set(array + "/0", LinuxLib::Variant(entry));
  return !firstUnknownEntry(one, array, {held});
}

}  // namespace

LogGiven logGiven(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const std::string& array) {
  const std::vector<LinuxLib::VariantMap> held = logEntries(card, array);
  // Each entry given matches one the card holds at most.
  std::vector<bool> matched(held.size(), false);
  LogGiven log;
  for (const unsigned i : logEntryIndexes(given, array)) {
    const LinuxLib::VariantMap entry = given.get(array + "/" + std::to_string(i)).toMap();
    bool found = false;
    for (size_t n = 0; n < held.size() && !found; ++n)
      if (!matched[n] && sameEntry(array, entry, held[n])) matched[n] = found = true;
    (found ? log.back : !log.back.empty() && log.back.size() >= held.size() ? log.gone : log.fresh).push_back(i);
  }
  // An unchanged card holds the entries read as its newest; one it took since comes before them.
  for (size_t n = 0; n < log.back.size(); ++n) log.changed = log.changed || !matched[n];
  return log;
}

CounterGiven counterGiven(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const std::string& key,
                          bool countsUp) {
  if (!given.exists(key) || !card.exists(key)) return CounterGiven::Unnamed;
  uint64_t named = 0, held = 0;
  try {
    named = unsignedValue(given[key], 64);
    held = unsignedValue(card[key], 64);
  } catch (const std::invalid_argument&) {
    return CounterGiven::Unnamed;
  }
  if (named == held) return CounterGiven::At;
  return (named < held) == countsUp ? CounterGiven::Behind : CounterGiven::Ahead;
}

bool plannedBefore(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& card, const OneWayCounter& counter) {
  switch (counterGiven(given, card, counter.key, counter.countsUp)) {
    case CounterGiven::Behind:
      return true;
    case CounterGiven::At:
      return std::any_of(counter.transactionLogs.begin(), counter.transactionLogs.end(),
                         [&](const std::string& array) { return logGiven(given, card, array).addsAhead(); });
    default:
      return false;
  }
}

WriteShown writeShown(const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& before,
                      const LinuxLib::VariantMap& read) {
  WriteShown shown;
  const auto note = [](std::optional<std::string>& first, const std::string& key) {
    if (!first) first = key;
  };
  const std::vector<std::string> arrays = logArraysIn(given);
  for (const auto& entry : given) {
    // Named apart: a lambda takes no structured binding in every compiler this builds with.
    const std::string& key = entry.first;
    const LinuxLib::Variant& value = entry.second;
    const bool logged = std::any_of(arrays.begin(), arrays.end(), [&](const std::string& array) {
      return key == array + "/_size" || inLogEntry(given, array, key);
    });
    // A value the record lacks may be one the card held already: the card tells nothing of it.
    if (logged || !before.exists(key) || sameValue(before[key], value) || !read.exists(key)) continue;
    if (sameValue(read[key], value))
      note(shown.written, key);
    else if (sameValue(read[key], before[key]))
      note(shown.unwritten, key);
  }
  for (const std::string& array : arrays) {
    const std::vector<LinuxLib::VariantMap> held = logEntries(before, array);
    const std::vector<LinuxLib::VariantMap> onCard = logEntries(read, array);
    for (unsigned i : logEntryIndexes(given, array)) {
      // One entry at a time: an entry the card held before tells nothing.
      LinuxLib::VariantMap entry;
      const std::string group = array + "/" + std::to_string(i);
      entry.set(array + "/_size", LinuxLib::Variant(i + 1));
      entry.set(group, given.get(group));
      if (!firstUnknownEntry(entry, array, held)) continue;
      if (const auto missing = firstUnknownEntry(entry, array, onCard))
        note(shown.unwritten, *missing);
      else
        note(shown.written, group);
    }
  }
  return shown;
}

namespace {

// The entries of `array` as the card holds them once it took the new ones given: the new, the
// last appended (the highest index) first, then `behind`; never more than the log keeps.
// `appendOrder`: the last appended (the highest index) first, as the card reads them; else in the
// order given.
std::vector<LinuxLib::VariantMap> heldAfter(const LinuxLib::VariantMap& given, const std::string& array,
                                            std::vector<unsigned> fresh, bool appendOrder,
                                            std::vector<LinuxLib::VariantMap> behind, unsigned capacity) {
  if (appendOrder) std::reverse(fresh.begin(), fresh.end());
  std::vector<LinuxLib::VariantMap> entries;
  for (const unsigned i : fresh) entries.push_back(given.get(array + "/" + std::to_string(i)).toMap());
  entries.insert(entries.end(), std::make_move_iterator(behind.begin()), std::make_move_iterator(behind.end()));
  if (capacity > 0 && entries.size() > capacity) entries.resize(capacity);
  return entries;
}

void setLog(LinuxLib::VariantMap& record, const std::string& array, const std::vector<LinuxLib::VariantMap>& entries) {
  record.erase(array);
  for (size_t n = 0; n < entries.size(); ++n) record.set(array + "/" + std::to_string(n), LinuxLib::Variant(entries[n]));
  record.set(array + "/_size", LinuxLib::Variant(static_cast<unsigned>(entries.size())));
}

// The logs of `logs` the data give.
std::vector<std::pair<std::string, unsigned>> logsGiven(const LinuxLib::VariantMap& given, const LogCapacities& logs) {
  std::vector<std::pair<std::string, unsigned>> found;
  for (const auto& [array, capacity] : logs)
    if (given.exists(array + "/_size")) found.emplace_back(array, capacity);
  return found;
}

}  // namespace

LinuxLib::VariantMap writtenOver(const LinuxLib::VariantMap& before, const LinuxLib::VariantMap& given,
                                 const LogCapacities& logs) {
  LinuxLib::VariantMap known = before;
  // A group given in whole (an array that is no log) stands as given.
  for (const std::string& array : logArraysIn(given))
    if (!logs.count(array)) known.erase(array);
  for (const auto& [key, value] : given)
    if (!std::any_of(logs.begin(), logs.end(), [&key = key](const auto& log) { return key.rfind(log.first + "/", 0) == 0; }))
      known.set(key, value);
  // The entries given that the card held already are not added again.
  for (const auto& [array, capacity] : logsGiven(given, logs))
    setLog(known, array,
           heldAfter(given, array, logGiven(given, before, array).fresh, true, logEntries(before, array), capacity));
  return known;
}

std::shared_ptr<Card> keptWrite(Card& active, const LinuxLib::VariantMap& given, const LogCapacities& logs) {
  LinuxLib::VariantMap answer = given;
  for (const auto& [array, capacity] : logsGiven(given, logs)) {
    const LogGiven log = logGiven(given, active.data(), array);
    std::vector<LinuxLib::VariantMap> back;
    for (const unsigned i : log.back) back.push_back(given.get(array + "/" + std::to_string(i)).toMap());
    setLog(answer, array, heldAfter(given, array, log.fresh, false, std::move(back), capacity));
  }
  active.setData(writtenOver(active.data(), given, logs));
  auto copy = active.clone();
  copy->setData(answer);
  return copy;
}

ReadBack readBackWrite(CardReader& reader, const LinuxLib::VariantMap& given, const LinuxLib::VariantMap& before,
                       std::string lost) {
  const unsigned logs = largestLogCount(given);
  const auto read = reader.read(logs, logs);
  if (!read)
    return {lost + "; the card could not be read back (" + reader.error().what() +
            "), so it may hold the write: read it before writing again"};
  const WriteShown shown = writeShown(given, before, read->data());
  if (shown.written && !shown.unwritten) return {};
  if (shown.unwritten && !shown.written) return {lost + "; the card read back holds the old data: nothing was written"};
  if (shown.unwritten)
    return {lost + "; the card read back holds part of the write (" + *shown.written + " as given, " +
            *shown.unwritten + " as before)"};
  return {lost + "; the card read back shows none of the values the write changes, so it may hold the write: "
                 "read it before writing again"};
}

unsigned largestLogCount(const LinuxLib::VariantMap& data) {
  uint64_t largest = 0;
  for (const std::string& array : logArraysIn(data)) {
    try {
      largest = std::max(largest, unsignedAt(data, array + "/_size", 16));
    } catch (const std::invalid_argument&) {
      // Not a count: it gives no entries to look for.
    }
  }
  return static_cast<unsigned>(largest);
}

}  // namespace RFID
