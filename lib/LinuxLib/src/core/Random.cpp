// The DES key generator is only reachable through OpenSSL's deprecated DES API; this file
// is the one place that uses it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/Random.h"

#include <openssl/des.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace LinuxLib {

namespace {

// Mixed into the generator before every draw; OpenSSL's own seeding stays in force.
constexpr uint8_t kSeed[] = {0x5A, 0x3C, 0x96, 0x0F, 0xA5, 0xC3, 0x69, 0xF0};

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

Random::Source& overridingSource() {
  static Random::Source source;
  return source;
}

// Runs the overriding source when one is set; false when none is.
bool fromOverride(uint8_t* out, size_t n, int& result) {
  std::lock_guard lock(sourceMutex());
  auto& source = overridingSource();
  if (!source) return false;
  result = source(out, n) ? 1 : 0;
  return true;
}

int draw(uint8_t* out) {
  int result = 0;
  if (fromOverride(out, Random::kDrawSize, result)) return result;
  RAND_seed(kSeed, sizeof kSeed);
  DES_cblock key{};
  result = DES_random_key(&key);
  std::copy(key, key + Random::kDrawSize, out);
  return result;
}

}  // namespace

int Random::generate(uint8_t& out) {
  uint8_t block[kDrawSize];
  const int result = draw(block);
  out = block[0];
  return result;
}

int Random::generate(uint8_t* out) {
  return draw(out);
}

int Random::generate(std::vector<uint8_t>& out) {
  uint8_t block[kDrawSize];
  const int result = draw(block);
  out.insert(out.end(), block, block + kDrawSize);
  return result;
}

std::vector<uint8_t> Random::generate(int n) {
  std::vector<uint8_t> out;
  if (n <= 0) return out;
  out.reserve((static_cast<size_t>(n) + kDrawSize - 1) / kDrawSize * kDrawSize);
  while (out.size() < static_cast<size_t>(n)) {
    if (generate(out) != 1) throw std::runtime_error("random generator failed");
  }
  out.resize(n);
  return out;
}

bool Random::fill(uint8_t* out, size_t n) {
  int result = 0;
  if (fromOverride(out, n, result)) return result == 1;
  return n <= INT_MAX && RAND_bytes(out, static_cast<int>(n)) == 1;
}

std::vector<uint8_t> Random::bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && !fill(out.data(), n)) throw std::runtime_error("random generator failed");
  return out;
}

Random::Override::Override(Source source) {
  std::lock_guard lock(sourceMutex());
  m_previous = std::exchange(overridingSource(), std::move(source));
}

Random::Override::~Override() {
  std::lock_guard lock(sourceMutex());
  overridingSource() = std::move(m_previous);
}

}  // namespace LinuxLib
