#pragma once
// One thread that runs posted tasks in order of their due time. The MQTT code runs its
// connection attempts, its timed retries and the publishes its callbacks make here, so no
// callback of the MQTT library ever sleeps or blocks on the library's own threads (they are
// shared by every client of the process).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace LinuxLib {

class TaskThread {
 public:
  using Task = std::function<void()>;

  TaskThread();
  // Drops the tasks not yet started and waits for the running one.
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void post(Task task) { postAfter(0, std::move(task)); }
  void postAfter(int ms, Task task);
  // Ends the thread as the destructor does; later posts are dropped. Owners call it first
  // in their destructors, before the members the tasks use go away.
  void stop();
  bool onThisThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  static void runGuarded(const Task& task);

  std::mutex m_lock;
  std::condition_variable m_wake;
  // Keyed by due time and then by order of posting.
  std::map<std::pair<Clock::time_point, unsigned long>, Task> m_tasks;
  unsigned long m_posted = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace LinuxLib
