#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

// The published vectors must be reachable from every test program.
TEST(TestSupport, LoadsPublishedVectors) {
  const auto& v = TestSupport::vectors();
  EXPECT_EQ(TestSupport::fromHex(v.at("checksums").at("input").get<std::string>()),
            (std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  EXPECT_THROW(TestSupport::fromHex("0G"), std::invalid_argument);
}
