#pragma once
// Calls that wait for their answer, keyed by call id or by response topic. Each call's
// promise is shared with its entry, so an answer that comes as the call gives up fulfils
// a promise nobody waits for and never touches the finished call.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/MQTTMessage.h"

namespace MQTT {

class PendingAnswers {
 public:
  class Call {
   public:
    Call() : m_answer(m_promise.get_future()) {}
    // True and the answer when it came within the time-out.
    bool wait(unsigned int timeoutMs, Message& answer);

   private:
    friend class PendingAnswers;
    std::promise<Message> m_promise;
    std::future<Message> m_answer;
    bool m_answered = false;  // guarded by the owner's lock
  };
  using CallPtr = std::shared_ptr<Call>;

  enum class Outcome { NotPending, Completed, AlreadyAnswered };
  struct Completion {
    Outcome outcome = Outcome::NotPending;
    std::string key;
  };

  // A new call under the key; one already there is replaced.
  CallPtr add(const std::string& key);
  // A new call under the first key from draw that is not pending.
  CallPtr addUnique(const std::function<std::string()>& draw, std::string& key);
  // Removes the call's entry, unless another call has replaced it meanwhile.
  void remove(const std::string& key, const CallPtr& call);

  // Completes the call under exactly this key.
  Completion complete(const std::string& key, const Message& answer);
  // Completes the call of the first key (in order) that matches the topic as a filter.
  Completion completeMatching(const std::string& topic, const Message& answer);
  size_t size() const;

 private:
  using Calls = std::map<std::string, CallPtr>;
  Completion fulfil(Calls::iterator entry, const Message& answer);

  mutable std::mutex m_lock;
  Calls m_calls;
};

}  // namespace MQTT
