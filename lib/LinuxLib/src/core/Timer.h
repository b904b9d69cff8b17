#pragma once
// A single-shot or periodic countdown on a thread of its own. When the countdown runs out
// the timer emits `timeout` and calls the plain callback; each time it stops it emits
// `finished` once. Handlers run on the timer's thread and may call start and stop; the
// timer is never destroyed from one of its own handlers. Countdowns run on the monotonic
// clock.

#include <functional>
#include <mutex>

#include "core/Semaphore.h"
#include "core/Signal.h"
#include "core/Thread.h"

namespace LinuxLib {

class Timer {
 public:
  enum Type { SingleShot = 0, Periodic = 1 };
  using Callback = void (*)(void*);

  explicit Timer(Type type);
  Timer(Type type, Callback callback, void* argument);
  Timer(Type type, const std::function<void()>& onTimeout, const std::function<void()>& onFinished);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Counts ms down from now, also when running (the countdown restarts). 0 fires at once,
  // below 0 never fires on its own.
  void start(int ms);
  // Stops a running timer, which then emits `finished`; nothing on a stopped timer.
  void stop();
  // Fires once by hand, on the caller's thread.
  void notify();

  bool running() const;
  int interval() const;
  Type type() const { return m_type; }

  Signal<> timeout;
  Signal<> finished;

 private:
  static void threadBody(void* timer);
  void serve();
  void countDown(std::unique_lock<std::mutex>& lock);
  void fire(Signal<>& signal, bool withCallback);
  // Milliseconds to wait for the deadline (ceiled, so a wake never comes early); -1: none.
  int waitMillis() const;

  const Type m_type;
  const Callback m_callback = nullptr;
  void* const m_argument = nullptr;

  mutable std::mutex m_lock;  // guards everything below
  int m_interval = 0;
  double m_deadline = 0;      // Clock::monotonicMillis() value; unused when m_interval < 0
  unsigned m_generation = 0;  // counts starts, so the thread sees a restart from a handler
  bool m_running = false;
  int m_finishesDue = 0;   // stops the thread has not answered with `finished` yet
  bool m_serving = false;  // a thread serves the timer (it may be finishing)
  bool m_closing = false;  // being destroyed: no more starts
  Semaphore m_wake{"", 0, 1};
  Thread m_thread;
};

}  // namespace LinuxLib
