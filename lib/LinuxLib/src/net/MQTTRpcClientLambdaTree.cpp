// The binding of the client's lambda tree to topics: for each node that can be read,
// written or watched, a command topic and a request name "<node>/get", "/set" and
// "/monitor" under the base; node values are published on the node's own path.

#include "core/Clock.h"
#include "core/String.h"
#include "core/Utils.h"
#include "net/MQTTRpcClient.h"
#include "net/MQTTTopics.h"

using LinuxLib::LambdaTree;
using LinuxLib::Log;
using LinuxLib::String;
using LinuxLib::Utils;

namespace MQTT {

namespace {

const std::pair<unsigned char, const char*> kAbilities[] = {
    {LambdaTree::Get, "get"}, {LambdaTree::Set, "set"}, {LambdaTree::Monitor, "monitor"}};

std::string verbOf(unsigned char ability) {
  for (const auto& [bit, verb] : kAbilities)
    if (bit == ability) return verb;
  return "";
}

nlohmann::json errorsToJson(const LambdaTree::Errors& errors) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [path, text] : errors) object[path] = text;
  return object;
}

bool parseJson(const std::string& payload, nlohmann::json& value) {
  value = nlohmann::json::parse(payload, nullptr, false);
  return !value.is_discarded();
}

const char* loggable(const std::string& path, const std::string& payload) {
  return carriesSecrets(path + "/") ? "(not logged)" : payload.c_str();
}

}  // namespace

Client::TopicLists Client::collectLambdaTopics(const std::string& path) const {
  TopicLists lists;
  for (const auto& [ability, verb] : kAbilities)
    for (const auto& node : m_tree.topicDump(path, ability))
      lists[ability].insert(Utils::combinePath(path, node));
  return lists;
}

Client::TopicLists Client::boundLambdaTopics(const std::string& path) const {
  TopicLists lists;
  for (const auto& [ability, nodes] : m_boundLambdaNodes)
    for (const auto& node : nodes)
      if (path.empty() || node == path || node.rfind(path + "/", 0) == 0) lists[ability].insert(node);
  return lists;
}

bool Client::subscribeLambdaTree(const LambdaTree& tree, const std::string& path) {
  {
    std::lock_guard lock(m_registryLock);
    LambdaTree* node = &m_tree;
    for (const auto& part : String::tokenizeV(path, "/")) node = &(*node)[part];
    for (const auto& [key, child] : tree) node->insert(key, child);
  }
  if (!m_running) return true;
  bool ok = true;
  for (const auto& entry : tree)
    ok = updateLambdaTreeSubscriptions(Utils::combinePath(path, entry.first), true) && ok;
  return ok;
}

bool Client::unsubscribeLambdaTree(const std::string& path) {
  TopicLists vanished;
  {
    std::lock_guard lock(m_registryLock);
    if (path.empty() || !m_tree.topicExists(path)) return false;
    vanished = boundLambdaTopics(path);
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    m_tree.target(parent).erase(path.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  bool ok = true;
  for (const auto& [ability, nodes] : vanished)
    for (const auto& node : nodes) ok = unbindLambdaNode(node, ability) && ok;
  return ok;
}

bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore) {
  TopicLists before, after;
  bool ok;
  {
    std::lock_guard lock(m_registryLock);
    if (m_tree.size() == 0 || (!path.empty() && !m_tree.topicExists(path))) return false;
    // What is bound now, rather than what the tree offered before: a grafted node is in
    // the tree before its first update, and an erased one is gone.
    if (collectBefore) {
      before = boundLambdaTopics(path);
      size_t total = 0;
      for (const auto& entry : before) total += entry.second.size();
      log(Log::Debug, "Collected %zu topics of '%s' before the update", total, path.c_str());
    }
    log(Log::Debug, "Calling update on '%s'...", path.c_str());
    ok = m_tree.update(path).empty();
    after = collectLambdaTopics(path);
    log(Log::Debug, "Collected %zu get topics of '%s' after the update", after[LambdaTree::Get].size(),
        path.c_str());
    log(Log::Debug, "Collected %zu set topics of '%s' after the update", after[LambdaTree::Set].size(),
        path.c_str());
    log(Log::Debug, "Collected %zu notify topics of '%s' after the update", after[LambdaTree::Monitor].size(),
        path.c_str());
  }
  log(Log::Debug, "Filtering topics to unsubscribe");
  log(Log::Debug, "Filtering topics to subscribe");
  log(Log::Debug, "Unsubscribing...");
  for (const auto& [ability, nodes] : before)
    for (const auto& node : nodes)
      if (after[ability].count(node) == 0) ok = unbindLambdaNode(node, ability) && ok;
  log(Log::Debug, "Subscribing...");
  for (const auto& [ability, nodes] : after)
    for (const auto& node : nodes)
      if (before[ability].count(node) == 0) ok = bindLambdaNode(node, ability) && ok;
  return ok;
}

bool Client::bindLambdaNode(const std::string& node, unsigned char ability) {
  const std::string name = Utils::combinePath(node, verbOf(ability));
  RequestHandler request;
  CommandHandler command;
  using std::placeholders::_1, std::placeholders::_2, std::placeholders::_3;
  switch (ability) {
    case LambdaTree::Get:
      request = std::bind(&Client::handleLambdaTreeRpcGet, this, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeGet, this, node, _1);
      break;
    case LambdaTree::Set:
      request = std::bind(&Client::handleLambdaTreeRpcSet, this, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeSet, this, node, _1);
      break;
    default:
      request = std::bind(&Client::handleLambdaTreeRpcMonitor, this, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeMonitor, this, node, _1);
      break;
  }
  {
    std::lock_guard lock(m_registryLock);
    m_boundLambdaNodes[ability].insert(node);
  }
  const bool requestOk = subscribeRpc(name, request);
  return subscribeCommand(name, command, true) && requestOk;
}

bool Client::unbindLambdaNode(const std::string& node, unsigned char ability) {
  const std::string name = Utils::combinePath(node, verbOf(ability));
  {
    std::lock_guard lock(m_registryLock);
    m_boundLambdaNodes[ability].erase(node);
  }
  const bool requestOk = unsubscribeRpc(name);
  return unsubscribeCommand(name, true) && requestOk;
}

LambdaTree::Errors Client::updateNode(const std::string& path, json& value) {
  std::lock_guard lock(m_registryLock);
  if (!m_tree.topicExists(path)) return {{path, "No such node"}};
  auto errors = m_tree.update(path);
  value = m_tree.get(path);
  return errors;
}

bool Client::publishLambdaValue(const std::string& path, const json& value, Retained retained, QoS qos) {
  return publish(Message{path, value.dump(), retained, qos}, true);
}

bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos) {
  json value;
  {
    std::lock_guard lock(m_registryLock);
    if (!m_tree.topicExists(path)) return false;
    m_tree.update(path);
    value = m_tree.get(path);
  }
  return publishLambdaValue(path, value, retained, qos);
}

Client::MonitorRequest Client::parseMonitorRequest(const std::string& payload) {
  MonitorRequest request;
  if (payload.empty()) return request;
  json value;
  if (!parseJson(payload, value)) {
    request.error = "Malformed json";
    return request;
  }
  if (!value.is_object() || !value.contains("active") || !value["active"].is_boolean()) {
    request.error = "'active' must be boolean";
    return request;
  }
  request.active = value["active"].get<bool>();
  const auto skip = value.find("skipChangesForMs");
  if (skip != value.end() && skip->is_number_integer() && skip->get<long long>() >= 0)
    request.skipMs = skip->get<size_t>();
  return request;
}

void Client::enableMonitor(const std::string& path, size_t skipMs, bool fromRequest) {
  // The listener runs on whatever thread changed the node, possibly inside a setter that
  // this client runs under its registry lock: it only hands the work to the task thread.
  auto listener = [this, path, skipMs, fromRequest] {
    {
      std::lock_guard lock(m_monitorTimeLock);
      double& last = fromRequest ? m_lastRequestNotification : m_lastCommandNotification;
      const double now = LinuxLib::Clock::monotonicMillis();
      if (last >= 0 && now - last <= static_cast<double>(skipMs)) return;
      last = now;
    }
    m_tasks.post([this, path] {
      log(Log::Debug, "Notified of change under %s. Notifying!", path.c_str());
      json value;
      updateNode(path, value);
      publishLambdaValue(path, value, Retained::No, QoS::AtLeastOnce);
    });
  };
  std::lock_guard lock(m_registryLock);
  if (!m_tree.topicExists(path)) return;
  auto existing = m_monitors.find(path);
  if (existing != m_monitors.end()) {
    log(Log::Warning, "Monitor '%s' already enabled. Disabling", path.c_str());
    m_tree.disconnect(path, existing->second);
  }
  log(Log::Info, "Activating monitor for '%s'", path.c_str());
  m_monitors[path] = m_tree.connect(path, listener);
}

void Client::disableMonitor(const std::string& path) {
  log(Log::Info, "Stopping monitor '%s'", path.c_str());
  std::lock_guard lock(m_registryLock);
  auto existing = m_monitors.find(path);
  if (existing == m_monitors.end()) return;
  if (m_tree.topicExists(path)) m_tree.disconnect(path, existing->second);
  m_monitors.erase(existing);
}

void Client::handleLambdaTreeGet(const std::string& path, const Message&) {
  json value;
  const auto errors = updateNode(path, value);
  if (!errors.empty()) publishError(errorsToJson(errors), path);
  publishLambdaValue(path, value, Retained::No, QoS::AtLeastOnce);
}

void Client::handleLambdaTreeSet(const std::string& path, const Message& message) {
  if (message.payload.empty()) {
    publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
    return;
  }
  json value;
  if (!parseJson(message.payload, value)) {
    publishError("Malformed json", message.topic);
    return;
  }
  LambdaTree::Errors errors;
  {
    std::lock_guard lock(m_registryLock);
    if (m_tree.topicExists(path)) errors = m_tree.set(path, value);
  }
  if (!errors.empty()) publishError(errorsToJson(errors), message.topic);
  log(Log::Debug, "Publishing node '%s'", path.c_str());
  publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
}

void Client::handleLambdaTreeMonitor(const std::string& path, const Message& message) {
  const MonitorRequest request = parseMonitorRequest(message.payload);
  if (!request.error.empty()) {
    publishError(request.error, message.topic);
    return;
  }
  log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", request.active ? "enable" : "disable",
      path.c_str(), request.skipMs);
  if (!request.active) {
    disableMonitor(path);
    return;
  }
  enableMonitor(path, request.skipMs, false);
  json value;
  {
    std::lock_guard lock(m_registryLock);
    if (!m_tree.topicExists(path)) return;
    value = m_tree.get(path);
  }
  publishLambdaValue(path, value, Retained::No, QoS::AtLeastOnce);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& path, const std::string&,
                                           const std::string& payload, const std::string&) {
  log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
  json value;
  const auto errors = updateNode(path, value);
  return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsToJson(errors), value);
}

std::string Client::handleLambdaTreeRpcSet(const std::string& path, const std::string&,
                                           const std::string& payload, const std::string&) {
  log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
  json value;
  LambdaTree::Errors errors;
  if (!payload.empty()) {
    json wanted;
    if (!parseJson(payload, wanted)) return makeRpcFailed({{"description", "Malformed json"}}, nullptr);
    std::lock_guard lock(m_registryLock);
    if (m_tree.topicExists(path)) errors = m_tree.set(path, wanted);
  }
  publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
  {
    std::lock_guard lock(m_registryLock);
    if (m_tree.topicExists(path)) value = m_tree.get(path);
  }
  return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsToJson(errors), value);
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& path, const std::string&,
                                               const std::string& payload, const std::string&) {
  log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
  const MonitorRequest request = parseMonitorRequest(payload);
  if (!request.error.empty()) return makeRpcFailed({{"description", request.error}}, nullptr);
  if (!request.active) {
    disableMonitor(path);
    return makeRpcCompleted({{"active", false}});
  }
  enableMonitor(path, request.skipMs, true);
  return makeRpcCompleted({{"active", true}, {"skipChangesForMs", request.skipMs}});
}

}  // namespace MQTT
