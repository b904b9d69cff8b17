#include "net/TaskThread.h"

namespace LinuxLib {

TaskThread::TaskThread() : m_thread([this] { run(); }) {}

TaskThread::~TaskThread() {
  stop();
}

void TaskThread::postAfter(int ms, Task task) {
  std::lock_guard lock(m_lock);
  if (m_stopping) return;
  auto due = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  m_tasks.emplace(std::make_pair(due, ++m_posted), std::move(task));
  m_wake.notify_one();
}

void TaskThread::stop() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
    m_wake.notify_one();
  }
  if (m_thread.joinable() && !onThisThread()) m_thread.join();
}

void TaskThread::run() {
  std::unique_lock lock(m_lock);
  while (!m_stopping) {
    if (m_tasks.empty()) {
      m_wake.wait(lock);
      continue;
    }
    auto first = m_tasks.begin();
    if (first->first.first > Clock::now()) {
      m_wake.wait_until(lock, first->first.first);
      continue;
    }
    Task task = std::move(first->second);
    m_tasks.erase(first);
    lock.unlock();
    task();
    lock.lock();
  }
  m_tasks.clear();
}

}  // namespace LinuxLib
