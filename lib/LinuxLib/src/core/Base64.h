#pragma once
// Standard Base64 (RFC 4648, section 4 alphabet, '=' padding) for text and byte vectors.

#include <cstdint>
#include <string>
#include <vector>

namespace LinuxLib {

class Base64 {
 public:
  // Throw std::length_error for input too large to encode.
  static std::string encode(const std::string& text);
  static std::string encodeV(const std::vector<uint8_t>& bytes);

  // White space and '=' are skipped wherever they stand; any other character outside the
  // alphabet throws std::invalid_argument. Bits left over at the end are dropped.
  static std::string decode(const std::string& text);
  static std::vector<uint8_t> decodeV(const std::string& text);
};

}  // namespace LinuxLib
