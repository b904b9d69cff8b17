#include "core/Request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/MsgService.h"
#include "core/Semaphore.h"
#include "core/Signal.h"
#include "tests/core/ServiceTestSupport.h"
#include "tests/support/LogCapture.h"

using LinuxLib::Clock;
using LinuxLib::request;
using LinuxLib::RequestResult;
using LinuxLib::Semaphore;
using LinuxLib::Signal;
using TestSupport::LogCapture;

namespace {
namespace Request_test {

using Reply = Signal<int, std::thread::id>;

// Answers with twice the value and the thread that handled it.
struct Double {
  std::shared_ptr<Reply> reply = std::make_shared<Reply>();
  int value = 0;
  bool fail = false;
};
struct Hold {
  std::shared_ptr<Semaphore> entered = std::make_shared<Semaphore>("", 0, 1);
  std::shared_ptr<Semaphore> open = std::make_shared<Semaphore>("", 0, 1);
};
// Makes a request to the service itself from its own handler.
struct AskMyself {
  std::shared_ptr<Signal<RequestResult>> reply = std::make_shared<Signal<RequestResult>>();
};

class Doubler : public LinuxLib::MsgService<Doubler> {
 public:
  Doubler() : MsgService("Doubler", DefaultCapacity, -1) {}
  ~Doubler() override {
    stop();
    waitStop();
  }
  void onMessage(const Double& ask) {
    if (ask.fail) throw std::runtime_error("cannot double");
    ask.reply->emit(2 * ask.value, std::this_thread::get_id());
  }
  void onMessage(const Hold& hold) {
    hold.entered->Post(1);
    hold.open->Wait(-1);
  }
  void onMessage(const AskMyself& ask) {
    ask.reply->emit(request(*this, Double{}, [](int, std::thread::id) {}));
  }
  std::atomic<std::thread::id> serviceThread{};

 protected:
  void onStart() override { serviceThread = std::this_thread::get_id(); }
};

struct Answer {
  RequestResult result;
  int value = -1;
};

Answer ask(Doubler& service, Double payload) {
  Answer answer;
  answer.result = request(service, payload, [&](int value, std::thread::id) { answer.value = value; });
  return answer;
}

std::shared_ptr<Semaphore> holdLoop(Doubler& service) {
  Hold hold;
  EXPECT_TRUE(service.sendMsg(hold));
  EXPECT_TRUE(hold.entered->Wait(5000));
  return hold.open;
}

TEST(Request, EightThreadsAtOnceEachGetTheirOwnAnswers) {
  Doubler service;
  ASSERT_TRUE(service.run(false));
  constexpr int threads = 8, perThread = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> requesters;
  for (int t = 0; t < threads; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const int value = t * perThread + i;
        std::thread::id handler;
        const auto result = request(service, Double{std::make_shared<Reply>(), value},
                                    [&](int doubled, std::thread::id thread) {
                                      if (doubled != 2 * value) ++wrong;
                                      handler = thread;
                                    });
        if (result != RequestResult::Answered) ++wrong;
        if (handler != service.serviceThread.load()) ++wrongThread;
      }
    });
  }
  for (auto& requester : requesters) requester.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(wrongThread, 0);
}

TEST(Request, FailsAtOnceWhenItCannotBeQueued) {
  Doubler service;
  const double start = Clock::monotonicMillis();
  EXPECT_EQ(ask(service, Double{}).result, RequestResult::NotQueued);  // never started
  EXPECT_LT(Clock::elapsedMonotonicMillis(start), 1000.0);

  ASSERT_TRUE(service.run(false));
  auto open = holdLoop(service);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(service.sendMsg(Double{}));
  {
    LogCapture log;
    Double payload;
    Answer answer = ask(service, payload);
    EXPECT_EQ(answer.result, RequestResult::NotQueued);  // queue full
    // The requester's slot is gone: a late emission reaches nobody.
    payload.reply->emit(5, std::thread::id());
    EXPECT_EQ(answer.value, -1);
  }
  open->Post(1);
  Answer later;  // once the loop has made room
  for (int i = 0; i < 5000; ++i) {
    later = ask(service, Double{std::make_shared<Reply>(), 4});
    if (later.result != RequestResult::NotQueued) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(later.result, RequestResult::Answered);
  EXPECT_EQ(later.value, 8);

  service.stop();
  service.waitStop();
  EXPECT_EQ(ask(service, Double{}).result, RequestResult::NotQueued);  // stopped
}

TEST(Request, FailingHandlerAnswersWithFailure) {
  Doubler service;
  ASSERT_TRUE(service.run(false));
  LogCapture log;
  const Answer failed = ask(service, Double{std::make_shared<Reply>(), 3, true});
  EXPECT_EQ(failed.result, RequestResult::Unanswered);
  EXPECT_EQ(failed.value, -1);
  EXPECT_NE(log.text().find("[Doubler] Message handler failed: cannot double"), std::string::npos);
  // The service goes on serving.
  const Answer next = ask(service, Double{std::make_shared<Reply>(), 3});
  EXPECT_EQ(next.result, RequestResult::Answered);
  EXPECT_EQ(next.value, 6);
}

TEST(Request, PendingRequestFailsWhenTheServiceStops) {
  Doubler service;
  ASSERT_TRUE(service.run(false));
  auto open = holdLoop(service);
  std::atomic<bool> returned{false};
  Answer answer;
  std::thread requester([&] {
    answer = ask(service, Double{std::make_shared<Reply>(), 1});
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it queue
  service.stop();
  open->Post(1);
  service.waitStop();
  requester.join();
  EXPECT_TRUE(returned);
  EXPECT_NE(answer.result, RequestResult::Answered);
}

TEST(Request, FromTheServicesOwnThreadIsRefused) {
  Doubler service;
  ASSERT_TRUE(service.run(false));
  AskMyself payload;
  RequestResult inner = RequestResult::Answered;
  ASSERT_EQ(request(service, payload, [&](RequestResult result) { inner = result; }),
            RequestResult::Answered);
  EXPECT_EQ(inner, RequestResult::NotQueued);
}

}  // namespace Request_test
}  // namespace
