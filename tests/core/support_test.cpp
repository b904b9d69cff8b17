#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Mosquitto.h"
#include "tests/support/TestSupport.h"

// The published vectors must be reachable from every test program.
TEST(TestSupport, LoadsPublishedVectors) {
  const auto& v = TestSupport::vectors();
  EXPECT_EQ(TestSupport::fromHex(v.at("checksums").at("input").get<std::string>()),
            (std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  EXPECT_THROW(TestSupport::fromHex("0G"), std::invalid_argument);
}

// Two tests running side by side once shared one broker: the second fixture's port had been
// taken by the first's mosquitto, its own mosquitto ended, and the port still answered. When
// either test stopped the broker, the other's clients lost it.
TEST(TestSupport, ABrokerNeverPassesAnotherListenerOffAsItsOwn) {
  TestSupport::MosquittoBroker broker;
  broker.kill();
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(broker.port());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 4), 0);
  EXPECT_THROW(broker.start(), std::runtime_error);
  ::close(other);
  broker.start();
  EXPECT_TRUE(TestSupport::waitForLoopbackPort(broker.port(), 5000));
}

namespace {
namespace support_test {

// A listening TCP socket on 127.0.0.1:port bound as servers bind (SO_REUSEADDR); -1 when the
// port could not be taken.
int listenOn(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// A test that wants a connection refused holds its port: no server started beside it can take
// the port and answer instead.
TEST(TestSupport, ARefusingPortRefusesConnectionsAndNoServerTakesIt) {
  const TestSupport::RefusingPort refusing;
  EXPECT_EQ(connectTo(refusing.port()), ECONNREFUSED);
  EXPECT_EQ(listenOn(refusing.port()), -1);
  EXPECT_EQ(connectTo(refusing.port()), ECONNREFUSED);
}

// A server given a port that another took meanwhile is started on another port, and the port
// returned is the one it took itself.
TEST(TestSupport, AServerThatCouldNotTakeItsPortIsStartedOnAnother) {
  std::vector<uint16_t> offered;
  int squatter = -1;
  int server = -1;
  const uint16_t port = TestSupport::startOnFreePort([&](uint16_t candidate) {
    offered.push_back(candidate);
    if (offered.size() == 1) squatter = listenOn(candidate);  // another test's server, first
    server = listenOn(candidate);
    return server >= 0;
  });
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_GE(squatter, 0);
  EXPECT_NE(offered[0], offered[1]);
  EXPECT_EQ(port, offered[1]);
  ::close(server);
  ::close(squatter);
}

TEST(TestSupport, AServerThatTakesNoPortFailsNamingThePortsTried) {
  std::vector<uint16_t> offered;
  const auto neverListens = [&](uint16_t candidate) {
    offered.push_back(candidate);
    return false;
  };
  try {
    TestSupport::startOnFreePort(neverListens, 3);
    FAIL() << "no port was taken";
  } catch (const std::runtime_error& e) {
    ASSERT_EQ(offered.size(), 3u);
    for (uint16_t port : offered) EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos);
  }
}

}  // namespace support_test
}  // namespace
