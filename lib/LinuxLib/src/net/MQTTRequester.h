#pragma once
// The requester side of the request/response exchange: calls (rpc) and plain commands
// that wait for their answer, the targets and topics awaited for answers, and the part
// of the dispatch that hands an arriving answer to its waiting call.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/MQTTCallIds.h"
#include "net/MQTTClientSettings.h"
#include "net/MQTTConnectionKeeper.h"
#include "net/MQTTExpectedTopics.h"
#include "net/MQTTMessage.h"
#include "net/MQTTPendingAnswers.h"

namespace MQTT {

class Requester {
 public:
  // Told, on the library's thread, of an answer on an awaited target that no waiting call
  // took: a late one, a second one, or the answer to another requester of that target.
  using Unclaimed = std::function<void(const std::string& target)>;

  Requester(const ClientSettings& settings, ConnectionKeeper& connection, Unclaimed unclaimed = {})
      : m_settings(settings), m_connection(connection), m_unclaimed(std::move(unclaimed)) {}

  // `cancellation`, when given, can end the call at once (unanswered).
  std::pair<bool, std::string> rpc(const std::string& target, const std::string& payload,
                                   unsigned int timeoutMs, Cancellation* cancellation = nullptr);
  std::pair<bool, std::string> command(const std::string& topic, const std::string& responseTopic,
                                       const std::string& payload, unsigned int timeoutMs);

  bool subscribeExpectedRpc(const std::string& target) { return expectTarget(target, false); }
  bool unsubscribeExpectedRpc(const std::string& target) { return unexpectTarget(target, false); }
  bool subscribeExpectedResponse(const std::string& topic) { return expectResponse(topic, false); }
  bool unsubscribeExpectedResponse(const std::string& topic) { return unexpectResponse(topic, false); }

  // Dispatch steps: true when the message was claimed as an answer.
  bool completeCommand(const Message& message);
  bool completeCall(const Message& message);

  size_t pendingCount() const { return m_calls.size() + m_commands.size(); }
  // The MQTT topics awaited for answers.
  std::set<std::string> expectedTopics() const;
  std::vector<std::string> expectedTargets() const { return m_targets.keys(); }
  std::vector<std::string> expectedResponses() const { return m_responses.keys(); }

 private:
  bool expect(ExpectedTopics& topics, const std::string& key, bool byCall, const std::string& topic,
              const char* line);
  bool unexpect(ExpectedTopics& topics, const std::string& key, bool byCall, const std::string& topic);
  bool expectTarget(const std::string& target, bool byCall);
  bool unexpectTarget(const std::string& target, bool byCall);
  bool expectResponse(const std::string& topic, bool byCall);
  bool unexpectResponse(const std::string& topic, bool byCall);
  bool refusedOnLibraryThread(const char* what, const std::string& topic) const;
  std::pair<bool, std::string> awaitAnswer(PendingAnswers::Call& call, const Message& request,
                                           unsigned int timeoutMs);

  const ClientSettings& m_settings;
  ConnectionKeeper& m_connection;
  const Unclaimed m_unclaimed;
  // Held from a change of the awaited topics to the (un)subscription it causes, so the
  // broker sees them in the same order: a call ending as another starts never unsubscribes
  // the new one. Only this class takes it; the dispatch never waits for it, since the MQTT
  // library holds its own lock while it delivers a message and takes that lock again in
  // the subscription made under this one.
  std::mutex m_subscriptionOrder;
  ExpectedTopics m_targets;    // request targets whose responses are awaited
  ExpectedTopics m_responses;  // topics on which commands await answers
  CallIds m_ids;
  PendingAnswers m_calls;     // by call id
  PendingAnswers m_commands;  // by response topic filter
};

}  // namespace MQTT
