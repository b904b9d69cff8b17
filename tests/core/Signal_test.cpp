#include "core/Signal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using LinuxLib::Signal;

TEST(Signal, EmitWithoutSlotsOnlyPostsEmitted) {
  Signal<int> signal;
  EXPECT_FALSE(signal.emitted.Wait(0));
  signal.emit(7);
  EXPECT_TRUE(signal.emitted.Wait(0));
  EXPECT_FALSE(signal.emitted.Wait(0));
}

TEST(Signal, SlotsRunInIdOrderAndDisconnectKeepsIdsUnique) {
  Signal<int, const std::string&> signal;
  std::vector<std::string> calls;
  for (int slot = 1; slot <= 3; ++slot) {
    EXPECT_EQ(signal.connect([&calls, slot](int value, const std::string& text) {
      calls.push_back(std::to_string(slot) + ":" + std::to_string(value) + text);
    }),
              slot);
  }
  signal.emit(5, "x");
  EXPECT_EQ(calls, (std::vector<std::string>{"1:5x", "2:5x", "3:5x"}));

  calls.clear();
  signal.disconnect(2);
  signal.disconnect(42);  // absent: nothing happens
  signal.emit(6, "y");
  EXPECT_EQ(calls, (std::vector<std::string>{"1:6y", "3:6y"}));
  EXPECT_EQ(signal.connect([](int, const std::string&) {}), 4);

  calls.clear();
  signal.clear();
  signal.emit(7, "z");
  EXPECT_TRUE(calls.empty());
}

TEST(Signal, ConnectMemberCallsTheObject) {
  struct Counter {
    void add(int n) { total += n; }
    void addTwice(int n) const { *sink += 2 * n; }
    int total = 0;
    int* sink = nullptr;
  };
  int sink = 0;
  Counter counter{0, &sink};
  Signal<int> signal;
  signal.connect_member(&counter, &Counter::add);
  signal.connect_member(&counter, &Counter::addTwice);
  signal.emit(3);
  signal.emit(4);
  EXPECT_EQ(counter.total, 7);
  EXPECT_EQ(sink, 14);
}

TEST(Signal, FailingSlotEndsEmissionWithPlainExceptionAndStillPosts) {
  struct Case {
    const char* name;
    std::function<void()> failingSlot;
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("card gone"); }},
      {"empty function", std::function<void()>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal<> signal;
    int before = 0, after = 0;
    signal.connect([&] { ++before; });
    signal.connect(c.failingSlot);
    signal.connect([&] { ++after; });
    try {
      signal.emit();
      ADD_FAILURE() << "emit did not throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), typeid(std::exception));
    }
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(signal.emitted.Wait(0));
    // The lock was released: the signal is usable again.
    signal.disconnect(2);
    signal.emit();
    EXPECT_EQ(after, 1);
  }
}

TEST(Signal, OtherExceptionsPassThroughWithoutPost) {
  Signal<> signal;
  signal.connect([] { throw 42; });
  EXPECT_THROW(signal.emit(), int);
  EXPECT_FALSE(signal.emitted.Wait(0));
  signal.clear();  // would block for ever if the lock were still held
  signal.emit();
  EXPECT_TRUE(signal.emitted.Wait(0));
}

TEST(Signal, AbandonWakesWaiterWithoutCallingSlots) {
  Signal<int> signal;
  bool called = false;
  signal.connect([&](int) { called = true; });
  std::thread waker([&] { signal.abandon(); });
  EXPECT_TRUE(signal.emitted.Wait(-1));
  waker.join();
  EXPECT_FALSE(called);
}

TEST(Signal, SlotsOfOneSignalNeverOverlap) {
  Signal<> signal;
  int inside = 0, overlaps = 0, calls = 0;  // guarded by the signal's own lock
  signal.connect([&] {
    if (++inside > 1) ++overlaps;
    ++calls;
    --inside;
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) signal.emit();
    });
  for (auto& emitter : emitters) emitter.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(calls, 2000);
}
