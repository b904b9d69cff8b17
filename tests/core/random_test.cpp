// ctest-labels: crypto
#include "core/Random.h"

#include <gtest/gtest.h>

#include <bitset>
#include <deque>

using LinuxLib::Random;

namespace {

bool oddParity(uint8_t byte) {
  return std::bitset<8>(byte).count() % 2 == 1;
}

// Hands out the given bytes in order, then fails.
Random::Source replay(std::vector<uint8_t> bytes) {
  auto queue = std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end());
  return [queue](uint8_t* out, size_t n) {
    if (queue->size() < n) return false;
    for (size_t i = 0; i < n; ++i, queue->pop_front()) out[i] = queue->front();
    return true;
  };
}

}  // namespace

TEST(Random, DrawsAreDesKeysWithOddParity) {
  for (int n : {0, 1, 5, 8, 9, 16, 100}) {
    const auto bytes = Random::generate(n);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(n));
    for (uint8_t byte : bytes) EXPECT_TRUE(oddParity(byte)) << int(byte);
  }
  EXPECT_TRUE(Random::generate(-3).empty());

  uint8_t one = 0;
  EXPECT_EQ(Random::generate(one), 1);
  EXPECT_TRUE(oddParity(one));
  uint8_t block[8];
  EXPECT_EQ(Random::generate(block), 1);
  std::vector<uint8_t> appended{0xAA};
  EXPECT_EQ(Random::generate(appended), 1);
  EXPECT_EQ(appended.size(), 9u);
  EXPECT_EQ(appended[0], 0xAA);
}

TEST(Random, DrawsDiffer) {
  EXPECT_NE(Random::generate(16), Random::generate(16));
}

// Secrets need every bit random: 512 bytes all of odd parity would be a parity-adjusted
// source (chance 2^-512 otherwise).
TEST(Random, FullEntropyBytesAreNotParityAdjusted) {
  const auto bytes = Random::bytes(512);
  ASSERT_EQ(bytes.size(), 512u);
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return !oddParity(b); }));
  EXPECT_TRUE(Random::bytes(0).empty());
}

TEST(Random, OverrideReplaysBytesUnchangedAndRestoresTheGenerator) {
  const std::vector<uint8_t> trace{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
  {
    Random::Override source(replay(trace));
    EXPECT_EQ(Random::generate(5), std::vector<uint8_t>(trace.begin(), trace.begin() + 5));
    // The rest of the first draw is spent; the next bytes come from the second.
    EXPECT_THROW(Random::generate(5), std::runtime_error);
  }
  {
    Random::Override source(replay(trace));
    EXPECT_EQ(Random::bytes(12), trace);
    EXPECT_THROW(Random::bytes(1), std::runtime_error);
    uint8_t byte = 0xFF;
    EXPECT_EQ(Random::generate(byte), 0);
  }
  EXPECT_EQ(Random::generate(8).size(), 8u);
}

TEST(Random, OverridesNest) {
  Random::Override outer(replay(std::vector<uint8_t>(16, 0x11)));
  {
    Random::Override inner(replay(std::vector<uint8_t>(8, 0x22)));
    EXPECT_EQ(Random::generate(8), std::vector<uint8_t>(8, 0x22));
  }
  EXPECT_EQ(Random::generate(8), std::vector<uint8_t>(8, 0x11));
}
