#pragma once
// A message-driven service with nothing in its handlers: the message service of the runtime
// library alone. Its messages: a time stamp (the handler notes how late it came), a ping
// (answered at once through its reply signal, for synchronous requests) and an item (counted,
// with a credit given back to the producers).

#include <atomic>
#include <chrono>
#include <memory>

#include "core/MsgService.h"
#include "core/Semaphore.h"
#include "core/Signal.h"

namespace BenchServices {

using Clock = std::chrono::steady_clock;

struct Stamp {
  Clock::time_point sent;
};
struct Ping {
  std::shared_ptr<LinuxLib::Signal<int>> reply = std::make_shared<LinuxLib::Signal<int>>();
  int value = 0;
};
struct Item {};

class BareService : public LinuxLib::MsgService<BareService> {
 public:
  BareService() : MsgService("bench", DefaultCapacity, -1) {}  // waits for messages, never idles
  ~BareService() override {
    stop();
    waitStop();
  }

  void onMessage(const Stamp& stamp) {
    m_latency = Clock::now() - stamp.sent;
    reached.Post(1);
  }
  void onMessage(const Ping& ping) { ping.reply->emit(ping.value + 1); }
  void onMessage(const Item&) {
    credits.Post(1);
    if (++m_items == m_expected) reached.Post(1);
  }

  double lastLatencySeconds() const { return std::chrono::duration<double>(m_latency).count(); }
  void expect(long items) {
    m_items = 0;
    m_expected = items;
  }

  LinuxLib::Semaphore reached{"", 0, 1};
  // The producers take a credit per message and the handler gives it back, so they never
  // run into the full queue (which would log every refusal).
  LinuxLib::Semaphore credits{"", DefaultCapacity, DefaultCapacity};

 private:
  Clock::duration m_latency{};  // written on the service thread, read after `reached`
  std::atomic<long> m_items{0};
  long m_expected = 0;
};

}  // namespace BenchServices
