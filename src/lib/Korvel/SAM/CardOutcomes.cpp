#include "Korvel/SAM/CardOutcomes.h"

#include <algorithm>

namespace RFID {

CardOutcomes::Operation CardOutcomes::starts(const std::string& card, const Servers& listed) {
  Operation operation;
  operation.m_card = card;
  for (const auto& server : listed) operation.m_asked.emplace_back(server, server->cardOperationsAsked());
  return operation;
}

CardOutcomes::Servers CardOutcomes::asked(const Operation& operation) {
  Servers servers;
  for (const auto& [server, before] : operation.m_asked)
    if (server->cardOperationsAsked() > before) servers.push_back(server);
  return servers;
}

bool CardOutcomes::hasFailed(const SamServerHealth& server) const {
  return std::any_of(m_failed.begin(), m_failed.end(),
                     [&server](const auto& failed) { return failed.lock().get() == &server; });
}

void CardOutcomes::ended(const Operation& operation, bool completed, const Servers& listed) {
  const Servers through = asked(operation);
  if (through.empty()) return;  // no SAM of a server took part
  std::lock_guard lock(m_lock);
  if (operation.m_card != m_card) {
    m_card = operation.m_card;
    m_failed.clear();
    m_failsEverywhere = false;
  }
  if (completed) {
    for (const auto& server : through) server->cardOperationCompleted();
    for (const auto& failed : m_failed) {
      const auto server = failed.lock();
      if (server && std::find(through.begin(), through.end(), server) == through.end())
        server->cardOperationFailed(true);
    }
    m_failed.clear();
    m_failsEverywhere = false;
    return;
  }
  if (m_failsEverywhere) return;
  for (const auto& server : through) {
    if (hasFailed(*server)) continue;
    m_failed.push_back(server);
    server->cardOperationFailed(false);
  }
  m_failsEverywhere =
      std::all_of(listed.begin(), listed.end(), [this](const auto& server) { return hasFailed(*server); });
  if (m_failsEverywhere) m_failed.clear();
}

bool CardOutcomes::failedTheCard(const SamServerHealth& server, const std::string& card) const {
  std::lock_guard lock(m_lock);
  return card == m_card && hasFailed(server);
}

}  // namespace RFID
