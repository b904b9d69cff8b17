#pragma once
// Every exchange a model took part in, so tests can assert exactly what was sent and how many
// exchanges an operation needed.

#include <optional>
#include <string>
#include <vector>

#include "sim/models/common/Bytes.h"

namespace Sim {

struct Exchange {
  Bytes command;
  std::optional<Bytes> answer;  // empty when the model stayed silent
  std::string fault;            // name of the injected fault that shaped this exchange, if any
};

class Journal {
 public:
  void record(Exchange exchange) { m_entries.push_back(std::move(exchange)); }
  void clear() { m_entries.clear(); }
  const std::vector<Exchange>& entries() const { return m_entries; }
  size_t size() const { return m_entries.size(); }
  const Exchange& last() const { return m_entries.back(); }
  // The commands only, for compact assertions.
  std::vector<Bytes> commands() const;

 private:
  std::vector<Exchange> m_entries;
};

}  // namespace Sim
