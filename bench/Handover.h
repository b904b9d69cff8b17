#pragma once
// Floors of a hand-over between two threads: POSIX semaphores and nothing else, what any
// message or request between threads costs at least. Each is a benchmark body.

#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace BenchHandover {

// Two semaphores between this thread and another that waits on one and posts the other.
class Echo {
 public:
  Echo() {
    ::sem_init(&m_ping, 0, 0);
    ::sem_init(&m_pong, 0, 0);
    m_thread = std::thread([this] {
      while (true) {
        ::sem_wait(&m_ping);
        if (m_done) break;
        m_woken = std::chrono::steady_clock::now();
        ::sem_post(&m_pong);
      }
    });
  }
  ~Echo() {
    m_done = true;
    ::sem_post(&m_ping);
    m_thread.join();
    ::sem_destroy(&m_ping);
    ::sem_destroy(&m_pong);
  }
  // A post to the other thread and its post back; when its wait returned.
  std::chrono::steady_clock::time_point roundTrip() {
    ::sem_post(&m_ping);
    ::sem_wait(&m_pong);
    return m_woken;
  }

 private:
  sem_t m_ping, m_pong;
  std::atomic<bool> m_done{false};
  std::chrono::steady_clock::time_point m_woken;  // written before the post back, read after it
  std::thread m_thread;
};

// Round trips (use real time).
inline void posixRoundTrips(benchmark::State& state) {
  Echo echo;
  for (auto _ : state) echo.roundTrip();
}

// From a post to the other thread's wait returning (use manual time).
inline void posixOneWay(benchmark::State& state) {
  Echo echo;
  for (auto _ : state) {
    const auto posted = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(echo.roundTrip() - posted).count());
  }
}

}  // namespace BenchHandover
