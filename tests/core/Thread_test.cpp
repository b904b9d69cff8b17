/*
 * Checks the semaphore, thread, mutex and clock wrappers with real threads and real time. Results
 * cross between threads mostly through plain variables, so the checks rely on a post, a join or a
 * lock to order the write before the read. Background runs a lambda on its own thread and joins it
 * on destruction, which is why what the lambda captures by reference is declared before it. Lower
 * time limits leave about 1 ms of slack, while waits meant to succeed get 5000 ms or no limit.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "core/Clock.h"
#include "core/Mutex.h"
#include "core/Semaphore.h"

using LinuxLib::Clock;
using LinuxLib::Mutex;
using LinuxLib::Semaphore;
using LinuxLib::Thread;

namespace {
namespace Thread_test {

// Runs fn on a thread of its own; the destructor joins it.
struct Background {
  template <typename Fn>
  explicit Background(Fn fn) : body(fn), thread(&Background::call, this) {
    // Started from the constructor body, once both members are built. The thread holds a pointer
    // to this object, so a Background must keep its address; the vectors below therefore store it
    // through unique_ptr.
    thread.run();
  }
  static void call(void* self) { static_cast<Background*>(self)->body(); }
  // Must stay declared before thread: members are destroyed in reverse order, so the thread is
  // joined while the function it runs still exists.
  std::function<void()> body;
  Thread thread;
};

TEST(Semaphore, ZeroOnlyTriesAndNegativeWaitsForAPost) {
  Semaphore semaphore("s", 0, 10);
  // Both refused attempts together must take less than 50 ms, which shows that a zero timeout does
  // not block.
  const double start = Clock::monotonicMillis();
  EXPECT_FALSE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Try());
  EXPECT_LT(Clock::elapsedMonotonicMillis(start), 50.0);

  int handedOver = 0;
  Background poster([&] {
    Thread::sleep(20);
    // Written before the post and read after the successful wait, so a plain int is enough.
    handedOver = 42;
    semaphore.Post();
  });
  EXPECT_TRUE(semaphore.Wait(-1));
  EXPECT_EQ(handedOver, 42);
}

TEST(Semaphore, TimedWaitEndsAtTheDeadlineOrAtAPost) {
  Semaphore semaphore("s", 0, 1);
  const double start = Clock::monotonicMillis();
  EXPECT_FALSE(semaphore.Wait(120));
  EXPECT_GE(Clock::elapsedMonotonicMillis(start), 119.0);

  int handedOver = 0;
  Background poster([&] {
    handedOver = 7;
    semaphore.Post();
  });
  EXPECT_TRUE(semaphore.Wait(5000));
  EXPECT_EQ(handedOver, 7);  // ordered by the post, also for the sanitizer
}

TEST(Semaphore, PostCountsAndInitialIsCappedByMax) {
  Semaphore counted("queue", 0, 100);
  EXPECT_TRUE(counted.Post(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counted.Wait(0)) << i;
  EXPECT_FALSE(counted.Wait(0));
  // A count of 0 still posts once: the first Try succeeds and the second fails.
  EXPECT_TRUE(counted.Post(0));
  EXPECT_TRUE(counted.Try());
  EXPECT_FALSE(counted.Try());
  EXPECT_EQ(counted.GetMaxCount(), 100u);
  EXPECT_EQ(counted.GetName(), "queue");

  // The initial count 5 is cut to the maximum 1, so one wait succeeds and the next finds nothing.
  Semaphore capped("", 5, 1);
  EXPECT_TRUE(capped.Wait(0));
  EXPECT_FALSE(capped.Wait(0));
  EXPECT_TRUE(capped.Post(2));  // max is the caller's capacity, not enforced here
  EXPECT_TRUE(capped.Wait(0));
  EXPECT_TRUE(capped.Wait(0));
}

TEST(Semaphore, EachPostReleasesOneWaiter) {
  Semaphore semaphore("s", 0, 8);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<Background>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::make_unique<Background>([&] {
      if (semaphore.Wait(5000)) ++released;
    }));
  }
  // Some waiters may not have reached Wait yet. The count is kept for them, so the order does not
  // matter.
  EXPECT_TRUE(semaphore.Post(4));
  // Destroying the Background objects joins their threads, so released has its final value
  // afterwards.
  waiters.clear();
  EXPECT_EQ(released, 4);
  // Four posts met four waiters, so nothing may be left over.
  EXPECT_FALSE(semaphore.Wait(0));
}

TEST(Thread, RunsFunctionWithItsArgumentAndJoinsOnce) {
  int value = 0;
  Thread thread([](void* arg) { *static_cast<int*>(arg) = 5; }, &value);
  EXPECT_FALSE(thread.join());  // not started
  EXPECT_TRUE(thread.run());
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(thread.running());
  // The first join used up the system thread; a second join or a detach is refused.
  EXPECT_FALSE(thread.join());
  EXPECT_FALSE(thread.detach());
}

class Worker : public Thread {
 public:
  // Joins here because the base destructor runs after seen and joinedSelf are gone, while task()
  // may still be writing to them.
  ~Worker() override { join(); }
  int* seen = nullptr;
  // Starts as true so that the check fails unless task() really stored the refused join.
  bool joinedSelf = true;

 protected:
  void task(void* arg) override {
    seen = static_cast<int*>(arg);
    // Called on the worker's own thread, where waiting for itself would hang; join() has to return
    // false instead.
    joinedSelf = join();
  }
};

TEST(Thread, TaskGetsTheRunArgumentAndCannotJoinItself) {
  int target = 0;
  Worker worker;
  EXPECT_TRUE(worker.run(&target));
  EXPECT_TRUE(worker.join());
  EXPECT_EQ(worker.seen, &target);
  EXPECT_FALSE(worker.joinedSelf);
}

TEST(Thread, RunIsRefusedWhileTheBodyRunsAndAllowedAfterwards) {
  // Holds the body inside its function until the test posts, so the second run() surely meets a
  // running thread.
  Semaphore release("release", 0, 1);
  std::atomic<int> runs{0};
  struct Context {
    Semaphore* release;
    std::atomic<int>* runs;
  } context{&release, &runs};
  Thread thread(
      [](void* arg) {
        auto* c = static_cast<Context*>(arg);
        ++*c->runs;
        c->release->Wait(5000);
      },
      &context);
  EXPECT_TRUE(thread.run());
  // Must be true as soon as run() returns, even if the body has not been scheduled yet.
  EXPECT_TRUE(thread.running());
  EXPECT_FALSE(thread.run());
  release.Post();
  while (thread.running()) Thread::yield();
  // Finished but not joined: a new run reclaims the old system thread first.
  release.Post();
  EXPECT_TRUE(thread.run());
  EXPECT_TRUE(thread.join());
  // Two accepted runs and one refused: a count of 3 would mean that the refused run had executed
  // the body too.
  EXPECT_EQ(runs, 2);
}

TEST(Thread, DestructorWaitsForTheBody) {
  struct Context {
    bool done = false;
  } context;
  {
    Thread thread(
        [](void* arg) {
          Thread::sleep(50);
          static_cast<Context*>(arg)->done = true;
        },
        &context);
    ASSERT_TRUE(thread.run());
  }
  // A plain bool, written 50 ms into the body. Reading it here is sound because the destructor has
  // joined the thread.
  EXPECT_TRUE(context.done);
}

TEST(Thread, BodyMayDestroyItsOwnThread) {
  Semaphore finished("finished", 0, 1);
  struct Context {
    Thread* self;
    Semaphore* finished;
  };
  // On the heap because the body frees it, and possibly before run() has returned here. Nothing
  // after run() may touch context or the thread.
  auto* context = new Context{nullptr, &finished};
  context->self = new Thread(
      [](void* arg) {
        auto* c = static_cast<Context*>(arg);
        // Copied out first, since c is freed before the post.
        Semaphore* done = c->finished;
        delete c->self;  // detaches instead of joining itself
        delete c;
        done->Post();
      },
      context);
  ASSERT_TRUE(context->self->run());
  EXPECT_TRUE(finished.Wait(5000));
  Thread::sleep(20);  // let the detached thread finish before the process checks for leaks
}

TEST(Thread, TerminateRequestIsTakenOnce) {
  Thread thread;
  EXPECT_FALSE(thread.terminated(0));
  thread.terminate();
  // Reading the request also clears it, so the next call returns false.
  EXPECT_TRUE(thread.terminated(0));
  EXPECT_FALSE(thread.terminated(10));
}

TEST(Thread, SleepAndYield) {
  const double start = Clock::monotonicMillis();
  Thread::sleep(30);
  EXPECT_GE(Clock::elapsedMonotonicMillis(start), 29.0);
  EXPECT_TRUE(Thread::yield());
}

TEST(Mutex, ExcludesOtherThreads) {
  Mutex mutex;
  EXPECT_TRUE(mutex.lock());
  // The lock is not recursive: trylock() fails even on the thread that holds it.
  EXPECT_FALSE(mutex.trylock());
  EXPECT_TRUE(mutex.unlock());
  EXPECT_TRUE(mutex.trylock());
  EXPECT_TRUE(mutex.unlock());

  long counter = 0;
  {
    // The inner scope joins the workers before counter is read. 4 threads times 1000 steps give
    // 4000; lost updates would give less.
    std::vector<std::unique_ptr<Background>> workers;
    for (int i = 0; i < 4; ++i) {
      workers.push_back(std::make_unique<Background>([&] {
        for (int n = 0; n < 1000; ++n) {
          mutex.lock();
          ++counter;
          mutex.unlock();
        }
      }));
    }
  }
  EXPECT_EQ(counter, 4000);
}

TEST(Clock, WallClockMillisCarryTheFraction) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double expected = static_cast<double>(now.tv_sec) * 1000.0 + now.tv_nsec / 1e6;
  EXPECT_NEAR(Clock::millis(), expected, 1000.0);
  bool sawFraction = false;
  for (int i = 0; i < 100 && !sawFraction; ++i) {
    const double elapsed = Clock::elapsedMillis(Clock::millis());
    EXPECT_GE(elapsed, 0.0);
    EXPECT_LT(elapsed, 50.0);
    // A clock cut to whole milliseconds would yield whole differences only. One difference may be
    // whole by chance, hence up to 100 tries.
    sawFraction = elapsed != std::floor(elapsed);
  }
  EXPECT_TRUE(sawFraction);
  EXPECT_NEAR(static_cast<double>(Clock::seconds()), static_cast<double>(time(nullptr)), 1.0);
  // Normally 3, but 4 if the second changes between the two clock readings.
  EXPECT_LE(Clock::elapsedSeconds(Clock::seconds() - 3), 4);
  EXPECT_GE(Clock::elapsedSeconds(Clock::seconds() - 3), 3);
}

TEST(Clock, MonotonicMillisNeverGoBack) {
  double last = Clock::monotonicMillis();
  for (int i = 0; i < 1000; ++i) {
    const double now = Clock::monotonicMillis();
    // Equal readings are allowed, as two calls may fall on the same tick.
    EXPECT_GE(now, last);
    last = now;
  }
}

TEST(Clock, CalendarTimeMatchesTheCLibrary) {
  const time_t before = time(nullptr);
  const struct tm utc = Clock::getTimeUTC();
  const struct tm local = Clock::getTime();
  const time_t after = time(nullptr);
  // A copy, because timegm and mktime normalise the struct they are given. timegm reads the fields
  // as UTC, mktime as local time, and both results must lie between before and after.
  struct tm utcCopy = utc;
  const time_t utcSeconds = timegm(&utcCopy);
  EXPECT_GE(utcSeconds, before);
  EXPECT_LE(utcSeconds, after);
  struct tm localCopy = local;
  const time_t localSeconds = mktime(&localCopy);
  EXPECT_GE(localSeconds, before);
  EXPECT_LE(localSeconds, after);
}

}  // namespace Thread_test
}  // namespace
