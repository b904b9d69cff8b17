#pragma once
// Helpers for the service, request and timer tests: counting events across threads and
// capturing what the log writes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/Log.h"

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

// Everything the log writes while the object lives (the log echoes to standard error).
class LogCapture {
 public:
  LogCapture() {
    LinuxLib::Log::open("tessan-test", true, false);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!m_taken) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    m_taken = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool m_taken = false;
};

}  // namespace ServiceTest
