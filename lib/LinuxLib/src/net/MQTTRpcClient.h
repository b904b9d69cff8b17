#pragma once
// The general MQTT client of the system: a base topic for relative topics, registries of
// topic handlers and request handlers, request/response calls to other devices, an error
// topic for what it could not handle, and a connection that is kept up while started
// (a new attempt 2 s after each loss or failure, every registered topic subscribed again
// after each connection).
//
// The client is a front over parts with one job and one lock each: its settings and log
// (ClientSettings), the connection kept while started (ConnectionKeeper), the topic
// handlers (HandlerRegistry), calls waiting for answers (Requester) and the lambda tree
// over MQTT (LambdaTreeBinding). It wires them together as the connection's listener and
// runs the dispatch of received messages.
//
// Listener operations run on the MQTT library's threads and never wait there: the timed
// retries and the re-subscription run on the connection keeper's task thread. Handlers run
// on the library's receiving thread, one message at a time, with none of the locks held.

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/LambdaTree.h"
#include "core/Log.h"
#include "core/Signal.h"
#include "net/MQTTClientListener.h"
#include "net/MQTTClientSettings.h"
#include "net/MQTTConfig.h"
#include "net/MQTTConnectionKeeper.h"
#include "net/MQTTHandlerRegistry.h"
#include "net/MQTTLambdaTreeBinding.h"
#include "net/MQTTMessage.h"
#include "net/MQTTRequester.h"
#include "net/MQTTRpcProtocol.h"

namespace MQTT {

class Client : public MQTTClientListener {
 public:
  using json = nlohmann::json;
  using CommandHandler = HandlerRegistry::CommandHandler;
  // (name, payload, id) -> reply text
  using RequestHandler = HandlerRegistry::RequestHandler;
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
  bool isRunning() const { return m_connection.running(); }
  bool isConnected() const { return m_connection.connected(); }
  // Waits for a connection to be signalled: below 0 without limit, 0 only checks.
  bool waitConnected(int ms) { return m_connection.waitConnected(ms); }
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
  // library's thread, which is the one that would deliver the answer. `cancellation`, when
  // given, ends the call at once, unanswered (MQTTPendingAnswers.h).
  std::pair<bool, std::string> rpc(const std::string& target, const std::string& payload,
                                   unsigned int timeoutMs, Cancellation* cancellation = nullptr);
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
  RpcData parseRpcTopicRequest(const std::string& topic) const { return parseRequestTopic(m_settings.base(), topic); }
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
  // The dispatch of one received message: also the way to hand the client a message
  // without a broker (tests, fuzzing). Never throws.
  void onMessageReceived(const std::string& topic, const std::string& payload, int qos,
                         bool retained) override;
  void onConnectFailed(const std::string& reason) override;
  void onSubscribeFailed(const std::string& topic) override;
  void onUnsubscribeFailed(const std::string& topic) override;
  void onMessageSendFailed(int id) override;

  // How many calls and commands wait for an answer right now.
  size_t pendingCount() const { return m_requester.pendingCount(); }
  // The topics this client currently awaits responses on (for calls and commands).
  std::set<std::string> expectedTopics() const { return m_requester.expectedTopics(); }
  // The MQTT topics of its registrations: what it subscribes after each connection, before
  // `connected` (which comes once they are sent; `subscribed` tells of each the broker
  // confirmed).
  std::set<std::string> subscriptions() const;

  LinuxLib::Signal<> connected;
  LinuxLib::Signal<> connectFailed;
  LinuxLib::Signal<> disconnected;
  LinuxLib::Signal<> starting;
  LinuxLib::Signal<> stopping;
  LinuxLib::Signal<std::string> subscribed;
  LinuxLib::Signal<std::string> subscribeFailed;
  // An answer came on an awaited request target (given) that no waiting call took: late, a
  // second one, or one to another requester of that target. It shows the target's peer
  // alive. Emitted on the library's thread: slots must not wait there.
  LinuxLib::Signal<std::string> unclaimedAnswer;

 private:
  friend class LambdaTreeBinding;

  // A topic subscribed after each connection, its log line and what the line names (an
  // expected request target is named by the target itself).
  struct Subscription {
    std::string topic;
    const char* line;
    std::string named;
  };
  std::vector<Subscription> registeredSubscriptions() const;

  void stopSteps();
  void resubscribe();
  void post(LinuxLib::TaskThread::Task task) { m_connection.post(std::move(task)); }

  bool dispatch(const Message& message);
  bool runCommandHandler(const Message& message, bool relative, const char* line);
  bool answerRequest(const Message& message);
  // Reports a message that was not handled on the error topic; never throws.
  void publishError(const json& error, const std::string& topic);

  // The parts of the client, each with one job and its own lock. The destructor closes
  // the connection first: the library calls back into all the others.
  ClientSettings m_settings;
  HandlerRegistry m_registry;
  ConnectionKeeper m_connection{this, m_settings};
  Requester m_requester{m_settings, m_connection,
                        [this](const std::string& target) { unclaimedAnswer.emit(target); }};
  LambdaTreeBinding m_lambdaTree{*this};
};

}  // namespace MQTT
