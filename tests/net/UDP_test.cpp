/*
 * Drives UDPServer and UDPClient with real datagrams over loopback. The fixture opens a server on
 * a free port; the tests feed it from a RawSocket, which stays outside the library, or from a
 * UDPClient, and check what receive() hands back. Calls here report failure through their return
 * value and leave a text in error(), so the tests check both instead of catching exceptions. Where
 * a datagram is expected, available() waits for it first, so that receive() finds it queued.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/UDPClient.h"
#include "net/UDPServer.h"

using LinuxLib::UDPClient;
using LinuxLib::UDPServer;

namespace {
namespace UDP_test {

const std::string kLoopback = "127.0.0.1";

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain datagram socket bound to a loopback port, without address reuse: the test's
// own view of the wire.
class RawSocket {
 public:
  RawSocket() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the system pick a free port; getsockname() below reads back which one it was.
    sockaddr_in address = loopback(0);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind failed");
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Without a limit recvfrom() would block for good if a datagram never came, and the test would
    // hang instead of failing.
    timeval limit{1, 0};
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawSocket() { ::close(m_socket); }
  uint16_t port() const { return m_port; }

  // ASSERT_EQ returns from the function it stands in, which is why this one is void; the calling
  // test still runs on after a failed send.
  void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in address = loopback(port);
    ASSERT_EQ(::sendto(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(bytes.size()));
  }

  // One datagram and the port it came from (0 when none came within a second).
  std::pair<std::vector<uint8_t>, uint16_t> receive() {
    // recvfrom() drops whatever does not fit, so a datagram over 2048 bytes would come back cut.
    // The resize below trims the buffer to the real length.
    std::vector<uint8_t> bytes(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t count =
        ::recvfrom(m_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) return {{}, 0};
    bytes.resize(count);
    return {bytes, ntohs(from.sin_port)};
  }

 private:
  // Address and port go in network byte order, as bind() and sendto() expect them.
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  int m_socket = -1;
  uint16_t m_port = 0;
};

class UDPTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on an open
  // server.
  void SetUp() override { ASSERT_TRUE(server.listen(0, kLoopback)) << server.error(); }

  UDPServer server;
};

TEST_F(UDPTest, ServerReceivesWithTheSenderAddress) {
  EXPECT_TRUE(server.listening());
  EXPECT_EQ(server.address(), kLoopback);
  RawSocket sender;
  // The zero byte in the middle and the 0xFF show that the payload is taken by its length, not as
  // text.
  const std::vector<uint8_t> datagram{0x02, 'B', 0x00, 0xFF, 1, 2, 3, 4, 5, 0x03};
  sender.sendTo(server.port(), datagram);
  ASSERT_TRUE(server.available(1000));
  std::vector<uint8_t> bytes;
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(server.receive(bytes, address, port, 64)) << server.error();
  EXPECT_EQ(bytes, datagram);
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(port, sender.port());
}

TEST_F(UDPTest, LongerDatagramIsCutToTheMaximum) {
  RawSocket sender;
  sender.sendTo(server.port(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // This second datagram shows where the first one ends: with a maximum of 4, bytes 5 to 10 must
  // not turn up in the next receive(), which has to give just 11.
  sender.sendTo(server.port(), {11});
  std::vector<uint8_t> bytes;
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(server.available(1000));
  ASSERT_TRUE(server.receive(bytes, address, port, 4));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
  ASSERT_TRUE(server.receive(bytes, address, port, 4)) << "the rest of a cut datagram is gone";
  EXPECT_EQ(bytes, std::vector<uint8_t>{11});
}

TEST_F(UDPTest, ClientAndServerExchange) {
  UDPClient client;
  ASSERT_TRUE(client.connect(kLoopback, server.port())) << client.error();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.address(), kLoopback);
  EXPECT_EQ(client.port(), server.port());

  ASSERT_TRUE(client.send({'R', 'Q'}));
  std::vector<uint8_t> bytes;
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(server.available(1000));
  ASSERT_TRUE(server.receive(bytes, address, port, 64));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'R', 'Q'}));

  // The answer goes to the address and port receive() filled in, which is the only way the server
  // knows the client's local port.
  ASSERT_TRUE(server.send({'A', 'N', 'S'}, address, port)) << server.error();
  ASSERT_TRUE(client.available(1000));
  std::string from;
  uint16_t fromPort = 0;
  ASSERT_TRUE(client.receive(bytes, from, fromPort, 64)) << client.error();
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'A', 'N', 'S'}));
  EXPECT_EQ(from, kLoopback);
  EXPECT_EQ(fromPort, server.port());
}

TEST_F(UDPTest, ConnectToTheSamePeerKeepsTheSocket) {
  RawSocket first, second;
  UDPClient client;
  // Sends one byte and returns the port it left from as the target saw it. That local port
  // identifies the client's socket from outside; 0 means nothing arrived.
  auto senderPort = [&](RawSocket& target) {
    EXPECT_TRUE(client.send({0x01}));
    return target.receive().second;
  };
  ASSERT_TRUE(client.connect(kLoopback, first.port()));
  const uint16_t local = senderPort(first);
  ASSERT_NE(local, 0);
  ASSERT_TRUE(client.connect(kLoopback, first.port()));
  EXPECT_EQ(senderPort(first), local) << "same socket, same local port";
  ASSERT_TRUE(client.connect(kLoopback, second.port()));
  EXPECT_EQ(client.port(), second.port());
  EXPECT_NE(senderPort(second), 0);
}

TEST_F(UDPTest, AvailableTimesOut) {
  auto start = Clock::now();
  EXPECT_FALSE(server.available(0));
  EXPECT_LT(msSince(start), 50);
  start = Clock::now();
  // The lower bound sits 20 ms under the 200 ms asked for, to leave room for clock rounding.
  EXPECT_FALSE(server.available(200));
  EXPECT_GE(msSince(start), 180);
}

TEST(UDPServer, PortInUseFailsWithTheErrorNumber) {
  // The holder has no address reuse set, so a second bind to its port is refused with EADDRINUSE.
  RawSocket holder;
  UDPServer server;
  EXPECT_FALSE(server.listen(holder.port(), kLoopback));
  EXPECT_EQ(server.error(), "(" + std::to_string(EADDRINUSE) + ") " + std::strerror(EADDRINUSE));
  EXPECT_FALSE(server.listening());
}

TEST(UDPServer, ListenAgainReleasesTheEarlierSocket) {
  UDPServer server;
  ASSERT_TRUE(server.listen(0, kLoopback));
  const uint16_t first = server.port();
  RawSocket other;
  // This call is meant to fail, on a port already held, while the server still has its first
  // socket open.
  EXPECT_FALSE(server.listen(other.port(), kLoopback));
  EXPECT_FALSE(server.listening()) << "a failed listen leaves the server closed";
  ASSERT_TRUE(server.listen(first, kLoopback)) << "the first socket was released";
}

TEST(UDPClient, UnconnectedCallsFailWithAnErrorText) {
  UDPClient client;
  EXPECT_TRUE(client.error().empty());
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.send({1, 2}));
  // Error texts start with the error number in parentheses, so the first character tells a real
  // text from an empty one.
  EXPECT_EQ(client.error().front(), '(');
  EXPECT_FALSE(client.available(0));
  std::vector<uint8_t> bytes;
  std::string address;
  uint16_t port = 0;
  EXPECT_FALSE(client.receive(bytes, address, port, 8));
  EXPECT_EQ(client.address(), "");
}

}  // namespace UDP_test
}  // namespace
