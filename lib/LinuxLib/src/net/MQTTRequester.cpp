#include "net/MQTTRequester.h"

#include "net/MQTTRpcProtocol.h"

using LinuxLib::Log;

namespace MQTT {

bool Requester::expect(ExpectedTopics& topics, const std::string& key, bool byCall, const std::string& topic,
                       const char* line) {
  std::lock_guard order(m_subscriptionOrder);
  return !topics.add(key, byCall) || m_connection.subscribe(topic, line);
}

bool Requester::unexpect(ExpectedTopics& topics, const std::string& key, bool byCall,
                         const std::string& topic) {
  std::lock_guard order(m_subscriptionOrder);
  return !topics.remove(key, byCall) || m_connection.unsubscribe(topic);
}

bool Requester::expectTarget(const std::string& target, bool byCall) {
  return expect(m_targets, target, byCall, responseFilter(target), "Subscribing to expected rpc '%s'...");
}

bool Requester::unexpectTarget(const std::string& target, bool byCall) {
  return unexpect(m_targets, target, byCall, responseFilter(target));
}

bool Requester::expectResponse(const std::string& topic, bool byCall) {
  return expect(m_responses, topic, byCall, topic, "Subscribing to expected response '%s'...");
}

bool Requester::unexpectResponse(const std::string& topic, bool byCall) {
  return unexpect(m_responses, topic, byCall, topic);
}

std::set<std::string> Requester::expectedTopics() const {
  std::set<std::string> topics;
  for (const auto& target : m_targets.keys()) topics.insert(responseFilter(target));
  for (const auto& topic : m_responses.keys()) topics.insert(topic);
  return topics;
}

bool Requester::refusedOnLibraryThread(const char* what, const std::string& topic) const {
  if (!MQTTClient::inLibraryCallback()) return false;
  m_settings.log(Log::Error,
                 "%s '%s' refused: called on the MQTT library's thread, which alone could deliver its answer",
                 what, topic.c_str());
  return true;
}

std::pair<bool, std::string> Requester::awaitAnswer(PendingAnswers::Call& call, const Message& request,
                                                    unsigned int timeoutMs) {
  Message answer;
  const bool answered = m_connection.send(request, false) && call.wait(timeoutMs, answer);
  if (!answered) return {false, ""};
  return {true, answer.payload};
}

std::pair<bool, std::string> Requester::rpc(const std::string& target, const std::string& payload,
                                            unsigned int timeoutMs, Cancellation* cancellation) {
  if (refusedOnLibraryThread("rpc to", target)) return {false, ""};
  expectTarget(target, true);
  std::string id;
  const PendingAnswers::CallPtr call = m_calls.addUnique([this] { return m_ids.next(); }, id);
  std::pair<bool, std::string> result{false, ""};
  if (!cancellation || cancellation->hold(call)) {
    result = awaitAnswer(*call, Message{requestTopic(target, id), payload, Retained::No, QoS::ExactlyOnce},
                         timeoutMs);
    if (cancellation) cancellation->release(call);
  }
  m_calls.remove(id, call);
  unexpectTarget(target, true);
  return result;
}

std::pair<bool, std::string> Requester::command(const std::string& topic, const std::string& responseTopic,
                                                const std::string& payload, unsigned int timeoutMs) {
  if (refusedOnLibraryThread("command on", topic)) return {false, ""};
  expectResponse(responseTopic, true);
  const auto call = m_commands.add(responseTopic);
  const auto result = awaitAnswer(*call, Message{topic, payload, Retained::No, QoS::ExactlyOnce}, timeoutMs);
  m_commands.remove(responseTopic, call);
  unexpectResponse(responseTopic, true);
  return result;
}

bool Requester::completeCommand(const Message& message) {
  const auto completion = m_commands.completeMatching(message.topic, message);
  if (completion.outcome == PendingAnswers::Outcome::NotPending) return false;
  m_settings.log(Log::Debug, "Detected command response '%s'", completion.key.c_str());
  return true;
}

bool Requester::completeCall(const Message& message) {
  const RpcData response = parseResponseTopic(message.topic);
  if (!response.valid() || !m_targets.anyMatches(response.name)) return false;
  const char* name = response.name.c_str();
  const char* id = response.id.c_str();
  switch (m_calls.complete(response.id, message).outcome) {
    case PendingAnswers::Outcome::Completed:
      m_settings.log(Log::Debug, "Detected RPC response '%s' with id '%s'", name, id);
      return true;
    case PendingAnswers::Outcome::AlreadyAnswered:
      m_settings.log(Log::Debug, "Detected a second RPC response '%s' with id '%s', ignoring...", name, id);
      break;
    case PendingAnswers::Outcome::NotPending:
      m_settings.log(Log::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...", name, id);
      break;
  }
  if (m_unclaimed) m_unclaimed(response.name);
  return true;
}

}  // namespace MQTT
