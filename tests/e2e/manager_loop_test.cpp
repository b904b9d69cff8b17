// ctest-labels: mqtt
// The card manager's loop as a gate meets it through the running programs (tessan, the reader
// simulator, mosquitto): requests are answered while the reader searches an empty field, and
// while the host drives the LEDs every 50 ms each placement of the card is told once, each
// removal once, and a read in between completes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/ServiceRig.h"

namespace {
namespace manager_loop_test {

using namespace E2E;

const std::string Uid = "04522C926B1D80";

class ManagerLoop : public ServiceRig {
 protected:
  // A host sending led/set every 50 ms, on a connection of its own, until the object goes.
  class LedStream {
   public:
    explicit LedStream(const std::string& url)
        : m_peer(url, {}), m_thread([this] {
            for (int i = 0; !m_stop; ++i) {
              m_peer.publish("orvo/rfid/led/set", json{{"mask", i % 2 ? "0x01" : "0x02"}}.dump());
              std::this_thread::sleep_for(50ms);
            }
          }) {}
    ~LedStream() {
      m_stop = true;
      m_thread.join();
    }

   private:
    AppTest::MqttPeer m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
  };

  void startWithTheCardAway() {
    start(makerCard());
    ASSERT_EQ(reader->command("remove 0"), "ok");
    ASSERT_TRUE(waitForState(1));
    command("enable", {{"autoread", false}});
    ASSERT_TRUE(waitForState(2));
  }
  void expectNoMoreCardEvents() {
    EXPECT_TRUE(take("card/found", 1s).is_null());
    EXPECT_TRUE(take("card/removed", 1s).is_null());
  }
};

TEST_F(ManagerLoop, RequestsAreAnsweredWhileTheReaderSearchesAnEmptyField) {
  ASSERT_NO_FATAL_FAILURE(startWithTheCardAway());
  for (int i = 0; i < 5; ++i) {
    const json beep = request("beep", "b" + std::to_string(i),
                              {{"volume", 10}, {"frequency", 2000}, {"on_msec", 10}, {"off_msec", 0}});
    EXPECT_EQ(beep, (json{{"completed", true}, {"data", nullptr}})) << i;
    EXPECT_EQ(request("led/set", "l" + std::to_string(i), json{{"mask", "0x01"}}),
              (json{{"completed", true}, {"data", nullptr}}))
        << i;
  }
  expectNoMoreCardEvents();
}

TEST_F(ManagerLoop, EachPlacementAndRemovalIsToldOnceWhileTheHostDrivesTheLeds) {
  ASSERT_NO_FATAL_FAILURE(startWithTheCardAway());
  const LedStream stream(broker.url());
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_EQ(reader->command("place 0"), "ok");
    EXPECT_EQ(take("card/found"), (json{{"type", 256}, {"uid", Uid}}));
    const json read = request("card/read", "r" + std::to_string(turn), json{{"usageLogs", 0}});
    EXPECT_EQ(read["completed"], true) << read.dump();
    ASSERT_EQ(reader->command("remove 0"), "ok");
    EXPECT_EQ(take("card/removed"), (json{{"type", 256}, {"uid", Uid}}));
  }
  expectNoMoreCardEvents();
}

}  // namespace manager_loop_test
}  // namespace
