#pragma once
// Random bytes from OpenSSL.
//
// Challenges are drawn 8 bytes at a time as DES keys (odd parity per byte, never a weak
// key), from RAND_bytes with OpenSSL's own seeding. Secrets such as key shares use fill()/bytes(), where
// every bit is random. Tests can replace the source of both through Random::Override, so published
// authentication traces replay byte for byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace LinuxLib {

class Random {
 public:
  static constexpr size_t kDrawSize = 8;

  // One draw; the first byte of it. Returns the generator's result (1 on success).
  static int generate(uint8_t& out);
  // One whole draw into out[0..7].
  static int generate(uint8_t* out);
  // One draw appended to out.
  static int generate(std::vector<uint8_t>& out);
  // n bytes from whole draws; n <= 0 gives none. Throws std::runtime_error when the
  // generator fails, so a caller never uses a predictable challenge.
  static std::vector<uint8_t> generate(int n);

  // n bytes with all bits random. fill returns false when the generator fails; bytes throws.
  static bool fill(uint8_t* out, size_t n);
  static std::vector<uint8_t> bytes(size_t n);

  // Writes n bytes to out; returns false on failure.
  using Source = std::function<bool(uint8_t* out, size_t n)>;

  // Replaces the generator process-wide while alive (for tests); the previous source
  // comes back when it goes. Draws then take their bytes from the source unchanged, all
  // the draws of one call in one request (8 bytes a draw).
  class Override {
   public:
    explicit Override(Source source);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    Source m_previous;
  };
};

}  // namespace LinuxLib
