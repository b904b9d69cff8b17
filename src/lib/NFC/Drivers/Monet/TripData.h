#pragma once
// Trip data travel to the terminal gzip-compressed and Base64-encoded.

#include <cstdint>
#include <string>
#include <vector>

namespace MonetReader {

// One gzip member (deflate, default level, 32 KB window). Throws std::runtime_error when zlib
// cannot start or the text is too large to be safe to inflate.
std::vector<uint8_t> gzipCompress(const std::string& text);

// The text as sent in sub-field 'F'.
std::string encodeTripData(const std::string& text);

}  // namespace MonetReader
