#pragma once
// A named unit of work with a state, run either in the caller's thread (blocking) or in a
// thread of its own. Every log line of a service starts with "[" name "] ".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Log.h"
#include "core/Thread.h"

namespace LinuxLib {

class Service {
 public:
  enum State { Created = 0, Running = 1, Stopping = 2, Stopped = 3 };

  explicit Service(const std::string& name);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Only from Created or Stopped. Blocking: runs onStart, task and onStop here and returns
  // when they are done. Otherwise starts them on a new thread; false when it did not start.
  bool run(bool blocking);
  // Only while Running; does not wait for the work to end.
  virtual void stop();
  // Waits for the service's thread to end and marks the service Stopped. Never from the
  // service's own thread.
  void waitStop();

  bool isRunning() const { return m_state == Running; }
  bool isStopped() const { return m_state == Stopped; }
  State state() const { return m_state; }
  const std::string& name() const { return m_name; }
  // True on the thread that runs onStart, task and onStop.
  bool inServiceThread() const { return m_workThread.load() == std::this_thread::get_id(); }

  void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void log(Log::Level level, const std::string& text) const;

 protected:
  virtual void onStart() {}
  virtual void onStop() {}
  virtual void task() {}

 private:
  static void threadBody(void* service);
  void work();

  const std::string m_name;
  const std::string m_formatPrefix;  // the name's prefix with '%' escaped, for printf formats
  std::unique_ptr<Thread> m_thread;
  std::atomic<State> m_state{Created};
  std::atomic<std::thread::id> m_workThread{};
  std::mutex m_control;  // serialises run, stop and waitStop
};

}  // namespace LinuxLib
