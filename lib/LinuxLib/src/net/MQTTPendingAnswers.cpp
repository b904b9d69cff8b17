#include "net/MQTTPendingAnswers.h"

#include <algorithm>
#include <utility>

#include "net/MQTTTopics.h"

namespace MQTT {

bool PendingAnswers::Call::wait(unsigned int timeoutMs, Message& answer) {
  if (m_answer.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return false;
  std::optional<Message> settled = m_answer.get();
  if (!settled) return false;
  answer = std::move(*settled);
  return true;
}

bool PendingAnswers::Call::settle() {
  std::lock_guard lock(m_settleLock);
  return !std::exchange(m_settled, true);
}

void PendingAnswers::Call::abandon() {
  // Setting the value only wakes the waiting call; it runs nothing of ours.
  if (settle()) m_promise.set_value(std::nullopt);
}

PendingAnswers::CallPtr PendingAnswers::add(const std::string& key) {
  auto call = std::make_shared<Call>();
  std::lock_guard lock(m_lock);
  m_calls[key] = call;
  return call;
}

PendingAnswers::CallPtr PendingAnswers::addUnique(const std::function<std::string()>& draw, std::string& key) {
  auto call = std::make_shared<Call>();
  std::lock_guard lock(m_lock);
  do key = draw();
  while (m_calls.count(key) != 0);
  m_calls.emplace(key, call);
  return call;
}

void PendingAnswers::remove(const std::string& key, const CallPtr& call) {
  std::lock_guard lock(m_lock);
  auto entry = m_calls.find(key);
  if (entry != m_calls.end() && entry->second == call) m_calls.erase(entry);
}

PendingAnswers::Completion PendingAnswers::fulfil(Calls::iterator entry, const Message& answer) {
  Completion completion{Outcome::AlreadyAnswered, entry->first};
  Call& call = *entry->second;
  if (!call.settle()) return completion;
  call.m_promise.set_value(answer);
  completion.outcome = Outcome::Completed;
  return completion;
}

PendingAnswers::Completion PendingAnswers::complete(const std::string& key, const Message& answer) {
  std::lock_guard lock(m_lock);
  auto entry = m_calls.find(key);
  if (entry == m_calls.end()) return {};
  return fulfil(entry, answer);
}

PendingAnswers::Completion PendingAnswers::completeMatching(const std::string& topic, const Message& answer) {
  std::lock_guard lock(m_lock);
  for (auto entry = m_calls.begin(); entry != m_calls.end(); ++entry)
    if (topicMatch(topic, entry->first)) return fulfil(entry, answer);
  return {};
}

size_t PendingAnswers::size() const {
  std::lock_guard lock(m_lock);
  return m_calls.size();
}

void Cancellation::cancel() {
  std::vector<PendingAnswers::CallPtr> waiting;
  {
    std::lock_guard lock(m_lock);
    m_cancelled = true;
    waiting.swap(m_calls);
  }
  for (const auto& call : waiting) call->abandon();
}

bool Cancellation::hold(const PendingAnswers::CallPtr& call) {
  std::lock_guard lock(m_lock);
  if (m_cancelled) return false;
  m_calls.push_back(call);
  return true;
}

size_t Cancellation::held() const {
  std::lock_guard lock(m_lock);
  return m_calls.size();
}

void Cancellation::release(const PendingAnswers::CallPtr& call) {
  std::lock_guard lock(m_lock);
  m_calls.erase(std::remove(m_calls.begin(), m_calls.end(), call), m_calls.end());
}

}  // namespace MQTT
