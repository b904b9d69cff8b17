#include "net/MQTTMemoryPersistence.h"

#include <MQTTAsync.h>
#include <mqtt/exception.h>

void MQTTMemoryPersistence::open(const std::string&, const std::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear() {
  std::lock_guard lock(m_lock);
  m_entries.clear();
}

bool MQTTMemoryPersistence::contains_key(const std::string& key) {
  std::lock_guard lock(m_lock);
  return m_entries.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const {
  std::lock_guard lock(m_lock);
  mqtt::string_collection result;
  for (const auto& entry : m_entries) result.push_back(entry.first);
  return result;
}

void MQTTMemoryPersistence::put(const std::string& key, const std::vector<mqtt::string_view>& buffers) {
  std::string value;
  for (const auto& buffer : buffers) value.append(buffer.data(), buffer.size());
  std::lock_guard lock(m_lock);
  m_entries[key] = std::move(value);
}

std::string MQTTMemoryPersistence::get(const std::string& key) const {
  std::lock_guard lock(m_lock);
  auto entry = m_entries.find(key);
  if (entry == m_entries.end())
    throw mqtt::persistence_exception(MQTTASYNC_PERSISTENCE_ERROR,
                                      "MQTTMemoryPersistance::get(): Key not found.");
  return entry->second;
}

void MQTTMemoryPersistence::remove(const std::string& key) {
  std::lock_guard lock(m_lock);
  if (m_entries.erase(key) == 0) throw mqtt::persistence_exception(MQTTASYNC_PERSISTENCE_ERROR);
}
