#include "core/Thread.h"

#include <sched.h>

#include <cerrno>
#include <ctime>

namespace LinuxLib {

Thread::Thread(Function function, void* argument) : m_function(function), m_argument(argument) {}

Thread::~Thread() {
  if (!m_joinable) return;
  if (isCurrentThread()) {
    detach();
  } else {
    join();
  }
}

bool Thread::run(void* arg) {
  if (*m_running) return false;
  // A body that has returned but was never joined still holds its system thread.
  if (m_joinable && !join()) return false;
  if (m_argument == nullptr) m_argument = arg;
  *m_running = 1;
  m_starting.lock();
  const bool started = pthread_create(&m_handle, nullptr, &Thread::entry, this) == 0;
  m_joinable = started;
  if (!started) *m_running = 0;
  m_starting.unlock();
  return started;
}

void* Thread::entry(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->m_starting.lock();
  thread->m_starting.unlock();
  const std::shared_ptr<std::atomic<int>> running = thread->m_running;
  if (thread->m_function != nullptr) {
    thread->m_function(thread->m_argument);
  } else {
    thread->task(thread->m_argument);
  }
  *running = 0;
  return nullptr;
}

bool Thread::join() {
  if (!m_joinable || isCurrentThread()) return false;
  if (!m_joinable.exchange(false)) return false;
  if (pthread_join(m_handle, nullptr) != 0) {
    m_joinable = true;
    return false;
  }
  return true;
}

bool Thread::detach() {
  if (!m_joinable.exchange(false)) return false;
  if (pthread_detach(m_handle) != 0) {
    m_joinable = true;
    return false;
  }
  return true;
}

void Thread::terminate() {
  m_terminateRequest.Post();
}

bool Thread::terminated(int ms) {
  return m_terminateRequest.Wait(ms);
}

void Thread::sleep(int ms) {
  if (ms <= 0) return;
  timespec remaining{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

bool Thread::yield() {
  return sched_yield() == 0;
}

void Thread::task(void*) {}

bool Thread::isCurrentThread() const {
  return m_joinable && pthread_equal(pthread_self(), m_handle);
}

}  // namespace LinuxLib
