#pragma once
// Every recent exchange a model took part in, so tests can assert exactly what was sent and how
// many exchanges an operation needed. Only the recent ones are kept, so a model can run for
// days beside the service (tessan-readersim) without its journal growing.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/common/Bytes.h"

namespace Sim {

// The most recent entries of a record that would otherwise grow for ever: at least
// `capacity` of them (all of them while fewer were recorded since clear()), at most twice as
// many. The oldest half goes in one step, so recording stays cheap; capacity 0 keeps nothing.
template <typename Entry>
class RecentEntries {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  explicit RecentEntries(size_t capacity = kDefaultCapacity) : m_capacity(capacity) {}

  void record(Entry entry) {
    if (m_capacity == 0) return;
    if (m_entries.size() >= 2 * m_capacity)
      m_entries.erase(m_entries.begin(), m_entries.end() - static_cast<std::ptrdiff_t>(m_capacity - 1));
    m_entries.push_back(std::move(entry));
  }
  void clear() { m_entries.clear(); }
  // Trims to the new capacity at the next record.
  void setCapacity(size_t capacity) {
    m_capacity = capacity;
    if (capacity == 0) m_entries.clear();
  }
  size_t capacity() const { return m_capacity; }
  // Oldest first.
  const std::vector<Entry>& entries() const { return m_entries; }
  size_t size() const { return m_entries.size(); }

 private:
  size_t m_capacity;
  std::vector<Entry> m_entries;
};

struct Exchange {
  Bytes command;
  std::optional<Bytes> answer;  // empty when the model stayed silent
  std::string fault;            // name of the injected fault that shaped this exchange, if any
};

class Journal : public RecentEntries<Exchange> {
 public:
  using RecentEntries::RecentEntries;

  const Exchange& last() const { return entries().back(); }
  // The commands only, for compact assertions.
  std::vector<Bytes> commands() const;
};

}  // namespace Sim
