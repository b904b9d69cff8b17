#pragma once
// The MQTT library's store of in-flight messages, kept in memory only. The library calls
// it from its send and receive threads, so every operation is serialised.

#include <mqtt/iclient_persistence.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

class MQTTMemoryPersistence : virtual public mqtt::iclient_persistence {
 public:
  ~MQTTMemoryPersistence() override = default;

  void open(const std::string& clientId, const std::string& serverURI) override;
  void close() override;
  void clear() override;
  bool contains_key(const std::string& key) override;
  // In ascending byte order.
  mqtt::string_collection keys() const override;
  // Joins the buffers in order into one value; an existing value is replaced.
  void put(const std::string& key, const std::vector<mqtt::string_view>& buffers) override;
  // A missing key throws mqtt::persistence_exception with code -2.
  std::string get(const std::string& key) const override;
  void remove(const std::string& key) override;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, std::string> m_entries;
};
