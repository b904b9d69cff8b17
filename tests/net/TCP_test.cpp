#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/TCPClient.h"
#include "net/TCPServer.h"
#include "tests/support/TestSupport.h"

using LinuxLib::TCPClient;
using LinuxLib::TCPServer;
using namespace std::chrono_literals;

namespace {
namespace TCP_test {

const std::string kLoopback = "127.0.0.1";

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int intOption(int socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, level, name, &value, &length), 0);
  return value;
}

long timeoutOptionMs(int socket, int name) {
  timeval value{};
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, name, &value, &length), 0);
  return value.tv_sec * 1000 + value.tv_usec / 1000;
}

// What connect() threw, or nothing.
std::optional<std::string> connectError(TCPClient& client, unsigned port) {
  try {
    client.connect(kLoopback, port);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return std::nullopt;
}

// A listening server on a free loopback port with one connected pair: the client side
// and the side the server accepted.
class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default action of SIGPIPE ends the process, so a send that raised it fails
    // the test program.
    ::signal(SIGPIPE, SIG_DFL);
    server.listen(0, kLoopback);
    server.setTimeout(2000);
  }
  void TearDown() override {
    client.close();
    peer.close();
    server.close();
  }

  void connectPair() {
    client.connect(kLoopback, server.port());
    peer = server.accept();
    ASSERT_TRUE(peer.connected());
  }

  // Everything the peer receives within a short wait.
  std::string peerReceives(size_t count) {
    std::vector<uint8_t> bytes;
    peer.setReadTimeout(500);
    peer.read(bytes, count);
    return std::string(bytes.begin(), bytes.end());
  }

  TCPServer server;
  TCPClient client;
  TCPClient peer;
};

TEST_F(TCPTest, ConnectsOverLoopback) {
  EXPECT_TRUE(server.listening());
  EXPECT_EQ(server.address(), kLoopback);
  EXPECT_NE(server.port(), 0);
  connectPair();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.address(), kLoopback);
  EXPECT_EQ(client.port(), server.port());
  EXPECT_EQ(peer.address(), kLoopback);
}

// A client owns its descriptor, also one it adopted from accept(): the connection ends when
// its last owner goes, and a move hands it on without closing it.
TEST_F(TCPTest, AConnectionEndsWithTheClientThatOwnsIt) {
  client.connect(kLoopback, server.port());
  client.setReadTimeout(5000);
  {
    TCPClient owner;
    {
      TCPClient accepted = server.accept();
      ASSERT_TRUE(accepted.connected());
      owner = std::move(accepted);
      EXPECT_FALSE(accepted.connected());
    }
    EXPECT_EQ(owner.print("still open"), 10);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(client.read(bytes, 10), 10);
  }
  EXPECT_EQ(client.read(), -1);
  EXPECT_FALSE(client.connected()) << "the peer's end was closed, not timed out";
}

TEST_F(TCPTest, ConnectToTheSamePeerKeepsTheConnection) {
  connectPair();
  const int socket = client.getNative();
  client.connect(kLoopback, server.port());
  EXPECT_EQ(client.getNative(), socket);

  TCPServer other;
  other.listen(0, kLoopback);
  client.connect(kLoopback, other.port());
  EXPECT_EQ(client.port(), other.port());
  EXPECT_EQ(peer.read(), -1) << "the old connection was closed";
  EXPECT_FALSE(peer.connected());
  other.close();
}

TEST(TCPClient, RefusedConnectThrowsTheSystemText) {
  for (int timeout : {0, 1000}) {
    SCOPED_TRACE(timeout);
    TCPClient client;
    client.setConnectTimeout(timeout);
    const TestSupport::RefusingPort refusing;
    EXPECT_EQ(connectError(client, refusing.port()), "Connection refused");
    EXPECT_FALSE(client.connected());
  }
}

// A listener whose backlog is full drops further connection requests, so the connect
// never completes: the time-out path without leaving loopback.
TEST_F(TCPTest, ConnectTimesOutOnAFullBacklog) {
  std::vector<TCPClient> queued;
  std::optional<std::string> error;
  long long elapsed = 0;
  while (!error && queued.size() < 4) {
    TCPClient& waiting = queued.emplace_back();
    waiting.setConnectTimeout(300);
    auto start = Clock::now();
    error = connectError(waiting, server.port());
    elapsed = msSince(start);
  }
  ASSERT_TRUE(error.has_value()) << "the backlog never filled";
  EXPECT_EQ(*error, "Connect timeout");
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 2000);
  EXPECT_FALSE(queued.back().connected());
  EXPECT_GE(queued.size(), 2u) << "the backlog took at least one connection first";
  for (TCPClient& waiting : queued) waiting.close();
}

TEST_F(TCPTest, ReadTimeoutKeepsTheConnectionAndPeerCloseEndsIt) {
  connectPair();
  client.setReadTimeout(100);
  auto start = Clock::now();
  EXPECT_EQ(client.read(), -1);
  EXPECT_GE(msSince(start), 80);
  EXPECT_TRUE(client.connected()) << "a time-out is not a failure";

  std::vector<uint8_t> bytes{9};
  EXPECT_EQ(client.read(bytes, 4), 0);
  EXPECT_EQ(bytes, std::vector<uint8_t>{9});
  EXPECT_TRUE(client.connected());

  peer.close();
  EXPECT_EQ(client.read(), -1);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.read(), -1) << "not connected";
}

TEST_F(TCPTest, ReadReturnsWhatArrivedBeforeTheTimeout) {
  connectPair();
  client.setReadTimeout(100);
  ASSERT_EQ(peer.write(std::vector<uint8_t>{1, 2, 3}), 3);
  std::vector<uint8_t> bytes{0xAA};
  EXPECT_EQ(client.read(bytes, 10), 3);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAA, 1, 2, 3}));
  EXPECT_EQ(client.read(bytes, 0), 0);

  uint8_t buffer[4] = {};
  ASSERT_EQ(peer.write(std::vector<uint8_t>{7, 8, 9, 10, 11}), 5);
  EXPECT_EQ(client.read(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{7, 8, 9, 10}));
  EXPECT_EQ(client.read(), 11);
}

TEST_F(TCPTest, PeerCloseInTheMiddleDiscardsThePartialRead) {
  connectPair();
  client.setReadTimeout(1000);
  ASSERT_EQ(peer.write(std::vector<uint8_t>{1, 2}), 2);
  peer.close();
  std::vector<uint8_t> bytes;
  EXPECT_EQ(client.read(bytes, 10), -1);
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(client.connected());
}

// A peer sending a byte every 50 ms never lets a per-wait time-out of 200 ms pass; a read
// bounded in all ends at its time with what came, the connection kept.
TEST_F(TCPTest, ReadWithinEndsAtItsTimeWhileBytesKeepComing) {
  connectPair();
  client.setReadTimeout(200);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (uint8_t b = 1; !stop && peer.write(b) == 1; ++b) std::this_thread::sleep_for(50ms);
  });
  std::vector<uint8_t> bytes;
  const auto start = Clock::now();
  const int count = client.readWithin(bytes, 200, 300);
  const long long spent = msSince(start);
  stop = true;
  trickle.join();
  EXPECT_GE(count, 1);
  EXPECT_LT(count, 200);
  EXPECT_EQ(bytes.size(), size_t(count));
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 2000);
  EXPECT_TRUE(client.connected());
  // What the trickle left on the way is taken; then a count that arrives whole is read whole,
  // and a peer gone is -1 with nothing appended.
  std::vector<uint8_t> rest;
  client.read(rest, 1000);
  ASSERT_EQ(peer.write(std::vector<uint8_t>{7, 8}), 2);
  std::vector<uint8_t> two;
  EXPECT_EQ(client.readWithin(two, 2, 2000), 2);
  EXPECT_EQ(two, (std::vector<uint8_t>{7, 8}));
  peer.close();
  std::vector<uint8_t> none;
  EXPECT_EQ(client.readWithin(none, 4, 1000), -1);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(client.connected());
}

TEST_F(TCPTest, WriteToAClosedPeerFailsWithoutSigpipe) {
  connectPair();
  peer.close();
  // The first sends may still be accepted locally; the reset makes a later one fail.
  int result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = client.write(std::vector<uint8_t>(1000, 0x55));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.write(0x01), -1) << "not connected";
  EXPECT_EQ(client.print("x"), -1);
}

TEST_F(TCPTest, WriteTimeoutReturnsTheCountSentSoFar) {
  connectPair();
  client.setWriteTimeout(100);
  // The peer reads nothing, so the buffers fill and the send waits out its time-out.
  const std::vector<uint8_t> bulk(16 * 1024 * 1024, 0x5A);
  auto start = Clock::now();
  int sent = client.write(bulk);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(bulk.size()));
  EXPECT_GE(msSince(start), 80);
  EXPECT_TRUE(client.connected()) << "a time-out is not a failure";
  // The kernel may still make room (the peer's receive window grows on its own), so the next
  // byte goes or waits; either way the connection is not given up.
  EXPECT_GE(client.write(0x01), 0);
  EXPECT_TRUE(client.connected());
}

TEST_F(TCPTest, WritesTextForms) {
  connectPair();
  EXPECT_EQ(client.println("OK"), 4);
  EXPECT_EQ(peerReceives(4), "OK\r\n");
  EXPECT_EQ(client.printf("%d%s", 7, "ab"), 3);
  EXPECT_EQ(peerReceives(3), "7ab");
  EXPECT_EQ(client.printf("%s", std::string(300, 'z').c_str()), 255);
  EXPECT_EQ(peerReceives(300), std::string(255, 'z'));
  EXPECT_EQ(client.write(0xC3), 1);
  EXPECT_EQ(client.write(std::vector<uint8_t>{}), 0);
  EXPECT_EQ(peerReceives(1), "\xC3");
}

TEST_F(TCPTest, GetlineDropsCarriageReturns) {
  connectPair();
  client.setReadTimeout(200);
  peer.print("one\r\ntw\ro\npart");
  std::string line;
  EXPECT_TRUE(client.getline(line));
  EXPECT_EQ(line, "one");
  line.clear();
  EXPECT_TRUE(client.getline(line));
  EXPECT_EQ(line, "two");
  line.clear();
  EXPECT_FALSE(client.getline(line)) << "time-out before the line feed";
  EXPECT_EQ(line, "part");
  EXPECT_TRUE(client.connected());
}

TEST_F(TCPTest, AvailableWaitsForDataOrClose) {
  connectPair();
  auto start = Clock::now();
  EXPECT_FALSE(client.available(100));
  EXPECT_GE(msSince(start), 80);
  peer.write(0x42);
  EXPECT_TRUE(client.available(1000));
  EXPECT_EQ(client.read(), 0x42);
  peer.close();
  EXPECT_TRUE(client.available(1000)) << "the close is readable";
  EXPECT_FALSE(TCPClient().available(0));
}

TEST_F(TCPTest, SettingsWaitForTheConnectAndApplyWhileConnected) {
  client.setReadTimeout(200);
  client.setWriteTimeout(300);
  client.setKeepAlive(true);
  client.setKeepAliveTime(60);
  client.setKeepAliveInterval(30);
  client.setKeepAliveProbes(1);
  EXPECT_FALSE(client.connected());
  connectPair();
  const int socket = client.getNative();
  EXPECT_EQ(timeoutOptionMs(socket, SO_RCVTIMEO), 200);
  EXPECT_EQ(timeoutOptionMs(socket, SO_SNDTIMEO), 300);
  EXPECT_EQ(intOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(socket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(intOption(socket, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(intOption(socket, IPPROTO_TCP, TCP_KEEPCNT), 1);

  // The accepted side starts with the system defaults and takes settings at once.
  const int accepted = peer.getNative();
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);
  peer.setKeepAlive(true);
  peer.setKeepAliveTime(60);
  peer.setKeepAliveInterval(30);
  peer.setKeepAliveProbes(1);
  peer.setReadTimeout(1500);
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 1);
  EXPECT_EQ(timeoutOptionMs(accepted, SO_RCVTIMEO), 1500);
  peer.setKeepAlive(false);
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(TCPTest, RefusedSettingThrowsAndKeepsThePreviousValue) {
  connectPair();
  EXPECT_THROW(peer.setKeepAliveProbes(0), std::runtime_error);
  peer.setKeepAliveProbes(9);  // equal to the stored default: nothing to apply
  EXPECT_NE(intOption(peer.getNative(), IPPROTO_TCP, TCP_KEEPCNT), 0);
}

TEST_F(TCPTest, AcceptWithoutAClientReturnsUnconnected) {
  server.setTimeout(0);
  auto start = Clock::now();
  EXPECT_FALSE(server.accept().connected());
  EXPECT_LT(msSince(start), 100);
  server.setTimeout(150);
  start = Clock::now();
  EXPECT_FALSE(server.accept().connected());
  EXPECT_GE(msSince(start), 130);
  EXPECT_TRUE(server.listening());
}

TEST_F(TCPTest, PortInUseThrows) {
  TCPServer second;
  try {
    second.listen(server.port(), kLoopback);
    FAIL() << "listen succeeded on a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  EXPECT_FALSE(second.listening());
}

TEST(TCPServer, AcceptOnAClosedServerThrows) {
  TCPServer server;
  EXPECT_FALSE(server.listening());
  EXPECT_THROW(server.accept(), std::runtime_error);
}

// Running out of descriptors is the common passing accept failure: the listener must
// survive it and take the connection once descriptors are free again.
TEST_F(TCPTest, AcceptSurvivesRunningOutOfDescriptors) {
  client.connect(kLoopback, server.port());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below the lowest free one is in use, so a limit there leaves none.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = lowestFree;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  server.setTimeout(250);
  TCPClient refused;
  EXPECT_NO_THROW(refused = server.accept());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(refused.connected());
  EXPECT_TRUE(server.listening());

  peer = server.accept();
  EXPECT_TRUE(peer.connected());
}

// Signals interrupt the waits; neither accept nor available may take that as a failure.
TEST_F(TCPTest, InterruptedWaitsResume) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  const pthread_t self = ::pthread_self();
  std::thread interrupter([self] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(30ms);
      ::pthread_kill(self, SIGUSR1);
    }
  });
  server.setTimeout(300);
  auto start = Clock::now();
  EXPECT_NO_THROW(EXPECT_FALSE(server.accept().connected()));
  EXPECT_GE(msSince(start), 280) << "the wait went on for its whole time-out";
  EXPECT_TRUE(server.listening());
  interrupter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace TCP_test
}  // namespace
