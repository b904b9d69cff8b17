// ctest-labels: crypto
// RAND_set_rand_method lets a test watch how the generator is used.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/Random.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bitset>
#include <deque>

using LinuxLib::Random;

namespace {
namespace random_test {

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

// Stands in for OpenSSL's generator while alive: hands out a script of bytes and counts
// what is mixed in through RAND_seed and RAND_add.
class ScriptedGenerator {
 public:
  explicit ScriptedGenerator(std::vector<uint8_t> script) : m_previous(RAND_get_rand_method()) {
    s_script.assign(script.begin(), script.end());
    s_mixedIn = 0;
    RAND_set_rand_method(&s_method);
  }
  ~ScriptedGenerator() { RAND_set_rand_method(m_previous); }
  ScriptedGenerator(const ScriptedGenerator&) = delete;
  ScriptedGenerator& operator=(const ScriptedGenerator&) = delete;

  int mixedIn() const { return s_mixedIn; }
  size_t left() const { return s_script.size(); }

 private:
  static int bytes(unsigned char* out, int n) {
    if (s_script.size() < static_cast<size_t>(n)) return 0;
    for (int i = 0; i < n; ++i, s_script.pop_front()) out[i] = s_script.front();
    return 1;
  }
  static int seed(const void*, int) { return ++s_mixedIn, 1; }
  static int add(const void*, int, double) { return ++s_mixedIn, 1; }
  static int status() { return 1; }

  static inline std::deque<uint8_t> s_script;
  static inline int s_mixedIn = 0;
  static inline const RAND_METHOD s_method = {seed, bytes, nullptr, add, bytes, status};
  const RAND_METHOD* m_previous;
};

std::vector<uint8_t> withOddParity(std::vector<uint8_t> block) {
  DES_set_odd_parity(reinterpret_cast<DES_cblock*>(block.data()));
  return block;
}

// Challenges come from the generator as it is seeded by OpenSSL, nothing mixed in per draw;
// each draw is adjusted to odd parity, and a draw that makes a weak DES key is drawn again.
TEST(Random, DrawsComeFromTheGeneratorAsDesKeys) {
  const std::vector<uint8_t> weak(8, 0x00);  // 01 01 01 01 01 01 01 01 after the adjustment
  const std::vector<uint8_t> first{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  const std::vector<uint8_t> second{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  std::vector<uint8_t> script = weak;
  script.insert(script.end(), first.begin(), first.end());
  script.insert(script.end(), second.begin(), second.end());
  std::vector<uint8_t> drawn;
  int mixedIn = -1;
  size_t left = 0;
  {
    ScriptedGenerator generator(script);
    drawn = Random::generate(16);
    mixedIn = generator.mixedIn();
    left = generator.left();
  }
  EXPECT_EQ(mixedIn, 0);
  EXPECT_EQ(left, 0u);
  ASSERT_EQ(drawn.size(), 16u);
  std::vector<std::vector<uint8_t>> blocks{{drawn.begin(), drawn.begin() + 8},
                                           {drawn.begin() + 8, drawn.end()}};
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::vector<uint8_t>> expected{withOddParity(first), withOddParity(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blocks, expected);
}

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

}  // namespace random_test
}  // namespace
