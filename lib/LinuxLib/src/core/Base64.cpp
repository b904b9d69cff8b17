#include "core/Base64.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace LinuxLib {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
// Largest input whose encoded length still fits the 32-bit sizes peers may use.
constexpr size_t kMaxEncodable = 3221225469u;

constexpr std::array<uint8_t, 128> makeDecodeTable() {
  std::array<uint8_t, 128> table{};
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

template <typename Bytes>
std::string encodeBytes(const Bytes& input, const char* tooLarge) {
  if (input.size() > kMaxEncodable) throw std::length_error(tooLarge);
  std::string out((input.size() + 2) / 3 * 4, '=');
  size_t pos = 0;
  unsigned accumulator = 0;
  int bits = 0;
  for (unsigned char byte : input) {
    accumulator = (accumulator << 8 | byte) & 0xFFFF;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[pos++] = kAlphabet[(accumulator >> bits) & 0x3F];
    }
  }
  if (bits > 0) out[pos++] = kAlphabet[(accumulator << (6 - bits)) & 0x3F];
  return out;
}

template <typename Bytes>
Bytes decodeText(const std::string& text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x80 && (std::isspace(code) || c == '=')) continue;
    const uint8_t value = code < 0x80 ? kDecodeTable[code] : kInvalid;
    if (value == kInvalid)
      throw std::invalid_argument("Data contains characters not legal in a base64 encoded string.");
    accumulator = (accumulator << 6 | value) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Bytes::value_type>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string Base64::encode(const std::string& text) {
  return encodeBytes(text, "String too large to be converted to base64.");
}

std::string Base64::encodeV(const std::vector<uint8_t>& bytes) {
  return encodeBytes(bytes, "Data too large to be converted to base64.");
}

std::string Base64::decode(const std::string& text) {
  return decodeText<std::string>(text);
}

std::vector<uint8_t> Base64::decodeV(const std::string& text) {
  return decodeText<std::vector<uint8_t>>(text);
}

}  // namespace LinuxLib
