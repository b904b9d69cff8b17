#include "net/MQTTLambdaTreeBinding.h"

#include "core/Clock.h"
#include "core/JsonNumber.h"
#include "core/String.h"
#include "core/Utils.h"
#include "net/MQTTRpcClient.h"
#include "net/MQTTRpcProtocol.h"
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

LambdaTreeBinding::TopicLists LambdaTreeBinding::collectTopics(const std::string& path) const {
  TopicLists lists;
  for (const auto& [ability, verb] : kAbilities)
    for (const auto& node : m_tree.topicDump(path, ability))
      lists[ability].insert(Utils::combinePath(path, node));
  return lists;
}

LambdaTreeBinding::TopicLists LambdaTreeBinding::boundTopics(const std::string& path) const {
  TopicLists lists;
  for (const auto& [ability, nodes] : m_boundNodes)
    for (const auto& node : nodes)
      if (path.empty() || node == path || node.rfind(path + "/", 0) == 0) lists[ability].insert(node);
  return lists;
}

bool LambdaTreeBinding::subscribeLambdaTree(const LambdaTree& tree, const std::string& path) {
  {
    std::lock_guard lock(m_lock);
    LambdaTree* node = &m_tree;
    for (const auto& part : String::tokenizeV(path, "/")) node = &(*node)[part];
    for (const auto& [key, child] : tree) node->insert(key, child);
  }
  if (!m_client.isRunning()) return true;
  bool ok = true;
  for (const auto& entry : tree)
    ok = updateLambdaTreeSubscriptions(Utils::combinePath(path, entry.first), true) && ok;
  return ok;
}

bool LambdaTreeBinding::unsubscribeLambdaTree(const std::string& path) {
  TopicLists vanished;
  {
    std::lock_guard lock(m_lock);
    if (path.empty() || !m_tree.topicExists(path)) return false;
    vanished = boundTopics(path);
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    m_tree.target(parent).erase(path.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  bool ok = true;
  for (const auto& [ability, nodes] : vanished)
    for (const auto& node : nodes) ok = unbindNode(node, ability) && ok;
  return ok;
}

bool LambdaTreeBinding::updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore) {
  TopicLists before, after;
  bool ok;
  {
    std::lock_guard lock(m_lock);
    if (m_tree.size() == 0 || (!path.empty() && !m_tree.topicExists(path))) return false;
    // What is bound now, rather than what the tree offered before: a grafted node is in
    // the tree before its first update, and an erased one is gone.
    if (collectBefore) {
      before = boundTopics(path);
      size_t total = 0;
      for (const auto& entry : before) total += entry.second.size();
      m_client.log(Log::Debug, "Collected %zu topics of '%s' before the update", total, path.c_str());
    }
    m_client.log(Log::Debug, "Calling update on '%s'...", path.c_str());
    ok = m_tree.update(path).empty();
    after = collectTopics(path);
    m_client.log(Log::Debug, "Collected %zu get topics of '%s' after the update", after[LambdaTree::Get].size(),
        path.c_str());
    m_client.log(Log::Debug, "Collected %zu set topics of '%s' after the update", after[LambdaTree::Set].size(),
        path.c_str());
    m_client.log(Log::Debug, "Collected %zu notify topics of '%s' after the update", after[LambdaTree::Monitor].size(),
        path.c_str());
  }
  m_client.log(Log::Debug, "Filtering topics to unsubscribe");
  m_client.log(Log::Debug, "Filtering topics to subscribe");
  m_client.log(Log::Debug, "Unsubscribing...");
  for (const auto& [ability, nodes] : before)
    for (const auto& node : nodes)
      if (after[ability].count(node) == 0) ok = unbindNode(node, ability) && ok;
  m_client.log(Log::Debug, "Subscribing...");
  for (const auto& [ability, nodes] : after)
    for (const auto& node : nodes)
      if (before[ability].count(node) == 0) ok = bindNode(node, ability) && ok;
  return ok;
}

bool LambdaTreeBinding::bindNode(const std::string& node, unsigned char ability) {
  const std::string name = Utils::combinePath(node, verbOf(ability));
  Client::RequestHandler request;
  Client::CommandHandler command;
  using std::placeholders::_1, std::placeholders::_2, std::placeholders::_3;
  switch (ability) {
    case LambdaTree::Get:
      request = std::bind(&Client::handleLambdaTreeRpcGet, &m_client, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeGet, &m_client, node, _1);
      break;
    case LambdaTree::Set:
      request = std::bind(&Client::handleLambdaTreeRpcSet, &m_client, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeSet, &m_client, node, _1);
      break;
    default:
      request = std::bind(&Client::handleLambdaTreeRpcMonitor, &m_client, node, _1, _2, _3);
      command = std::bind(&Client::handleLambdaTreeMonitor, &m_client, node, _1);
      break;
  }
  {
    std::lock_guard lock(m_lock);
    m_boundNodes[ability].insert(node);
  }
  const bool requestOk = m_client.subscribeRpc(name, request);
  return m_client.subscribeCommand(name, command, true) && requestOk;
}

bool LambdaTreeBinding::unbindNode(const std::string& node, unsigned char ability) {
  const std::string name = Utils::combinePath(node, verbOf(ability));
  {
    std::lock_guard lock(m_lock);
    m_boundNodes[ability].erase(node);
  }
  const bool requestOk = m_client.unsubscribeRpc(name);
  return m_client.unsubscribeCommand(name, true) && requestOk;
}

LambdaTree::Errors LambdaTreeBinding::updateNode(const std::string& path, json& value) {
  std::lock_guard lock(m_lock);
  if (!m_tree.topicExists(path)) return {{path, "No such node"}};
  auto errors = m_tree.update(path);
  value = m_tree.get(path);
  return errors;
}

bool LambdaTreeBinding::publishValue(const std::string& path, const json& value, Retained retained, QoS qos) {
  return m_client.publish(Message{path, compactJson(value), retained, qos}, true);
}

void LambdaTreeBinding::updateOnFirstConnection() {
  if (!m_updatedOnConnection.exchange(true)) updateLambdaTreeSubscriptions("", false);
}

bool LambdaTreeBinding::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos) {
  json value;
  {
    std::lock_guard lock(m_lock);
    if (!m_tree.topicExists(path)) return false;
    m_tree.update(path);
    value = m_tree.get(path);
  }
  return publishValue(path, value, retained, qos);
}

LambdaTreeBinding::MonitorRequest LambdaTreeBinding::parseMonitorRequest(const std::string& payload) {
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
  // A whole number of milliseconds in whatever form the JSON gives it (500, 500.0, 5e2);
  // anything else counts as no skip time.
  const auto skip = value.find("skipChangesForMs");
  if (skip != value.end()) request.skipMs = LinuxLib::wholeNumberOf<size_t>(*skip).value_or(0);
  return request;
}

bool LambdaTreeBinding::notifyNow(bool fromRequest, size_t skipMs) {
  std::atomic<double>& last = fromRequest ? m_lastRequestNotification : m_lastCommandNotification;
  const double now = LinuxLib::Clock::monotonicMillis();
  double seen = last.load();
  do {
    if (seen >= 0 && now - seen <= static_cast<double>(skipMs)) return false;
  } while (!last.compare_exchange_weak(seen, now));
  return true;
}

void LambdaTreeBinding::enableMonitor(const std::string& path, size_t skipMs, bool fromRequest) {
  // The listener runs on whatever thread changed the node, possibly inside a setter that
  // this binding runs under its lock: it only hands the work to the client's task thread.
  auto listener = [this, path, skipMs, fromRequest] {
    if (!notifyNow(fromRequest, skipMs)) return;
    m_client.post([this, path] {
      m_client.log(Log::Debug, "Notified of change under %s. Notifying!", path.c_str());
      json value;
      updateNode(path, value);
      publishValue(path, value, Retained::No, QoS::AtLeastOnce);
    });
  };
  std::lock_guard lock(m_lock);
  if (!m_tree.topicExists(path)) return;
  auto existing = m_monitors.find(path);
  if (existing != m_monitors.end()) {
    m_client.log(Log::Warning, "Monitor '%s' already enabled. Disabling", path.c_str());
    m_tree.disconnect(path, existing->second);
  }
  m_client.log(Log::Info, "Activating monitor for '%s'", path.c_str());
  m_monitors[path] = m_tree.connect(path, listener);
}

void LambdaTreeBinding::disableMonitor(const std::string& path) {
  m_client.log(Log::Info, "Stopping monitor '%s'", path.c_str());
  std::lock_guard lock(m_lock);
  auto existing = m_monitors.find(path);
  if (existing == m_monitors.end()) return;
  if (m_tree.topicExists(path)) m_tree.disconnect(path, existing->second);
  m_monitors.erase(existing);
}

void LambdaTreeBinding::handleGet(const std::string& path, const Message&) {
  json value;
  const auto errors = updateNode(path, value);
  if (!errors.empty()) m_client.publishError(errorsToJson(errors), path);
  publishValue(path, value, Retained::No, QoS::AtLeastOnce);
}

void LambdaTreeBinding::handleSet(const std::string& path, const Message& message) {
  if (message.payload.empty()) {
    publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
    return;
  }
  json value;
  if (!parseJson(message.payload, value)) {
    m_client.publishError("Malformed json", message.topic);
    return;
  }
  LambdaTree::Errors errors;
  {
    std::lock_guard lock(m_lock);
    if (m_tree.topicExists(path)) errors = m_tree.set(path, value);
  }
  if (!errors.empty()) m_client.publishError(errorsToJson(errors), message.topic);
  m_client.log(Log::Debug, "Publishing node '%s'", path.c_str());
  publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
}

void LambdaTreeBinding::handleMonitor(const std::string& path, const Message& message) {
  const MonitorRequest request = parseMonitorRequest(message.payload);
  if (!request.error.empty()) {
    m_client.publishError(request.error, message.topic);
    return;
  }
  m_client.log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", request.active ? "enable" : "disable",
      path.c_str(), request.skipMs);
  if (!request.active) {
    disableMonitor(path);
    return;
  }
  enableMonitor(path, request.skipMs, false);
  json value;
  {
    std::lock_guard lock(m_lock);
    if (!m_tree.topicExists(path)) return;
    value = m_tree.get(path);
  }
  publishValue(path, value, Retained::No, QoS::AtLeastOnce);
}

std::string LambdaTreeBinding::handleRpcGet(const std::string& path, const std::string& payload) {
  m_client.log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
  json value;
  const auto errors = updateNode(path, value);
  return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsToJson(errors), value);
}

std::string LambdaTreeBinding::handleRpcSet(const std::string& path, const std::string& payload) {
  m_client.log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
  json value;
  LambdaTree::Errors errors;
  if (!payload.empty()) {
    json wanted;
    if (!parseJson(payload, wanted)) return makeRpcFailed({{"description", "Malformed json"}}, nullptr);
    std::lock_guard lock(m_lock);
    if (m_tree.topicExists(path)) errors = m_tree.set(path, wanted);
  }
  publishLambdaTreeNode(path, Retained::No, QoS::AtLeastOnce);
  {
    std::lock_guard lock(m_lock);
    if (m_tree.topicExists(path)) value = m_tree.get(path);
  }
  return errors.empty() ? makeRpcCompleted(value) : makeRpcFailed(errorsToJson(errors), value);
}

std::string LambdaTreeBinding::handleRpcMonitor(const std::string& path, const std::string& payload) {
  m_client.log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(), loggable(path, payload));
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
