#pragma once
// A counting semaphore whose timed waits run on the monotonic clock, so a wall-clock step
// (NTP setting the time after boot) neither ends a wait early nor stretches it.

#include <semaphore.h>

#include <memory>
#include <string>

namespace LinuxLib {

class Semaphore {
 public:
  // The count starts at min(initial, max). If the system refuses to create the semaphore,
  // every operation fails.
  Semaphore(const std::string& name, unsigned initial, unsigned max);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Raises the count n times (once when n is 0). max is not enforced here.
  bool Post(unsigned n = 1);
  // Takes one count: ms < 0 waits without limit (false if a signal handler interrupts
  // it), 0 only tries, > 0 waits up to ms (resumed after an interruption).
  bool Wait(int ms);
  bool Try();

  unsigned GetMaxCount() const { return m_maxCount; }
  const std::string& GetName() const { return m_name; }

 private:
  std::string m_name;
  std::unique_ptr<sem_t> m_semaphore;
  unsigned m_maxCount;
};

}  // namespace LinuxLib
