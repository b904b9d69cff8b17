#pragma once
// A joinable worker thread running either a plain function or the virtual task().
// Destroying a Thread joins a thread that is still joinable, so the body never outlives
// the object it writes to. A class that overrides task() must join in its own destructor,
// since its part of the object is gone before this destructor runs.

#include <pthread.h>

#include <atomic>
#include <memory>

#include "core/Mutex.h"
#include "core/Semaphore.h"

namespace LinuxLib {

class Thread {
 public:
  using Function = void (*)(void*);

  explicit Thread(Function function = nullptr, void* argument = nullptr);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // False while the body runs. arg is used when no argument was given at construction.
  bool run(void* arg = nullptr);
  bool join();
  bool detach();
  bool running() const { return *m_running; }

  // A stop request for the body to poll.
  void terminate();
  bool terminated(int ms = 0);

  static void sleep(int ms);
  static bool yield();

 protected:
  virtual void task(void* arg);

 private:
  static void* entry(void* self);
  bool isCurrentThread() const;

  Function m_function;
  void* m_argument;
  // Shared with the system thread, which clears it after the body returns even when the
  // body has destroyed this object.
  std::shared_ptr<std::atomic<int>> m_running = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> m_joinable{false};
  pthread_t m_handle{};
  // Held by run() until the handle and flags are published, so the new thread sees them.
  Mutex m_starting;
  Semaphore m_terminateRequest{"", 0, 1};
};

}  // namespace LinuxLib
