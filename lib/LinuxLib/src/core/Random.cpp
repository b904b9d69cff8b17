// The DES parity and weak-key helpers are only reachable through OpenSSL's deprecated DES
// API; this file is the one place that uses it.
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

// Turns 8 random bytes into a DES key: odd parity in every byte, never a weak key.
bool makeDesKey(uint8_t* block) {
  auto* key = reinterpret_cast<DES_cblock*>(block);
  for (;;) {
    DES_set_odd_parity(key);
    if (!DES_is_weak_key(key)) return true;
    if (RAND_bytes(block, static_cast<int>(Random::kDrawSize)) != 1) return false;
  }
}

// Whole draws into out, from one call to the generator; its own seeding suffices.
int draw(uint8_t* out, size_t draws) {
  const size_t n = draws * Random::kDrawSize;
  int result = 0;
  if (fromOverride(out, n, result)) return result;
  if (n > INT_MAX || RAND_bytes(out, static_cast<int>(n)) != 1) return 0;
  for (size_t i = 0; i < draws; ++i)
    if (!makeDesKey(out + i * Random::kDrawSize)) return 0;
  return 1;
}

}  // namespace

int Random::generate(uint8_t& out) {
  uint8_t block[kDrawSize];
  const int result = draw(block, 1);
  out = block[0];
  return result;
}

int Random::generate(uint8_t* out) {
  return draw(out, 1);
}

int Random::generate(std::vector<uint8_t>& out) {
  uint8_t block[kDrawSize];
  const int result = draw(block, 1);
  out.insert(out.end(), block, block + kDrawSize);
  return result;
}

std::vector<uint8_t> Random::generate(int n) {
  std::vector<uint8_t> out;
  if (n <= 0) return out;
  const size_t draws = (static_cast<size_t>(n) + kDrawSize - 1) / kDrawSize;
  out.resize(draws * kDrawSize);
  if (draw(out.data(), draws) != 1) throw std::runtime_error("random generator failed");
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
