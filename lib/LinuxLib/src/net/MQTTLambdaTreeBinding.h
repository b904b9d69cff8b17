#pragma once
// The binding of a client's lambda tree to topics: for each node that can be read,
// written or watched, a command topic and a request name "<node>/get", "/set" and
// "/monitor" under the base; node values are published on the node's own path. The tree,
// the monitors and the bound nodes are guarded by one lock, which is never held while the
// client talks to the broker.

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/LambdaTree.h"
#include "net/MQTTMessage.h"

namespace MQTT {

class Client;

class LambdaTreeBinding {
 public:
  using json = nlohmann::json;

  explicit LambdaTreeBinding(Client& client) : m_client(client) {}

  bool subscribeLambdaTree(const LinuxLib::LambdaTree& tree, const std::string& path);
  bool unsubscribeLambdaTree(const std::string& path);
  bool updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore);
  bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);
  // The whole tree's update after the client's first connection; later ones do nothing.
  void updateOnFirstConnection();

  void handleGet(const std::string& path, const Message& message);
  void handleSet(const std::string& path, const Message& message);
  void handleMonitor(const std::string& path, const Message& message);
  std::string handleRpcGet(const std::string& path, const std::string& payload);
  std::string handleRpcSet(const std::string& path, const std::string& payload);
  std::string handleRpcMonitor(const std::string& path, const std::string& payload);

 private:
  using TopicLists = std::map<unsigned char, std::set<std::string>>;
  struct MonitorRequest {
    bool active = true;
    size_t skipMs = 0;
    std::string error;
  };

  TopicLists collectTopics(const std::string& path) const;
  // The bound nodes at and below the path.
  TopicLists boundTopics(const std::string& path) const;
  bool bindNode(const std::string& node, unsigned char ability);
  bool unbindNode(const std::string& node, unsigned char ability);
  bool publishValue(const std::string& path, const json& value, Retained retained, QoS qos);
  LinuxLib::LambdaTree::Errors updateNode(const std::string& path, json& value);
  static MonitorRequest parseMonitorRequest(const std::string& payload);
  void enableMonitor(const std::string& path, size_t skipMs, bool fromRequest);
  void disableMonitor(const std::string& path);
  // Whether a change notified now is outside the skip time since the last notification.
  bool notifyNow(bool fromRequest, size_t skipMs);

  Client& m_client;
  mutable std::mutex m_lock;  // guards the tree, the monitors and the bound nodes
  LinuxLib::LambdaTree m_tree;
  std::map<std::string, unsigned int> m_monitors;
  TopicLists m_boundNodes;  // the nodes whose topics are registered, by ability
  std::atomic<bool> m_updatedOnConnection{false};
  // Milliseconds of the monotonic clock; below 0 before the first notification.
  std::atomic<double> m_lastCommandNotification{-1};
  std::atomic<double> m_lastRequestNotification{-1};
};

}  // namespace MQTT
