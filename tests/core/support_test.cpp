#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
