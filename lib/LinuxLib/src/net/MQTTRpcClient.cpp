#include "net/MQTTRpcClient.h"

#include <cstdarg>
#include <thread>

#include "core/Random.h"
#include "core/String.h"
#include "core/Utils.h"
#include "net/MQTTTopics.h"

using LinuxLib::Log;
using LinuxLib::String;
using LinuxLib::Utils;

namespace MQTT {

namespace {

constexpr int kRetryMs = 2000;
constexpr int kStopGraceMs = 200;

}  // namespace

Client::Client(const std::string& base, const std::string& logName)
    : m_config(base, logName), m_connection(std::make_unique<MQTTClient>(this)) {
  m_settings.logName = logName;
  applySettings();
}

Client::~Client() {
  if (m_running) stopSteps();
  m_tasks.stop();
  m_connection.reset();
}

// ---- settings and lifecycle ----

void Client::applySettings() {
  std::lock_guard lock(m_settingsLock);
  m_settings.base = m_config.getBase();
  m_settings.logPayload = m_config.getLogPayload();
  m_settings.logSubscriptions = m_config.getLogSubscriptions();
  m_settings.logPublished = m_config.getLogPublished();
  m_settings.logReceived = m_config.getLogReceived();
  m_settings.logfmt = m_config.getLogfmt();
}

Client::Settings Client::settings() const {
  std::lock_guard lock(m_settingsLock);
  return m_settings;
}

Config Client::getConfig() const {
  std::lock_guard lock(m_settingsLock);
  return m_config;
}

void Client::setLogName(const std::string& name) {
  std::lock_guard lock(m_settingsLock);
  m_settings.logName = name;
}

std::string Client::getLogName() const {
  std::lock_guard lock(m_settingsLock);
  return m_settings.logName;
}

bool Client::setConfig(const Config& config) {
  {
    std::lock_guard lock(m_settingsLock);
    if (config.toJson() == m_config.toJson()) return true;
    m_config = config;
  }
  applySettings();
  if (m_running) {
    stopSteps();
    start();
  }
  return true;
}

void Client::start() {
  if (m_running.exchange(true)) return;
  log(Log::Info, "Starting...");
  starting.emit();
  const Config config = getConfig();
  std::string clientId = config.getClientId();
  if (clientId.empty()) clientId = Utils::getProcessId();
  const std::string url = config.getUrl();
  log(Log::Info, "Connecting to broker:%s with clientId: %s).", url.c_str(), clientId.c_str());
  m_connection->setClientId(clientId);
  m_connection->setUrl(url);
  m_connection->setUsername(config.getUsername());
  m_connection->setPassword(config.getPassword());
  m_connection->setKeepAlive(static_cast<int>(config.getKeepAlive()));
  m_connection->setLogEnabled(config.getLogLowLevel());
  if (url.rfind("ssl://", 0) == 0) {
    // The broker must prove who it is: a certificate from a trusted CA naming its host.
    m_connection->setTrustStore(config.getCaFile());
    m_connection->setVerifyHostName(true);
    m_connection->setEnableServerCertAuth(true);
  }
  m_connection->connect();
  log(Log::Info, "Started!");
}

void Client::stop() {
  if (m_running) stopSteps();
}

void Client::restart() {
  if (!m_running) return;
  stopSteps();
  start();
}

void Client::stopSteps() {
  log(Log::Info, "Stopping...");
  stopping.emit();
  // Lets messages on their way be handled; never on the library's thread, which handles them.
  if (!MQTTClient::inLibraryCallback()) std::this_thread::sleep_for(std::chrono::milliseconds(kStopGraceMs));
  m_running = false;
  m_connection->disconnect(0);
  log(Log::Info, "Stopped!");
}

// ---- logging ----

void Client::log(Log::Level level, const char* format, ...) const {
  const Settings current = settings();
  const std::string line = logLineFormat(current.logfmt, "Client", current.logName, format);
  va_list args;
  va_start(args, format);
  Log::vprint(level, line.c_str(), args);
  va_end(args);
}

void Client::logSubscription(const char* format, const std::string& topic) const {
  if (settings().logSubscriptions) log(Log::Debug, format, topic.c_str());
}

void Client::logMessage(Log::Level level, const Message& message, bool published) const {
  const Settings current = settings();
  if (!(published ? current.logPublished : current.logReceived)) return;
  // Payloads of SAM topics carry keys: never written, whatever the switches say.
  const bool withPayload = current.logPayload && !carriesSecrets(message.topic);
  const int qos = static_cast<int>(message.qos);
  const bool retained = message.retained == Retained::Yes;
  std::string line;
  if (current.logfmt) {
    line = "lib=linuxlib module=mqtt class=Client client=\"" + current.logName + "\"" +
           String::format(" method=%s topic=%s qos=%d retained=%s", published ? "publish" : "received",
                          message.topic.c_str(), qos, retained ? "true" : "false");
    if (withPayload) line += " payload=\"" + String::escape(message.payload) + "\"";
  } else {
    const std::string kind =
        published ? (retained ? "Publishing retained" : "Publishing") : (retained ? "Retained" : "New");
    line = "[" + current.logName + "::Client] " +
           String::format(published ? "%s message (qos=%d): %s" : "%s message received (qos=%d): %s",
                          kind.c_str(), qos, message.topic.c_str());
    if (withPayload) line += " : " + message.payload;
  }
  Log::print(level, line);
}

void Client::logPublished(Log::Level level, const Message& message) const {
  logMessage(level, message, true);
}

void Client::logReceived(Log::Level level, const Message& message) const {
  logMessage(level, message, false);
}

// ---- publishing and registries ----

bool Client::send(const Message& message, bool relative) {
  const std::string topic = relative ? Utils::combinePath(settings().base, message.topic) : message.topic;
  const bool sent = m_connection->publish(topic, message.payload, toMqttLevel(message.qos),
                                          message.retained == Retained::Yes);
  logPublished(Log::Info, message);
  return sent;
}

bool Client::publish(const Message& message, bool relative) {
  send(message, relative);
  return true;
}

bool Client::subscribeCommand(const std::string& topic, CommandHandler handler, bool relative) {
  {
    std::lock_guard lock(m_registryLock);
    (relative ? m_relativeCommands : m_absoluteCommands).emplace(topic, std::move(handler));
  }
  if (!m_running) return true;
  const std::string mqttTopic = relative ? Utils::combinePath(settings().base, topic) : topic;
  logSubscription("Subscribing to command '%s'...", mqttTopic);
  return m_connection->subscribe(mqttTopic, 0);
}

bool Client::unsubscribeCommand(const std::string& topic, bool relative) {
  {
    std::lock_guard lock(m_registryLock);
    if ((relative ? m_relativeCommands : m_absoluteCommands).erase(topic) == 0) return false;
  }
  if (!m_running) return true;
  return m_connection->unsubscribe(relative ? Utils::combinePath(settings().base, topic) : topic);
}

bool Client::subscribeRpc(const std::string& name, RequestHandler handler) {
  {
    std::lock_guard lock(m_registryLock);
    m_requestHandlers.emplace(name, std::move(handler));
  }
  if (!m_running) return true;
  const std::string base = settings().base;
  bool ok = true;
  for (const std::string& filter : {requestFilter(base, name), requestWithIssuerFilter(base, name)}) {
    logSubscription("Subscribing to rpc '%s'...", filter);
    ok = m_connection->subscribe(filter, 0);
    if (!ok) break;
  }
  return ok;
}

bool Client::unsubscribeRpc(const std::string& name) {
  {
    std::lock_guard lock(m_registryLock);
    if (m_requestHandlers.erase(name) == 0) return false;
  }
  if (!m_running) return true;
  const std::string base = settings().base;
  return m_connection->unsubscribe(requestFilter(base, name)) &&
         m_connection->unsubscribe(requestWithIssuerFilter(base, name));
}

bool Client::expect(ExpectedMap& map, const std::string& key, bool byCall, const std::string& topic,
                    const char* line) {
  std::lock_guard order(m_subscriptionOrderLock);
  {
    std::lock_guard lock(m_registryLock);
    auto [entry, added] = map.try_emplace(key);
    if (byCall)
      ++entry->second.calls;
    else
      entry->second.registered = true;
    if (!added) return true;
  }
  if (!m_running) return true;
  logSubscription(line, key);
  return m_connection->subscribe(topic, 0);
}

bool Client::unexpect(ExpectedMap& map, const std::string& key, bool byCall, const std::string& topic) {
  std::lock_guard order(m_subscriptionOrderLock);
  {
    std::lock_guard lock(m_registryLock);
    auto entry = map.find(key);
    if (entry == map.end()) return true;
    if (byCall)
      --entry->second.calls;
    else
      entry->second.registered = false;
    // Another call still waits for an answer here, or the topic was registered by hand.
    if (entry->second.calls > 0 || entry->second.registered) return true;
    map.erase(entry);
  }
  return !m_running || m_connection->unsubscribe(topic);
}

bool Client::subscribeExpectedRpc(const std::string& target) {
  return expect(m_expectedTargets, target, false, responseFilter(target),
                "Subscribing to expected rpc '%s'...");
}

bool Client::unsubscribeExpectedRpc(const std::string& target) {
  return unexpect(m_expectedTargets, target, false, responseFilter(target));
}

bool Client::subscribeExpectedResponse(const std::string& topic) {
  return expect(m_expectedResponses, topic, false, topic, "Subscribing to expected response '%s'...");
}

bool Client::unsubscribeExpectedResponse(const std::string& topic) {
  return unexpect(m_expectedResponses, topic, false, topic);
}

size_t Client::pendingCount() const {
  size_t count;
  {
    std::lock_guard lock(m_callLock);
    count = m_pendingCalls.size();
  }
  std::lock_guard lock(m_commandLock);
  return count + m_pendingCommands.size();
}

std::set<std::string> Client::expectedTopics() const {
  std::lock_guard lock(m_registryLock);
  std::set<std::string> topics;
  for (const auto& entry : m_expectedTargets) topics.insert(responseFilter(entry.first));
  for (const auto& entry : m_expectedResponses) topics.insert(entry.first);
  return topics;
}

// ---- calls ----

std::string Client::drawCallId() {
  // Uniform over 10000..99999 from the cryptographic source: redraw the top end of the
  // 32-bit range that would favour low values.
  constexpr uint32_t kRange = 90000;
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  uint32_t value = 0;
  do {
    if (!LinuxLib::Random::fill(reinterpret_cast<uint8_t*>(&value), sizeof value))
      throw std::runtime_error("no random number for a call id");
  } while (value >= kLimit);
  return std::to_string(10000 + value % kRange);
}

std::pair<bool, std::string> Client::rpc(const std::string& target, const std::string& payload,
                                         unsigned int timeoutMs) {
  if (MQTTClient::inLibraryCallback()) {
    log(Log::Error,
        "rpc to '%s' refused: called on the MQTT library's thread, which alone could deliver its answer",
        target.c_str());
    return {false, ""};
  }
  auto call = std::make_shared<PendingCall>();
  auto answer = call->answer.get_future();
  expect(m_expectedTargets, target, true, responseFilter(target), "Subscribing to expected rpc '%s'...");
  std::string id;
  try {
    std::lock_guard lock(m_callLock);
    do id = drawCallId();
    while (m_pendingCalls.count(id) != 0);
    m_pendingCalls.emplace(id, call);
  } catch (const std::exception& e) {
    log(Log::Error, "rpc to '%s' failed: %s", target.c_str(), e.what());
    unexpect(m_expectedTargets, target, true, responseFilter(target));
    return {false, ""};
  }
  const bool sent = send(Message{requestTopic(target, id), payload, Retained::No, QoS::ExactlyOnce}, false);
  const bool answered =
      sent && answer.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  {
    std::lock_guard lock(m_callLock);
    m_pendingCalls.erase(id);
  }
  unexpect(m_expectedTargets, target, true, responseFilter(target));
  if (!answered) return {false, ""};
  return {true, answer.get().payload};
}

std::pair<bool, std::string> Client::command(const std::string& topic, const std::string& responseTopic,
                                             const std::string& payload, unsigned int timeoutMs) {
  if (MQTTClient::inLibraryCallback()) {
    log(Log::Error, "command on '%s' refused: called on the MQTT library's thread", topic.c_str());
    return {false, ""};
  }
  auto call = std::make_shared<PendingCall>();
  auto answer = call->answer.get_future();
  expect(m_expectedResponses, responseTopic, true, responseTopic, "Subscribing to expected response '%s'...");
  {
    std::lock_guard lock(m_commandLock);
    m_pendingCommands[responseTopic] = call;
  }
  const bool sent = send(Message{topic, payload, Retained::No, QoS::ExactlyOnce}, false);
  const bool answered =
      sent && answer.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  {
    std::lock_guard lock(m_commandLock);
    auto entry = m_pendingCommands.find(responseTopic);
    if (entry != m_pendingCommands.end() && entry->second == call) m_pendingCommands.erase(entry);
  }
  unexpect(m_expectedResponses, responseTopic, true, responseTopic);
  if (!answered) return {false, ""};
  return {true, answer.get().payload};
}

// ---- reply and topic helpers ----

std::string Client::makeErrorMessage(const json& error, const std::string& topic) const {
  log(Log::Warning, "Handling of topic '%s' failed: %s", topic.c_str(), error.dump().c_str());
  return makeErrorPayload(error, topic);
}

bool Client::topicMatch(const std::string& topic, std::string filter) {
  return MQTT::topicMatch(topic, std::move(filter));
}

std::string Client::removeTopicPart(const std::string& topic, const std::string& part) {
  return MQTT::removeTopicPart(topic, part);
}

Client::RpcData Client::parseRpcTopicRequest(const std::string& topic) const {
  return parseRequestTopic(settings().base, topic);
}

// ---- connection events ----

void Client::scheduleReconnect() {
  if (!m_running) return;
  m_tasks.postAfter(kRetryMs, [this] {
    if (m_running) m_connection->connect();
  });
}

void Client::onConnected() {
  log(Log::Info, "Connected to broker: '%s'", m_connection->url().c_str());
  m_tasks.post([this] { resubscribe(); });
  m_connectedSemaphore.Post();
}

void Client::onDisconnected() {
  log(Log::Info, "Disconnected from broker.");
  disconnected.emit();
  scheduleReconnect();
}

void Client::onConnectFailed(const std::string& reason) {
  log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
  connectFailed.emit();
  scheduleReconnect();
}

void Client::onSubscribed(const std::string& topic) {
  if (settings().logSubscriptions) log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
  subscribed.emit(topic);
}

void Client::onSubscribeFailed(const std::string& topic) {
  if (!subscribeFailed.empty()) {
    subscribeFailed.emit(topic);
    return;
  }
  log(Log::Error, "Failed to subscribe to topic '%s'", topic.c_str());
  m_tasks.postAfter(kRetryMs, [this, topic] {
    if (m_running) m_connection->subscribe(topic, 0);
  });
}

void Client::onUnsubscribed(const std::string& topic) {
  if (settings().logSubscriptions) log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic) {
  log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
  m_tasks.postAfter(kRetryMs, [this, topic] {
    if (m_running) m_connection->unsubscribe(topic);
  });
}

void Client::onMessageSendFailed(int id) {
  log(Log::Error, "Message send failed (id=%d).", id);
}

void Client::resubscribe() {
  log(Log::Info, "Subscriptions thread started!");
  const Settings current = settings();
  std::vector<std::pair<std::string, const char*>> topics;
  bool updateTree = false;
  {
    std::lock_guard lock(m_registryLock);
    for (const auto& entry : m_absoluteCommands)
      topics.emplace_back(entry.first, "Subscribing to external command '%s'...");
    for (const auto& entry : m_relativeCommands)
      topics.emplace_back(Utils::combinePath(current.base, entry.first), "Subscribing to command '%s'...");
    for (const auto& entry : m_requestHandlers) {
      topics.emplace_back(requestFilter(current.base, entry.first), "Subscribing to rpc '%s'...");
      topics.emplace_back(requestWithIssuerFilter(current.base, entry.first), "Subscribing to rpc '%s'...");
    }
    for (const auto& entry : m_expectedTargets)
      topics.emplace_back(responseFilter(entry.first), "Subscribing to expected rpc '%s'...");
    for (const auto& entry : m_expectedResponses)
      topics.emplace_back(entry.first, "Subscribing to expected response '%s'...");
    updateTree = !std::exchange(m_treeUpdatedOnConnect, true);
  }
  for (const auto& [topic, line] : topics) {
    if (!m_running) return;
    logSubscription(line, topic);
    m_connection->subscribe(topic, 0);
  }
  if (updateTree) updateLambdaTreeSubscriptions("", false);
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
  const std::string errors = errorTopic(settings().base);
  // Never answer a report on the error topic with another one: two clients sharing a base
  // (or one that hears its own reports) would otherwise feed each other for ever.
  if (topicMatch(topic, errors)) return;
  send(Message{"error", makeErrorMessage(error, topic), Retained::No, QoS::AtMostOnce}, true);
}

bool Client::dispatch(const Message& message) {
  if (completeCommand(message)) return true;
  Message relative = message;
  relative.topic = removeTopicPart(message.topic, settings().base);
  if (runCommandHandler(relative, m_relativeCommands, relative.topic, "Detected internal command '%s'"))
    return true;
  if (runCommandHandler(message, m_absoluteCommands, message.topic, "Detected command '%s'")) return true;
  if (answerRequest(message)) return true;
  return completeCall(message);
}

bool Client::completeCommand(const Message& message) {
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard lock(m_commandLock);
    for (const auto& [filter, pending] : m_pendingCommands) {
      if (!topicMatch(message.topic, filter)) continue;
      log(Log::Debug, "Detected command response '%s'", filter.c_str());
      if (pending->answered) return true;
      pending->answered = true;
      call = pending;
      break;
    }
  }
  if (!call) return false;
  call->answer.set_value(message);
  return true;
}

bool Client::runCommandHandler(const Message& message, const std::map<std::string, CommandHandler>& handlers,
                               const std::string& topic, const char* line) {
  CommandHandler handler;
  {
    std::lock_guard lock(m_registryLock);
    for (const auto& [filter, candidate] : handlers) {
      if (!topicMatch(topic, filter)) continue;
      log(Log::Debug, line, filter.c_str());
      handler = candidate;
      break;
    }
  }
  if (!handler) return false;
  handler(message);
  return true;
}

bool Client::answerRequest(const Message& message) {
  const std::string base = settings().base;
  const RpcData request = parseRequestTopic(base, message.topic);
  if (!request.valid()) return false;
  RequestHandler handler;
  {
    std::lock_guard lock(m_registryLock);
    for (const auto& [filter, candidate] : m_requestHandlers) {
      if (!topicMatch(request.name, filter)) continue;
      handler = candidate;
      break;
    }
  }
  if (!handler) return false;
  log(Log::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'", request.name.c_str(),
      request.id.c_str(), request.issuer.c_str());
  std::string reply;
  try {
    reply = handler(request.name, message.payload, request.id);
  } catch (const std::exception& e) {
    reply = makeRpcException(e.what());
  }
  send(Message{responseTopic(base, request), reply, Retained::No, message.qos}, false);
  return true;
}

bool Client::completeCall(const Message& message) {
  const RpcData response = parseResponseTopic(message.topic);
  if (!response.valid()) return false;
  {
    std::lock_guard lock(m_registryLock);
    bool awaited = false;
    for (const auto& entry : m_expectedTargets)
      if ((awaited = topicMatch(response.name, entry.first))) break;
    if (!awaited) return false;
  }
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard lock(m_callLock);
    auto entry = m_pendingCalls.find(response.id);
    if (entry == m_pendingCalls.end()) {
      log(Log::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...",
          response.name.c_str(), response.id.c_str());
      return true;
    }
    if (entry->second->answered) {
      log(Log::Debug, "Detected a second RPC response '%s' with id '%s', ignoring...", response.name.c_str(),
          response.id.c_str());
      return true;
    }
    log(Log::Debug, "Detected RPC response '%s' with id '%s'", response.name.c_str(), response.id.c_str());
    entry->second->answered = true;
    call = entry->second;
  }
  call->answer.set_value(message);
  return true;
}

}  // namespace MQTT
