#include "net/MQTTRpcClient.h"

#include <cstdarg>
#include <vector>

#include "core/Utils.h"
#include "net/MQTTTopics.h"

using LinuxLib::Log;
using LinuxLib::Utils;

namespace MQTT {

Client::Client(const std::string& base, const std::string& logName) : m_settings(base, logName) {}

Client::~Client() {
  if (isRunning()) stopSteps();
  m_connection.close();
}

// ---- settings and lifecycle ----

Config Client::getConfig() const {
  return m_settings.config();
}

void Client::setLogName(const std::string& name) {
  m_settings.setLogName(name);
}

std::string Client::getLogName() const {
  return m_settings.logName();
}

bool Client::setConfig(const Config& config) {
  if (m_settings.replace(config) && isRunning()) {
    stopSteps();
    start();
  }
  return true;
}

void Client::start() {
  // A setting it cannot use ends the start before the client counts as running.
  getConfig().check();
  if (!m_connection.markRunning()) return;
  log(Log::Info, "Starting...");
  starting.emit();
  m_connection.connect(getConfig());
  log(Log::Info, "Started!");
}

void Client::stop() {
  if (isRunning()) stopSteps();
}

void Client::restart() {
  if (!isRunning()) return;
  stopSteps();
  start();
}

void Client::stopSteps() {
  log(Log::Info, "Stopping...");
  stopping.emit();
  m_connection.disconnect();
  log(Log::Info, "Stopped!");
}

// ---- logging ----

void Client::log(Log::Level level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  m_settings.vlog(level, format, args);
  va_end(args);
}

void Client::logPublished(Log::Level level, const Message& message) const {
  m_settings.logPublished(level, message);
}

void Client::logReceived(Log::Level level, const Message& message) const {
  m_settings.logReceived(level, message);
}

// ---- publishing and registries ----

bool Client::publish(const Message& message, bool relative) {
  m_connection.send(message, relative);
  return true;
}

bool Client::subscribeCommand(const std::string& topic, CommandHandler handler, bool relative) {
  m_registry.addCommand(topic, std::move(handler), relative);
  const std::string mqttTopic = relative ? Utils::combinePath(m_settings.base(), topic) : topic;
  return m_connection.subscribe(mqttTopic, "Subscribing to command '%s'...");
}

bool Client::unsubscribeCommand(const std::string& topic, bool relative) {
  if (!m_registry.removeCommand(topic, relative)) return false;
  return m_connection.unsubscribe(relative ? Utils::combinePath(m_settings.base(), topic) : topic);
}

bool Client::subscribeRpc(const std::string& name, RequestHandler handler) {
  m_registry.addRequest(name, std::move(handler));
  const std::string base = m_settings.base();
  return m_connection.subscribe(requestFilter(base, name), "Subscribing to rpc '%s'...") &&
         m_connection.subscribe(requestWithIssuerFilter(base, name), "Subscribing to rpc '%s'...");
}

bool Client::unsubscribeRpc(const std::string& name) {
  if (!m_registry.removeRequest(name)) return false;
  const std::string base = m_settings.base();
  return m_connection.unsubscribe(requestFilter(base, name)) &&
         m_connection.unsubscribe(requestWithIssuerFilter(base, name));
}

bool Client::subscribeExpectedRpc(const std::string& target) {
  return m_requester.subscribeExpectedRpc(target);
}

bool Client::unsubscribeExpectedRpc(const std::string& target) {
  return m_requester.unsubscribeExpectedRpc(target);
}

bool Client::subscribeExpectedResponse(const std::string& topic) {
  return m_requester.subscribeExpectedResponse(topic);
}

bool Client::unsubscribeExpectedResponse(const std::string& topic) {
  return m_requester.unsubscribeExpectedResponse(topic);
}

// ---- calls ----

std::pair<bool, std::string> Client::rpc(const std::string& target, const std::string& payload,
                                         unsigned int timeoutMs, Cancellation* cancellation) {
  return m_requester.rpc(target, payload, timeoutMs, cancellation);
}

std::pair<bool, std::string> Client::command(const std::string& topic, const std::string& responseTopic,
                                             const std::string& payload, unsigned int timeoutMs) {
  return m_requester.command(topic, responseTopic, payload, timeoutMs);
}

// ---- reply and topic helpers ----

std::string Client::makeErrorMessage(const json& error, const std::string& topic) const {
  log(Log::Warning, "Handling of topic '%s' failed: %s", topic.c_str(), compactJson(error).c_str());
  return makeErrorPayload(error, topic);
}

bool Client::topicMatch(const std::string& topic, std::string filter) {
  return MQTT::topicMatch(topic, std::move(filter));
}

std::string Client::removeTopicPart(const std::string& topic, const std::string& part) {
  return MQTT::removeTopicPart(topic, part);
}

// ---- lambda tree ----

bool Client::subscribeLambdaTree(const LinuxLib::LambdaTree& tree, const std::string& path) {
  return m_lambdaTree.subscribeLambdaTree(tree, path);
}

bool Client::unsubscribeLambdaTree(const std::string& path) {
  return m_lambdaTree.unsubscribeLambdaTree(path);
}

bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore) {
  return m_lambdaTree.updateLambdaTreeSubscriptions(path, collectBefore);
}

bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos) {
  return m_lambdaTree.publishLambdaTreeNode(path, retained, qos);
}

void Client::handleLambdaTreeGet(const std::string& path, const Message& message) {
  m_lambdaTree.handleGet(path, message);
}

void Client::handleLambdaTreeSet(const std::string& path, const Message& message) {
  m_lambdaTree.handleSet(path, message);
}

void Client::handleLambdaTreeMonitor(const std::string& path, const Message& message) {
  m_lambdaTree.handleMonitor(path, message);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&) {
  return m_lambdaTree.handleRpcGet(path, payload);
}

std::string Client::handleLambdaTreeRpcSet(const std::string& path, const std::string&, const std::string& payload,
                                           const std::string&) {
  return m_lambdaTree.handleRpcSet(path, payload);
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& path, const std::string&,
                                               const std::string& payload, const std::string&) {
  return m_lambdaTree.handleRpcMonitor(path, payload);
}

// ---- connection events ----

void Client::onConnected() {
  log(Log::Info, "Connected to broker: '%s'", m_connection.url().c_str());
  post([this] { resubscribe(); });
  m_connection.signalConnected();
}

void Client::onDisconnected() {
  log(Log::Info, "Disconnected from broker.");
  disconnected.emit();
  m_connection.reconnectLater();
}

void Client::onConnectFailed(const std::string& reason) {
  log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
  connectFailed.emit();
  m_connection.reconnectLater();
}

void Client::onSubscribed(const std::string& topic) {
  if (m_settings.logsSubscriptions()) log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
  subscribed.emit(topic);
}

void Client::onSubscribeFailed(const std::string& topic) {
  if (!subscribeFailed.empty()) {
    subscribeFailed.emit(topic);
    return;
  }
  log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
  m_connection.subscribeLater(topic);
}

void Client::onUnsubscribed(const std::string& topic) {
  if (m_settings.logsSubscriptions()) log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic) {
  log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
  m_connection.unsubscribeLater(topic);
}

void Client::onMessageSendFailed(int id) {
  log(Log::Error, "Message send failed (id=%d).", id);
}

std::vector<Client::Subscription> Client::registeredSubscriptions() const {
  const std::string base = m_settings.base();
  const HandlerRegistry::Filters filters = m_registry.filters();
  std::vector<Subscription> topics;
  for (const auto& topic : filters.absoluteCommands)
    topics.push_back({topic, "Subscribing to external command '%s'...", topic});
  for (const auto& topic : filters.relativeCommands) {
    const std::string mqttTopic = Utils::combinePath(base, topic);
    topics.push_back({mqttTopic, "Subscribing to command '%s'...", mqttTopic});
  }
  for (const auto& name : filters.requests)
    for (const std::string& topic : {requestFilter(base, name), requestWithIssuerFilter(base, name)})
      topics.push_back({topic, "Subscribing to rpc '%s'...", topic});
  for (const auto& target : m_requester.expectedTargets())
    topics.push_back({responseFilter(target), "Subscribing to expected rpc '%s'...", target});
  for (const auto& topic : m_requester.expectedResponses())
    topics.push_back({topic, "Subscribing to expected response '%s'...", topic});
  return topics;
}

std::set<std::string> Client::subscriptions() const {
  std::set<std::string> topics;
  for (const Subscription& subscription : registeredSubscriptions()) topics.insert(subscription.topic);
  return topics;
}

void Client::resubscribe() {
  log(Log::Info, "Subscriptions thread started!");
  for (const Subscription& subscription : registeredSubscriptions()) {
    if (!isRunning()) return;
    m_settings.logSubscription(subscription.line, subscription.named);
    m_connection.subscribe(subscription.topic, nullptr);
  }
  m_lambdaTree.updateOnFirstConnection();
  log(Log::Info, "Subscriptions thread ended!");
  connected.emit();
}

// ---- dispatch ----

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) {
  const Message message{topic, payload, retained ? Retained::Yes : Retained::No, fromMqttLevel(qos)};
  logReceived(Log::Info, message);
  try {
    if (!dispatch(message)) publishError("Unknown topic", topic);
  } catch (const std::exception& e) {
    publishError(e.what(), topic);
  }
}

void Client::publishError(const json& error, const std::string& topic) {
  const std::string errors = errorTopic(m_settings.base());
  // Never answer a report on the error topic with another one: two clients sharing a base
  // (or one that hears its own reports) would otherwise feed each other for ever.
  if (topicMatch(topic, errors)) return;
  m_connection.send(Message{"error", makeErrorMessage(error, topic), Retained::No, QoS::AtMostOnce}, true);
}

bool Client::dispatch(const Message& message) {
  if (m_requester.completeCommand(message)) return true;
  Message relative = message;
  relative.topic = removeTopicPart(message.topic, m_settings.base());
  if (runCommandHandler(relative, true, "Detected internal command '%s'")) return true;
  if (runCommandHandler(message, false, "Detected command '%s'")) return true;
  if (answerRequest(message)) return true;
  return m_requester.completeCall(message);
}

bool Client::runCommandHandler(const Message& message, bool relative, const char* line) {
  const auto found = m_registry.findCommand(message.topic, relative);
  if (!found) return false;
  log(Log::Debug, line, found.filter.c_str());
  found.handler(message);
  return true;
}

bool Client::answerRequest(const Message& message) {
  const std::string base = m_settings.base();
  const RpcData request = parseRequestTopic(base, message.topic);
  if (!request.valid()) return false;
  const auto found = m_registry.findRequest(request.name);
  if (!found) return false;
  log(Log::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'", request.name.c_str(),
      request.id.c_str(), request.issuer.c_str());
  std::string reply;
  try {
    reply = found.handler(request.name, message.payload, request.id);
  } catch (const std::exception& e) {
    reply = makeRpcException(e.what());
  }
  m_connection.send(Message{responseTopic(base, request), reply, Retained::No, message.qos}, false);
  return true;
}

}  // namespace MQTT
