#pragma once
// The general MQTT client of the system: a base topic for relative topics, registries of
// topic handlers and request handlers, request/response calls to other devices, an error
// topic for what it could not handle, and a connection that is kept up while started
// (a new attempt 2 s after each loss or failure, every registered topic subscribed again
// after each connection).
//
// Listener operations run on the MQTT library's threads and never wait there: the timed
// retries and the re-subscription run on the client's own task thread. Handlers run on the
// library's receiving thread, one message at a time, with none of the client's locks held.

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "core/LambdaTree.h"
#include "core/Log.h"
#include "core/Semaphore.h"
#include "core/Signal.h"
#include "net/MQTTClient.h"
#include "net/MQTTClientListener.h"
#include "net/MQTTConfig.h"
#include "net/MQTTMessage.h"
#include "net/MQTTRpcProtocol.h"
#include "core/TaskThread.h"

namespace MQTT {

class Client : public MQTTClientListener {
 public:
  using json = nlohmann::json;
  using CommandHandler = std::function<void(const Message&)>;
  // (name, payload, id) -> reply text
  using RequestHandler =
      std::function<std::string(const std::string&, const std::string&, const std::string&)>;
  using RpcData = MQTT::RpcData;

  Client(const std::string& base, const std::string& logName);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void start();
  void stop();
  void restart();
  // Takes the settings when their JSON form differs from the current one, restarting a
  // running client. Always true.
  bool setConfig(const Config& config);
  Config getConfig() const;
  bool isRunning() const { return m_running; }
  bool isConnected() const { return m_connection->isConnected(); }
  // Waits for a connection to be signalled: below 0 without limit, 0 only checks.
  bool waitConnected(int ms) { return m_connectedSemaphore.Wait(ms); }
  void setLogName(const std::string& name);
  std::string getLogName() const;

  // Always true; relative topics are joined to the base.
  bool publish(const Message& message, bool relative);
  bool subscribeCommand(const std::string& topic, CommandHandler handler, bool relative);
  bool unsubscribeCommand(const std::string& topic, bool relative);
  bool subscribeRpc(const std::string& name, RequestHandler handler);
  bool unsubscribeRpc(const std::string& name);
  bool subscribeExpectedRpc(const std::string& target);
  bool unsubscribeExpectedRpc(const std::string& target);
  bool subscribeExpectedResponse(const std::string& topic);
  bool unsubscribeExpectedResponse(const std::string& topic);

  // Publishes payload as a request to target and waits up to timeoutMs for the response:
  // true and its payload, or false and an empty text. Fails at once when called on the MQTT
  // library's thread, which is the one that would deliver the answer.
  std::pair<bool, std::string> rpc(const std::string& target, const std::string& payload,
                                   unsigned int timeoutMs);
  // The same for a plain request on topic, answered by any message on responseTopic.
  std::pair<bool, std::string> command(const std::string& topic, const std::string& responseTopic,
                                       const std::string& payload, unsigned int timeoutMs);

  static std::string makeRpcCompleted(const json& data) { return MQTT::makeRpcCompleted(data); }
  static std::string makeRpcFailed(const json& error, const json& data) {
    return MQTT::makeRpcFailed(error, data);
  }
  // Writes a warning and returns the payload for the error topic.
  std::string makeErrorMessage(const json& error, const std::string& topic) const;

  static bool topicMatch(const std::string& topic, std::string filter);
  static std::string removeTopicPart(const std::string& topic, const std::string& part);
  RpcData parseRpcTopicRequest(const std::string& topic) const;
  RpcData parseRpcTopicResponse(const std::string& topic) const { return parseResponseTopic(topic); }

  // The lambda tree exposed under the base.
  bool subscribeLambdaTree(const LinuxLib::LambdaTree& tree, const std::string& path);
  bool unsubscribeLambdaTree(const std::string& path);
  bool updateLambdaTreeSubscriptions(const std::string& path, bool collectBefore);
  bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);
  void handleLambdaTreeGet(const std::string& path, const Message& message);
  void handleLambdaTreeSet(const std::string& path, const Message& message);
  void handleLambdaTreeMonitor(const std::string& path, const Message& message);
  std::string handleLambdaTreeRpcGet(const std::string& path, const std::string& name,
                                     const std::string& payload, const std::string& id);
  std::string handleLambdaTreeRpcSet(const std::string& path, const std::string& name,
                                     const std::string& payload, const std::string& id);
  std::string handleLambdaTreeRpcMonitor(const std::string& path, const std::string& name,
                                         const std::string& payload, const std::string& id);

  void log(LinuxLib::Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void logPublished(LinuxLib::Log::Level level, const Message& message) const;
  void logReceived(LinuxLib::Log::Level level, const Message& message) const;

  // Listener operations, called by the connection on the library's threads.
  void onConnected() override;
  void onDisconnected() override;
  void onSubscribed(const std::string& topic) override;
  void onUnsubscribed(const std::string& topic) override;
  void onMessageSent(int) override {}
  void onMessageDelivered(int) override {}
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override;
  void onConnectFailed(const std::string& reason) override;
  void onSubscribeFailed(const std::string& topic) override;
  void onUnsubscribeFailed(const std::string& topic) override;
  void onMessageSendFailed(int id) override;

  // How many calls and commands wait for an answer right now.
  size_t pendingCount() const;
  // The topics this client currently awaits responses on (for calls and commands).
  std::set<std::string> expectedTopics() const;

  LinuxLib::Signal<> connected;
  LinuxLib::Signal<> connectFailed;
  LinuxLib::Signal<> disconnected;
  LinuxLib::Signal<> starting;
  LinuxLib::Signal<> stopping;
  LinuxLib::Signal<std::string> subscribed;
  LinuxLib::Signal<std::string> subscribeFailed;

 private:
  // What the log and the dispatch read of the settings, kept apart so that they need not
  // copy the whole store for each message.
  struct Settings {
    std::string base;
    std::string logName;
    bool logPayload = false;
    bool logSubscriptions = false;
    bool logPublished = false;
    bool logReceived = false;
    bool logfmt = false;
  };
  // One call or command waiting for its answer. The promise is shared with the pending
  // entry, so a late answer never touches a call that has ended.
  struct PendingCall {
    std::promise<Message> answer;
    bool answered = false;
  };
  // A topic awaited for responses: kept while registered by hand or used by a call.
  struct Expected {
    bool registered = false;
    int calls = 0;
  };
  using ExpectedMap = std::map<std::string, Expected>;

  Settings settings() const;
  void applySettings();
  void stopSteps();
  bool send(const Message& message, bool relative);
  void logSubscription(const char* format, const std::string& topic) const;
  void logMessage(LinuxLib::Log::Level level, const Message& message, bool published) const;
  void scheduleReconnect();
  void resubscribe();

  bool expect(ExpectedMap& map, const std::string& key, bool byCall, const std::string& topic,
              const char* line);
  bool unexpect(ExpectedMap& map, const std::string& key, bool byCall, const std::string& topic);

  bool dispatch(const Message& message);
  bool completeCommand(const Message& message);
  bool runCommandHandler(const Message& message, const std::map<std::string, CommandHandler>& handlers,
                         const std::string& topic, const char* line);
  bool answerRequest(const Message& message);
  bool completeCall(const Message& message);
  void publishError(const json& error, const std::string& topic);
  std::string drawCallId();

  // Lambda tree binding
  using TopicLists = std::map<unsigned char, std::set<std::string>>;
  TopicLists collectLambdaTopics(const std::string& path) const;
  // The bound nodes at and below the path.
  TopicLists boundLambdaTopics(const std::string& path) const;
  bool bindLambdaNode(const std::string& node, unsigned char ability);
  bool unbindLambdaNode(const std::string& node, unsigned char ability);
  bool publishLambdaValue(const std::string& path, const json& value, Retained retained, QoS qos);
  LinuxLib::LambdaTree::Errors updateNode(const std::string& path, json& value);
  struct MonitorRequest {
    bool active = true;
    size_t skipMs = 0;
    std::string error;
  };
  static MonitorRequest parseMonitorRequest(const std::string& payload);
  void enableMonitor(const std::string& path, size_t skipMs, bool fromRequest);
  void disableMonitor(const std::string& path);

  std::atomic<bool> m_running{false};

  mutable std::mutex m_settingsLock;  // guards the two below
  Config m_config;
  Settings m_settings;

  LinuxLib::Semaphore m_connectedSemaphore{"", 0, 1};

  mutable std::mutex m_registryLock;  // guards the registries, the tree and the monitors
  // Held from a change of the expected topics to the (un)subscription it causes, so the broker
  // sees them in the same order: a call ending as another starts never unsubscribes the new one.
  std::mutex m_subscriptionOrderLock;
  LinuxLib::LambdaTree m_tree;
  std::map<std::string, CommandHandler> m_relativeCommands;
  std::map<std::string, CommandHandler> m_absoluteCommands;
  std::map<std::string, RequestHandler> m_requestHandlers;
  ExpectedMap m_expectedTargets;
  ExpectedMap m_expectedResponses;
  std::map<std::string, unsigned int> m_monitors;
  TopicLists m_boundLambdaNodes;  // the nodes whose topics are registered, by ability
  bool m_treeUpdatedOnConnect = false;

  mutable std::mutex m_callLock;
  std::map<std::string, std::shared_ptr<PendingCall>> m_pendingCalls;

  mutable std::mutex m_commandLock;
  std::map<std::string, std::shared_ptr<PendingCall>> m_pendingCommands;

  mutable std::mutex m_monitorTimeLock;
  double m_lastCommandNotification = -1;
  double m_lastRequestNotification = -1;

  // Destroyed first: the library calls back into everything above.
  std::unique_ptr<MQTTClient> m_connection;
  LinuxLib::TaskThread m_tasks;
};

}  // namespace MQTT
