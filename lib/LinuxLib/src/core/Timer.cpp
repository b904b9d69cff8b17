#include "core/Timer.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/Clock.h"
#include "core/Log.h"

namespace LinuxLib {

Timer::Timer(Type type) : m_type(type), m_thread(&Timer::threadBody, this) {}

Timer::Timer(Type type, Callback callback, void* argument)
    : m_type(type), m_callback(callback), m_argument(argument), m_thread(&Timer::threadBody, this) {}

Timer::Timer(Type type, const std::function<void()>& onTimeout, const std::function<void()>& onFinished)
    : Timer(type) {
  if (onTimeout) timeout.connect(onTimeout);
  if (onFinished) finished.connect(onFinished);
}

Timer::~Timer() {
  {
    std::lock_guard lock(m_lock);
    m_closing = true;
    if (m_running) {
      m_running = false;
      ++m_finishesDue;
    }
  }
  m_wake.Post(1);
  m_thread.join();
}

void Timer::start(int ms) {
  std::lock_guard lock(m_lock);
  if (m_closing) return;
  m_interval = ms;
  m_deadline = Clock::monotonicMillis() + (ms > 0 ? ms : 0);
  ++m_generation;
  const bool wasRunning = m_running;
  m_running = true;
  if (wasRunning || m_serving) {
    // The serving thread takes the new countdown up (a finishing thread serves on).
    m_wake.Post(1);
    return;
  }
  // The previous thread, if any, has left serve() and only has to end.
  m_thread.join();
  m_serving = m_thread.run(this);
  if (!m_serving) {
    m_running = false;
    Log::error("Timer: failed to start its thread");
  }
}

void Timer::stop() {
  std::lock_guard lock(m_lock);
  if (!m_running) return;
  m_running = false;
  ++m_finishesDue;
  m_wake.Post(1);
}

void Timer::notify() {
  fire(timeout, true);
}

bool Timer::running() const {
  std::lock_guard lock(m_lock);
  return m_running;
}

int Timer::interval() const {
  std::lock_guard lock(m_lock);
  return m_interval;
}

void Timer::threadBody(void* timer) {
  static_cast<Timer*>(timer)->serve();
}

void Timer::serve() {
  std::unique_lock lock(m_lock);
  for (;;) {
    countDown(lock);
    // One `finished` for every stop, also when the timer was started again right after it.
    while (m_finishesDue > 0) {
      --m_finishesDue;
      lock.unlock();
      fire(finished, false);
      lock.lock();
    }
    // A `finished` handler (or another thread meanwhile) may have started the timer again.
    if (!m_running) break;
  }
  m_serving = false;
}

void Timer::countDown(std::unique_lock<std::mutex>& lock) {
  while (m_finishesDue == 0) {
    const int wait = waitMillis();
    if (wait != 0) {
      lock.unlock();
      m_wake.Wait(wait);
      lock.lock();
      continue;
    }
    const unsigned generation = m_generation;
    lock.unlock();
    fire(timeout, true);
    lock.lock();
    if (m_finishesDue > 0 || m_generation != generation) continue;  // stopped or restarted meanwhile
    if (m_type == SingleShot) {
      m_running = false;
      ++m_finishesDue;
    } else {
      // The next period counts from the last deadline, so periods do not drift; after a
      // handler that overran a whole period, it counts from now.
      m_deadline = std::max(m_deadline + m_interval, Clock::monotonicMillis());
    }
  }
}

int Timer::waitMillis() const {
  if (m_interval < 0) return -1;
  const double left = m_deadline - Clock::monotonicMillis();
  if (left <= 0) return 0;
  return left >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(left));
}

void Timer::fire(Signal<>& signal, bool withCallback) {
  // A failing handler must not end the timer's thread (nor the process); the countdown goes on.
  try {
    signal.emit();
  } catch (const std::exception& e) {
    Log::error("Timer handler failed: %s", e.what());
  } catch (...) {
    Log::error("Timer handler failed");
  }
  if (!withCallback || !m_callback) return;
  try {
    m_callback(m_argument);
  } catch (const std::exception& e) {
    Log::error("Timer callback failed: %s", e.what());
  } catch (...) {
    Log::error("Timer callback failed");
  }
}

}  // namespace LinuxLib
