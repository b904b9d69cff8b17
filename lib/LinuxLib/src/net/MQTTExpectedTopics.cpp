#include "net/MQTTExpectedTopics.h"

#include "net/MQTTTopics.h"

namespace MQTT {

bool ExpectedTopics::add(const std::string& key, bool byCall) {
  std::lock_guard lock(m_lock);
  auto [entry, added] = m_entries.try_emplace(key);
  if (byCall)
    ++entry->second.calls;
  else
    entry->second.registered = true;
  return added;
}

bool ExpectedTopics::remove(const std::string& key, bool byCall) {
  std::lock_guard lock(m_lock);
  auto entry = m_entries.find(key);
  if (entry == m_entries.end()) return false;
  if (byCall)
    --entry->second.calls;
  else
    entry->second.registered = false;
  // Another call still waits for an answer here, or the topic was registered by hand.
  if (entry->second.calls > 0 || entry->second.registered) return false;
  m_entries.erase(entry);
  return true;
}

bool ExpectedTopics::anyMatches(const std::string& topic) const {
  std::lock_guard lock(m_lock);
  for (const auto& entry : m_entries)
    if (topicMatch(topic, entry.first)) return true;
  return false;
}

std::vector<std::string> ExpectedTopics::keys() const {
  std::lock_guard lock(m_lock);
  std::vector<std::string> keys;
  for (const auto& entry : m_entries) keys.push_back(entry.first);
  return keys;
}

}  // namespace MQTT
