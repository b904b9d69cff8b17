/*
 * Drives a timer through start, stop, restart and destruction, and checks how often and when its
 * timeout and finished signals come. Watch connects to both signals before the start, stamps the
 * timeouts and counts both kinds. The tests wait for a count and then read the times, because a
 * countdown's handlers run on another thread than the caller's. Lower time limits are tight, as
 * firing early is an error, while upper ones allow for a slow machine.
 */
#include "core/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "tests/core/ServiceTestSupport.h"
#include "tests/support/LogCapture.h"

using LinuxLib::Clock;
using LinuxLib::Timer;
using ServiceTest::EventCounter;
using TestSupport::LogCapture;

namespace {
namespace Timer_test {

// Generous: CI may be a loaded two-core machine running sanitizers.
constexpr double Late = 600;
// Upper limit for waiting on an event. It matters when an expected event fails to come.
constexpr int Patience = 5000;

// Records when each timeout and finished came, on the monotonic clock.
struct Watch {
  explicit Watch(Timer& timer) {
    timer.timeout.connect([this] {
      {
        std::lock_guard lock(m_lock);
        m_times.push_back(Clock::monotonicMillis());
      }
      // Counted after the time is stored, so a test that has seen n timeouts can read time(0) to
      // time(n - 1).
      timeouts.add();
    });
    timer.finished.connect([this] { finished.add(); });
  }
  // The index starts at 0. A timeout that has not come yet gives -1, which fails the lower time
  // limits.
  double time(size_t index) const {
    std::lock_guard lock(m_lock);
    return index < m_times.size() ? m_times[index] : -1;
  }

  EventCounter timeouts;
  EventCounter finished;

 private:
  // Handlers append on the timer's thread while the test thread reads, and growing the vector
  // would move its elements.
  mutable std::mutex m_lock;
  std::vector<double> m_times;
};

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(Timer, SingleShotFiresOnceThenFinishes) {
  Timer timer(Timer::SingleShot);
  Watch watch(timer);
  const double start = Clock::monotonicMillis();
  timer.start(100);
  EXPECT_TRUE(timer.running());
  EXPECT_EQ(timer.interval(), 100);
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  EXPECT_EQ(watch.timeouts.count(), 1);
  EXPECT_GE(watch.time(0) - start, 99.0);
  EXPECT_LT(watch.time(0) - start, 100 + Late);
  // By the time finished is seen, the timer must already report that it is not running.
  EXPECT_FALSE(timer.running());
  EXPECT_EQ(timer.type(), Timer::SingleShot);
}

TEST(Timer, PeriodicFiresEveryPeriodUntilStopped) {
  Timer timer(Timer::Periodic);
  Watch watch(timer);
  const double start = Clock::monotonicMillis();
  timer.start(50);
  ASSERT_TRUE(watch.timeouts.waitFor(6, Patience));
  timer.stop();
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  // Periods count from the deadlines, so the sixth timeout comes about 300 ms after start.
  EXPECT_GE(watch.time(5) - start, 299.0);
  EXPECT_LT(watch.time(5) - start, 300 + Late);
  // Taken after finished, when no more timeouts may come. The 120 ms pause covers two further
  // periods of 50 ms, so a countdown still alive would raise the count.
  const int fired = watch.timeouts.count();
  pause(120);
  EXPECT_EQ(watch.timeouts.count(), fired);
  EXPECT_EQ(watch.finished.count(), 1);
  EXPECT_FALSE(timer.running());
}

TEST(Timer, StartOnARunningTimerRestartsTheCountdown) {
  Timer timer(Timer::SingleShot);
  Watch watch(timer);
  timer.start(200);
  pause(150);
  // The first countdown has 50 ms left here. A timeout at least 199 ms from now, and just one of
  // them, shows that it was replaced rather than joined by a second.
  const double restart = Clock::monotonicMillis();
  timer.start(200);
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  EXPECT_EQ(watch.timeouts.count(), 1);
  EXPECT_GE(watch.time(0) - restart, 199.0);
  EXPECT_LT(watch.time(0) - restart, 200 + Late);
}

TEST(Timer, SingleShotRestartedFromItsHandlerFiresAgain) {
  Timer timer(Timer::SingleShot);
  Watch watch(timer);  // first, so the first time is taken before the restart
  std::atomic<int> restarts{0};
  timer.timeout.connect([&] {
    // Restarts on the first timeout only. The restart cancels the end of the first run, so two
    // timeouts lead to a single finished.
    if (restarts++ == 0) timer.start(100);
  });
  timer.start(20);
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  EXPECT_EQ(watch.timeouts.count(), 2);
  // The gap follows the new interval of 100 ms, not the 20 ms of the first start.
  EXPECT_GE(watch.time(1) - watch.time(0), 99.0);
  EXPECT_LT(watch.time(1) - watch.time(0), 100 + Late);
  // Gives a surplus finished time to show up before the count is checked.
  pause(50);
  EXPECT_EQ(watch.finished.count(), 1);
}

TEST(Timer, ZeroFiresAtOnceAndPeriodicZeroContinuously) {
  {
    Timer timer(Timer::SingleShot);
    Watch watch(timer);
    const double start = Clock::monotonicMillis();
    timer.start(0);
    ASSERT_TRUE(watch.finished.waitFor(1, Patience));
    EXPECT_EQ(watch.timeouts.count(), 1);
    EXPECT_LT(watch.time(0) - start, Late);
  }
  {
    Timer timer(Timer::Periodic);
    Watch watch(timer);
    timer.start(0);
    // With a period of 0 the timeouts follow one another without a pause, so 100 come well within
    // the limit.
    EXPECT_TRUE(watch.timeouts.waitFor(100, Patience));
    timer.stop();
    EXPECT_TRUE(watch.finished.waitFor(1, Patience));
  }
}

TEST(Timer, NegativeNeverFiresButStopFinishesIt) {
  Timer timer(Timer::Periodic);
  Watch watch(timer);
  timer.start(-1);
  pause(150);
  EXPECT_EQ(watch.timeouts.count(), 0);
  // A negative interval counts as running although no timeout is due, so stop() still has
  // something to finish.
  EXPECT_TRUE(timer.running());
  timer.stop();
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  EXPECT_EQ(watch.timeouts.count(), 0);
  EXPECT_FALSE(timer.running());
}

TEST(Timer, StopOnAStoppedTimerEmitsNothing) {
  Timer timer(Timer::SingleShot);
  Watch watch(timer);
  // Stopped here before the first start and again below after the run has ended. Neither call may
  // add a finished to the one from the run itself.
  timer.stop();
  timer.start(10);
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  timer.stop();
  pause(50);
  EXPECT_EQ(watch.finished.count(), 1);
}

TEST(Timer, StartRightAfterStopKeepsOneCountdown) {
  Timer timer(Timer::Periodic);
  Watch watch(timer);
  // Each start and stop pair owes one finished, even when the next start follows at once: 20 from
  // the loop and one from the final stop make 21.
  for (int round = 1; round <= 20; ++round) {
    timer.start(1000);
    timer.stop();
  }
  const double start = Clock::monotonicMillis();
  timer.start(80);
  ASSERT_TRUE(watch.finished.waitFor(20, Patience));
  ASSERT_TRUE(watch.timeouts.waitFor(3, Patience));
  timer.stop();
  ASSERT_TRUE(watch.finished.waitFor(21, Patience));
  // One countdown served: three timeouts take at least three periods.
  EXPECT_GE(watch.time(2) - start, 3 * 80 - 1.0);
  EXPECT_EQ(watch.finished.count(), 21);
}

TEST(Timer, FinishedHandlerMayStartTheTimerAgain) {
  Timer timer(Timer::SingleShot);
  std::atomic<int> finishes{0};
  timer.finished.connect([&] {
    // Only the first finished restarts the timer; the second run then ends for good, giving two
    // timeouts and two finishes.
    if (finishes++ == 0) timer.start(10);
  });
  Watch watch(timer);
  timer.start(10);
  ASSERT_TRUE(watch.finished.waitFor(2, Patience));
  EXPECT_EQ(watch.timeouts.count(), 2);
}

TEST(Timer, DestroyingARunningTimerWaitsForFinished) {
  // Both values are declared outside the block, so they outlive the timer whose handlers write to
  // them.
  std::atomic<bool> finished{false};
  std::atomic<int> timeouts{0};
  {
    Timer timer(
        Timer::Periodic, [&] { ++timeouts; },
        [&] {
          pause(50);  // a slow handler: the destructor must still wait for it
          finished = true;
        });
    timer.start(5);
    while (timeouts == 0) pause(1);
  }
  // Set 50 ms after the handler began, so it is true here only if the destructor waited for the
  // handler to return.
  EXPECT_TRUE(finished);
}

TEST(Timer, FailingHandlerIsLoggedAndTheTimerGoesOn) {
  Timer timer(Timer::Periodic);
  LogCapture log;
  EventCounter attempts;
  timer.timeout.connect([&] {
    attempts.add();
    throw std::runtime_error("handler trouble");
  });
  timer.start(10);
  // Counted before the throw. Reaching 3 shows that the earlier exceptions did not end the timer.
  EXPECT_TRUE(attempts.waitFor(3, Patience));
  timer.stop();
  EXPECT_NE(log.text().find("handler trouble"), std::string::npos);
}

TEST(Timer, CallbackFollowsEachTimeoutAndNotifyFiresInTheCallersThread) {
  struct Sink {
    EventCounter calls;
    // Atomic because the callback writes it on the timer's thread and the test reads it on its
    // own.
    std::atomic<std::thread::id> thread{};
  } sink;
  auto callback = [](void* arg) {
    auto* s = static_cast<Sink*>(arg);
    s->thread = std::this_thread::get_id();
    s->calls.add();
  };
  Timer timer(Timer::SingleShot, callback, &sink);
  Watch watch(timer);
  timer.notify();
  // Checked without waiting: notify() has run the handlers and the callback by the time it
  // returns, and it leaves the timer stopped.
  EXPECT_EQ(watch.timeouts.count(), 1);
  EXPECT_EQ(sink.calls.count(), 1);
  EXPECT_EQ(sink.thread.load(), std::this_thread::get_id());
  EXPECT_FALSE(timer.running());

  timer.start(10);
  ASSERT_TRUE(watch.finished.waitFor(1, Patience));
  // One call from notify() and one from the countdown.
  EXPECT_EQ(sink.calls.count(), 2);
  EXPECT_NE(sink.thread.load(), std::this_thread::get_id());
}

}  // namespace Timer_test
}  // namespace
