#include "core/TaskThread.h"

#include <exception>

#include "core/Log.h"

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
    runGuarded(task);
    // Dropped unlocked: what the task held may post again as it goes.
    task = nullptr;
    lock.lock();
  }
  decltype(m_tasks) dropped;
  dropped.swap(m_tasks);
  lock.unlock();
}

void TaskThread::runGuarded(const Task& task) {
  // An exception leaving the thread would end the whole service.
  try {
    task();
  } catch (const std::exception& e) {
    Log::error("[TaskThread] Task failed: %s", e.what());
  } catch (...) {
    Log::error("[TaskThread] Task failed.");
  }
}

}  // namespace LinuxLib
