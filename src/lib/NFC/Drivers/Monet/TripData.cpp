#include "NFC/Drivers/Monet/TripData.h"

#include <zlib.h>

#include <stdexcept>

#include "core/Base64.h"

namespace MonetReader {

namespace {

constexpr size_t kLargestInput = 2000000000;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

}  // namespace

std::vector<uint8_t> gzipCompress(const std::string& text) {
  if (text.size() > kLargestInput)
    throw std::runtime_error("size may use more memory than intended when decompressing");
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  const size_t step = text.size() / 2 + 1024;
  std::vector<uint8_t> output;
  int status = Z_OK;
  do {
    output.resize(stream.total_out + step);
    stream.next_out = output.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(step);
    status = deflate(&stream, Z_FINISH);
  } while (status == Z_OK || status == Z_BUF_ERROR);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return output;
}

std::string encodeTripData(const std::string& text) {
  return LinuxLib::Base64::encodeV(gzipCompress(text));
}

}  // namespace MonetReader
