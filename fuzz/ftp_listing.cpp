// Lines of an FTP directory listing from the key host: a name comes out only for a plain file,
// and it is always usable as a local file name (not empty, ".", "..", no '/', no control
// character).
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "net/FtpClientListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto name = LinuxLib::FtpListing::fileName(line);
  if (!name) return 0;
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) std::abort();
  for (const unsigned char c : *name)
    if (c < 0x20 || c == 0x7F) std::abort();
  return 0;
}
