#pragma once
// A plain, non-recursive lock: a thread that locks it twice blocks for ever.

#include <pthread.h>

namespace LinuxLib {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bool lock();
  bool unlock();
  bool trylock();

 private:
  pthread_mutex_t m_mutex;
};

}  // namespace LinuxLib
