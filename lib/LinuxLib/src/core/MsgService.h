#pragma once
// A service whose work is a loop over a bounded queue of messages, with an idle handler
// that runs once every idle period, counted from the end of its previous call, whether
// messages keep coming or not: messages are served as they come, between idle calls.
//
// T derives publicly from MsgService<T> and provides one `onMessage(const M&)` overload per
// payload type it accepts; handlers and `onIdle` run one at a time on the service's thread.
// A class derived from MsgService stops the service and waits for it at the start of its
// own destructor, since its handlers use its members.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "core/Message.h"
#include "core/Queue.h"
#include "core/Service.h"

namespace LinuxLib {

template <typename T>
class MsgService : protected Service {
 public:
  static constexpr int DefaultCapacity = 100;
  static constexpr int DefaultIdlePeriod = 100;

  explicit MsgService(const std::string& name, int capacity = DefaultCapacity,
                      int idlePeriod = DefaultIdlePeriod)
      : Service(name), m_queue(capacity), m_idlePeriod(idlePeriod) {}

  ~MsgService() override {
    stop();
    waitStop();
    discardQueued();
  }

  using Service::inServiceThread;
  using Service::isRunning;
  using Service::isStopped;
  using Service::log;
  using Service::name;
  using Service::run;
  using Service::state;
  using Service::waitStop;

  // Also wakes the loop, so that a long idle period does not delay the stop.
  void stop() override {
    const bool wasRunning = isRunning();
    Service::stop();
    if (wasRunning) m_queue.interrupt();
  }

  // Queues a message carrying a copy of the payload, only while the service is Running.
  // Callable from any thread; never blocks. False when the message was not queued.
  template <typename M>
  bool sendMsg(const M& payload) {
    auto* message = new Message<M, T>(payload, static_cast<T*>(this));
    std::lock_guard lock(m_sendLock);
    if (!isRunning()) {
      delete message;
      return false;
    }
    if (!m_queue.send(message)) {
      log(Log::Level::Error, "Failed to store message in queue");
      delete message;
      return false;
    }
    return true;
  }

  int idlePeriod() const { return m_idlePeriod; }
  // Milliseconds from the end of one onIdle call to the next: 0 idles back to back (a queued
  // message still goes between two calls), below 0 never idles. Takes effect at the next wait.
  void setIdlePeriod(int ms) { m_idlePeriod = ms; }

 protected:
  virtual void onIdle() {}

  void task() override {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastIdle = Clock::now();
    while (isRunning()) {
      // Read anew each turn: a handler or the idle step may have changed it.
      const int period = m_idlePeriod;
      const Clock::time_point due = lastIdle + std::chrono::milliseconds(std::max(period, 0));
      BaseMessage* message = nullptr;
      // A wake-up is not a message: the one a stop posts can arrive after the loop has ended
      // and be found only after a restart.
      if (m_queue.take(message, waitUntil(due, period)) == Queue<BaseMessage*>::Receipt::Item) handle(message);
      // A message, however often they come, does not put the idle step off.
      if (period >= 0 && isRunning() && Clock::now() >= due) {
        idle();
        lastIdle = Clock::now();
      }
    }
    // Requests still queued can no longer be answered: fail them now rather than leave
    // their requesters waiting for a restart that may never come.
    std::lock_guard lock(m_sendLock);
    discardQueued();
  }

 private:
  // How long the loop may wait for a message: until the idle step is due, for ever without one.
  static int waitUntil(std::chrono::steady_clock::time_point due, int period) {
    if (period < 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // The loop goes on whatever a handler throws; a request whose handler failed is answered
  // with a failure so that its requester does not wait for ever.
  void handle(BaseMessage* message) {
    try {
      message->handler();
    } catch (const std::exception& e) {
      log(Log::Level::Error, "Message handler failed: %s", e.what());
      message->abandon();
    } catch (...) {
      log(Log::Level::Error, "Message handler failed");
      message->abandon();
    }
    delete message;
  }

  void idle() {
    try {
      onIdle();
    } catch (const std::exception& e) {
      log(Log::Level::Error, "Idle handler failed: %s", e.what());
    } catch (...) {
      log(Log::Level::Error, "Idle handler failed");
    }
  }

  void discardQueued() {
    BaseMessage* message = nullptr;
    while (m_queue.receive(message, 0)) {
      message->abandon();
      delete message;
    }
  }

  Queue<BaseMessage*> m_queue;
  std::atomic<int> m_idlePeriod;
  // Makes "still Running?" and the append one step, so that nothing lands in the queue
  // after the loop has emptied it for the last time.
  std::mutex m_sendLock;
};

}  // namespace LinuxLib
