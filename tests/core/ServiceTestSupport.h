#pragma once
// Helpers for the service, request and timer tests: counting events across threads.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>


namespace ServiceTest {

// Counts events from any thread; a test waits until a number of them happened.
class EventCounter {
 public:
  void add() {
    std::lock_guard lock(m_lock);
    ++m_count;
    m_changed.notify_all();
  }
  int count() const {
    std::lock_guard lock(m_lock);
    return m_count;
  }
  // True when at least n events happened within ms.
  bool waitFor(int n, int ms) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_count >= n; });
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
};

}  // namespace ServiceTest
