#pragma once
// Calls that wait for their answer, keyed by call id or by response topic. Each call's
// promise is shared with its entry, so an answer that comes as the call gives up fulfils
// a promise nobody waits for and never touches the finished call.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/MQTTMessage.h"

namespace MQTT {

class PendingAnswers {
 public:
  class Call {
   public:
    Call() : m_answer(m_promise.get_future()) {}
    // True and the answer when it came within the time-out; false after the time-out or
    // once the call was abandoned.
    bool wait(unsigned int timeoutMs, Message& answer);
    // Ends the wait at once, unanswered, unless the answer came first.
    void abandon();

   private:
    friend class PendingAnswers;
    // True for the first of the answer and the abandonment, which alone settles the call.
    bool settle();

    std::promise<std::optional<Message>> m_promise;
    std::future<std::optional<Message>> m_answer;
    std::mutex m_settleLock;
    bool m_settled = false;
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
  static Completion fulfil(Calls::iterator entry, const Message& answer);

  mutable std::mutex m_lock;
  Calls m_calls;
};

// Ends the calls made under it: a call still waiting for its answer when cancel() comes ends
// at once, unanswered, and every call made under it afterwards ends before it is sent. For a
// requester that learns that the peer it waits for is gone.
class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel();
  // How many calls it holds now: those still waiting for their answer.
  size_t held() const;

 private:
  friend class Requester;
  // Keeps the call until it is released, so that cancel() can end it; false (nothing kept)
  // once cancelled.
  bool hold(const PendingAnswers::CallPtr& call);
  void release(const PendingAnswers::CallPtr& call);

  mutable std::mutex m_lock;
  bool m_cancelled = false;
  std::vector<PendingAnswers::CallPtr> m_calls;
};

}  // namespace MQTT
