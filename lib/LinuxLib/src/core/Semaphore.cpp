#include "core/Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace LinuxLib {

namespace {

// ThreadSanitizer sees sem_post but not sem_clockwait; without this it would miss the
// ordering a timed wait gives and report races on data handed over by the semaphore.
void acquiredAfterTimedWait([[maybe_unused]] sem_t* semaphore) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(semaphore);
#endif
}

timespec monotonicDeadline(int ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : m_name(name), m_semaphore(std::make_unique<sem_t>()), m_maxCount(max) {
  if (sem_init(m_semaphore.get(), 0, std::min(initial, max)) != 0) m_semaphore.reset();
}

Semaphore::~Semaphore() {
  if (m_semaphore) sem_destroy(m_semaphore.get());
}

bool Semaphore::Post(unsigned n) {
  if (!m_semaphore) return false;
  for (unsigned i = 0; i < std::max(n, 1u); ++i) {
    if (sem_post(m_semaphore.get()) != 0) return false;
  }
  return true;
}

bool Semaphore::Wait(int ms) {
  if (!m_semaphore) return false;
  if (ms < 0) return sem_wait(m_semaphore.get()) == 0;
  if (ms == 0) return Try();
  const timespec deadline = monotonicDeadline(ms);
  int result;
  while ((result = sem_clockwait(m_semaphore.get(), CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
  if (result != 0) return false;
  acquiredAfterTimedWait(m_semaphore.get());
  return true;
}

bool Semaphore::Try() {
  return m_semaphore && sem_trywait(m_semaphore.get()) == 0;
}

}  // namespace LinuxLib
