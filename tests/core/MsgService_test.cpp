#include "core/MsgService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/Queue.h"
#include "core/Semaphore.h"
#include "tests/core/ServiceTestSupport.h"
#include "tests/support/LogCapture.h"

using LinuxLib::Clock;
using LinuxLib::Queue;
using LinuxLib::Semaphore;
using LinuxLib::Service;
using ServiceTest::EventCounter;
using TestSupport::LogCapture;

namespace {
namespace MsgService_test {

struct Text {
  std::string value;
};
// Holds the loop in its handler until `open` is posted.
struct Gate {
  std::shared_ptr<Semaphore> entered = std::make_shared<Semaphore>("", 0, 1);
  std::shared_ptr<Semaphore> open = std::make_shared<Semaphore>("", 0, 1);
};
struct Fail {
  std::string what;
};
struct StopSelf {};
// Sends another of itself from its handler while `on` holds: the queue is never empty when
// the loop looks at it.
struct Relay {
  std::shared_ptr<std::atomic<bool>> on;
};

class Recorder : public LinuxLib::MsgService<Recorder> {
 public:
  explicit Recorder(int idlePeriod, const std::string& name = "Recorder")
      : MsgService(name, DefaultCapacity, idlePeriod) {}
  ~Recorder() override {
    stop();
    waitStop();
  }

  void onMessage(const Text& text) {
    {
      std::lock_guard lock(m_lock);
      m_handled.push_back(text.value);
      m_idlesBeforeLastMessage = idles.count();
    }
    handled.add();
  }
  void onMessage(const Gate& gate) {
    gate.entered->Post(1);
    gate.open->Wait(-1);
  }
  void onMessage(const Fail& fail) { throw std::runtime_error(fail.what); }
  void onMessage(const StopSelf&) { stop(); }
  void onMessage(const Relay& relay) {
    relayed.add();
    if (*relay.on) sendMsg(relay);
  }

  std::vector<std::string> handledTexts() const {
    std::lock_guard lock(m_lock);
    return m_handled;
  }
  int idlesBeforeLastMessage() const {
    std::lock_guard lock(m_lock);
    return m_idlesBeforeLastMessage;
  }

  EventCounter handled;
  EventCounter relayed;
  EventCounter idles;
  EventCounter starts;
  EventCounter stops;
  std::atomic<bool> failInIdle{false};
  std::atomic<std::thread::id> startThread{};

 protected:
  void onStart() override {
    startThread = std::this_thread::get_id();
    starts.add();
  }
  void onStop() override { stops.add(); }
  void onIdle() override {
    idles.add();
    if (failInIdle) throw std::runtime_error("idle trouble");
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_handled;
  int m_idlesBeforeLastMessage = 0;
};

// Runs the service on its own thread and waits until its loop holds a gate, so the queue is
// empty and nothing is taken from it until the gate opens.
std::shared_ptr<Semaphore> holdLoop(Recorder& service) {
  Gate gate;
  EXPECT_TRUE(service.sendMsg(gate));
  EXPECT_TRUE(gate.entered->Wait(5000));
  return gate.open;
}

TEST(Queue, FirstInFirstOutUpToCapacity) {
  Queue<int> queue(3);
  EXPECT_EQ(queue.capacity(), 3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.send(i));
  EXPECT_FALSE(queue.send(4));
  int item = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(queue.receive(item, 0));
    EXPECT_EQ(item, i);
  }
  EXPECT_FALSE(queue.receive(item, 0));
  EXPECT_TRUE(queue.send(5));  // room again
}

TEST(Queue, ReceiveTimesOutOrIsInterrupted) {
  Queue<int> queue(1);
  int item = 0;
  double start = Clock::monotonicMillis();
  EXPECT_FALSE(queue.receive(item, 60));
  EXPECT_GE(Clock::elapsedMonotonicMillis(start), 55.0);

  start = Clock::monotonicMillis();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.interrupt();
  });
  EXPECT_FALSE(queue.receive(item, -1));
  interrupter.join();
  EXPECT_LT(Clock::elapsedMonotonicMillis(start), 3000.0);
  // An item sent after the interruption is still received.
  EXPECT_TRUE(queue.send(9));
  EXPECT_TRUE(queue.receive(item, 0));
  EXPECT_EQ(item, 9);
}

TEST(Queue, TakeTellsAnItemATimeOutAndAWakeUpApart) {
  using Receipt = Queue<int>::Receipt;
  Queue<int> queue(2);
  int item = 0;
  EXPECT_EQ(queue.take(item, 0), Receipt::TimedOut);
  EXPECT_EQ(queue.take(item, 20), Receipt::TimedOut);
  queue.interrupt();  // a wake-up nobody waited for is kept for the next wait
  EXPECT_EQ(queue.take(item, -1), Receipt::Woken);
  ASSERT_TRUE(queue.send(7));
  EXPECT_EQ(queue.take(item, -1), Receipt::Item);
  EXPECT_EQ(item, 7);
}

TEST(Message, CloneKeepsIdAndEveryMessageTakesANewId) {
  const LinuxLib::Message<Text, Recorder> first(Text{"a"}, nullptr);
  const LinuxLib::Message<Text, Recorder> second(Text{"b"}, nullptr);
  EXPECT_GT(second.id(), first.id());
  std::unique_ptr<LinuxLib::Message<Text, Recorder>> copy(first.clone());
  EXPECT_EQ(copy->id(), first.id());
  EXPECT_EQ(copy->name(), "");
  EXPECT_EQ(copy->payload().value, "a");
}

TEST(MsgService, HandlesInOrderAndRefusesTheMessagePastCapacity) {
  Recorder service(-1);
  ASSERT_TRUE(service.run(false));
  auto gate = holdLoop(service);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(service.sendMsg(Text{std::to_string(i)})) << i;
  {
    LogCapture log;
    EXPECT_FALSE(service.sendMsg(Text{"too many"}));
    EXPECT_NE(log.text().find("[Recorder] Failed to store message in queue"), std::string::npos);
  }
  gate->Post(1);
  ASSERT_TRUE(service.handled.waitFor(100, 5000));
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(service.handledTexts(), expected);
}

TEST(MsgService, IdleHandlerRunsAtTheIdlePeriod) {
  {
    Recorder service(100);
    ASSERT_TRUE(service.run(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
    service.stop();
    service.waitStop();
    // About six; a loaded machine may idle less often, never more.
    EXPECT_GE(service.idles.count(), 2);
    EXPECT_LE(service.idles.count(), 7);
  }
  {
    Recorder service(0);  // back to back
    ASSERT_TRUE(service.run(false));
    EXPECT_TRUE(service.idles.waitFor(200, 5000));
  }
  {
    Recorder service(-1);  // never
    ASSERT_TRUE(service.run(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(service.idles.count(), 0);
  }
}

TEST(MsgService, QueuedMessageIsHandledBeforeTheNextIdle) {
  Recorder service(0);
  ASSERT_TRUE(service.run(false));
  ASSERT_TRUE(service.idles.waitFor(10, 5000));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(service.sendMsg(Text{"m"}));
    const int idlesOnceQueued = service.idles.count();
    ASSERT_TRUE(service.handled.waitFor(round + 1, 5000));
    // At most the idle call that was under way when the message arrived.
    EXPECT_LE(service.idlesBeforeLastMessage(), idlesOnceQueued + 1);
  }
}

// A host that sends often must not starve the idle work (a card's presence check): the idle
// handler runs when its period is due, whether messages keep coming or not, and the messages
// are served between idle calls.
TEST(MsgService, IdleHandlerRunsWhenDueUnderAStreamOfMessages) {
  for (const int period : {0, 5}) {
    SCOPED_TRACE(period);
    Recorder service(period);
    ASSERT_TRUE(service.run(false));
    auto gate = holdLoop(service);
    const auto on = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(service.sendMsg(Relay{on}));
    const int idlesBefore = service.idles.count();
    gate->Post(1);
    EXPECT_TRUE(service.idles.waitFor(idlesBefore + 5, 10000));
    const int relayedMeanwhile = service.relayed.count();
    *on = false;
    // Still served while the idle handler runs.
    EXPECT_GE(relayedMeanwhile, 3);
  }
}

TEST(MsgService, StopsAndRestarts) {
  Recorder service(-1);
  service.stop();  // Created: nothing happens
  EXPECT_EQ(service.state(), Service::Created);
  EXPECT_FALSE(service.sendMsg(Text{"early"}));  // not running: dropped

  ASSERT_TRUE(service.run(false));
  EXPECT_FALSE(service.run(false));  // already running
  ASSERT_TRUE(service.starts.waitFor(1, 5000));
  EXPECT_NE(service.startThread.load(), std::this_thread::get_id());
  ASSERT_TRUE(service.sendMsg(Text{"first"}));
  ASSERT_TRUE(service.handled.waitFor(1, 5000));

  const double start = Clock::monotonicMillis();
  service.stop();  // wakes the loop although it would wait for ever
  EXPECT_EQ(service.state(), Service::Stopping);
  service.waitStop();
  EXPECT_LT(Clock::elapsedMonotonicMillis(start), 2000.0);
  EXPECT_TRUE(service.isStopped());
  EXPECT_EQ(service.stops.count(), 1);
  EXPECT_FALSE(service.sendMsg(Text{"while stopped"}));

  ASSERT_TRUE(service.run(false));
  ASSERT_TRUE(service.sendMsg(Text{"second"}));
  ASSERT_TRUE(service.handled.waitFor(2, 5000));
  EXPECT_EQ(service.handledTexts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(service.starts.count(), 2);
  EXPECT_EQ(service.idles.count(), 0);  // it never idles, across a stop and a restart
}

TEST(MsgService, BlockingRunServesInTheCallersThreadUntilStopped) {
  Recorder service(-1);
  std::thread sender([&] {
    while (!service.sendMsg(Text{"hello"})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    service.sendMsg(StopSelf{});
  });
  EXPECT_TRUE(service.run(true));
  sender.join();
  EXPECT_EQ(service.startThread.load(), std::this_thread::get_id());
  EXPECT_TRUE(service.isStopped());
  EXPECT_EQ(service.handledTexts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(service.stops.count(), 1);
}

TEST(MsgService, FailingHandlersAreLoggedAndTheLoopGoesOn) {
  Recorder service(50);
  LogCapture log;
  ASSERT_TRUE(service.run(false));
  ASSERT_TRUE(service.sendMsg(Fail{"bad payload"}));
  ASSERT_TRUE(service.sendMsg(Text{"after"}));
  ASSERT_TRUE(service.handled.waitFor(1, 5000));

  service.failInIdle = true;
  const int idles = service.idles.count();
  EXPECT_TRUE(service.idles.waitFor(idles + 3, 5000));
  EXPECT_TRUE(service.isRunning());
  service.stop();
  service.waitStop();

  const std::string text = log.text();
  EXPECT_NE(text.find("[Recorder] Message handler failed: bad payload"), std::string::npos) << text;
  EXPECT_NE(text.find("[Recorder] Idle handler failed: idle trouble"), std::string::npos) << text;
}

TEST(Service, LogLinesCarryTheNameAndKeepPercentSignsOfTheName) {
  LogCapture log;
  {
    Recorder service(-1, "50%d");
    service.log(LinuxLib::Log::Level::Warning, "value %d", 7);
    service.log(LinuxLib::Log::Level::Warning, std::string("literal %s"));
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("[50%d] Initializing service..."), std::string::npos) << text;
  EXPECT_NE(text.find("[50%d] value 7"), std::string::npos) << text;
  EXPECT_NE(text.find("[50%d] literal %s"), std::string::npos) << text;
  EXPECT_NE(text.find("[50%d] Service terminated. Bye!"), std::string::npos) << text;
}

TEST(Service, FailureOnItsOwnThreadIsLoggedAndDoesNotEndTheProcess) {
  class Failing : public Service {
   public:
    Failing() : Service("Failing") {}

   protected:
    void onStart() override { throw std::runtime_error("no reader"); }
  };
  LogCapture log;
  Failing service;
  ASSERT_TRUE(service.run(false));
  service.waitStop();
  EXPECT_TRUE(service.isStopped());
  const std::string text = log.text();
  EXPECT_NE(text.find("[Failing] Service failed: no reader"), std::string::npos) << text;
}

}  // namespace MsgService_test
}  // namespace
