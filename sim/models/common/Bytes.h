#pragma once
// Byte strings as the models see them, with the hex and little-endian helpers every model needs.

#include <cstdint>
#include <string>
#include <vector>

namespace Sim {

using Bytes = std::vector<uint8_t>;

// Upper-case hex without separators.
std::string toHex(const Bytes& bytes);

// Hex text (either case, no separators) to bytes; throws std::invalid_argument on bad text.
Bytes fromHex(const std::string& hex);

// Unsigned little-endian number of `width` bytes starting at `offset`; the caller checks the length.
uint32_t readLE(const Bytes& bytes, size_t offset, size_t width);
void appendLE(Bytes& bytes, uint32_t value, size_t width);

Bytes concat(const Bytes& a, const Bytes& b);
Bytes slice(const Bytes& bytes, size_t offset, size_t length);
// `a` with each byte XORed with the byte of `b` at its place (bytes past the end of `b` stay).
Bytes xorBytes(const Bytes& a, const Bytes& b);
// Moves the first (left) or last (right) `count` bytes to the other end.
Bytes rotateLeft(const Bytes& bytes, size_t count = 1);
Bytes rotateRight(const Bytes& bytes, size_t count = 1);

}  // namespace Sim
