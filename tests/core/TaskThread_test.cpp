// The task thread: a failing task neither ends the thread nor the program, and a task that
// posts again while it is dropped does not lock the thread up.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/TaskThread.h"
#include "tests/support/TestSupport.h"

namespace {
namespace TaskThread_test {

TEST(TaskThread, KeepsRunningAfterATaskThrows) {
  LinuxLib::TaskThread tasks;
  std::atomic<int> ran{0};
  tasks.post([] { throw std::runtime_error("broken task"); });
  tasks.post([] { throw 42; });
  tasks.post([&] { ++ran; });
  EXPECT_TRUE(TestSupport::eventually([&] { return ran == 1; }));
}

// Posts to the thread when it goes, as an object owned by a task may do.
struct PostsWhenDropped {
  PostsWhenDropped(LinuxLib::TaskThread* tasks, std::atomic<int>* dropped) : tasks(tasks), dropped(dropped) {}
  LinuxLib::TaskThread* tasks;
  std::atomic<int>* dropped;
  ~PostsWhenDropped() {
    tasks->post([] {});
    ++*dropped;
  }
};

TEST(TaskThread, ATaskMayPostWhileItIsDropped) {
  std::atomic<int> dropped{0};
  {
    LinuxLib::TaskThread tasks;
    auto owned = std::make_shared<PostsWhenDropped>(&tasks, &dropped);
    tasks.post([owned] {});
    owned.reset();
    EXPECT_TRUE(TestSupport::eventually([&] { return dropped == 1; }));
    // One still waiting when the thread stops is dropped too.
    auto late = std::make_shared<PostsWhenDropped>(&tasks, &dropped);
    tasks.postAfter(60000, [late] {});
    late.reset();
  }
  EXPECT_EQ(dropped, 2);
}

}  // namespace TaskThread_test
}  // namespace
