// The ZMODEM receiver fed a sender's bytes from the fuzzer over a socket that closes after
// them: headers, subpackets, file information and escapes must never take it outside its
// buffers, and files land only in its store folder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/support/FuzzInput.h"
#include "net/TCPClient.h"
#include "net/ZModem.h"

namespace {
namespace zmodem_receive_fuzz {

// A socket buffer holds this much without a reader.
constexpr size_t kMaxInput = 64 * 1024;

const std::filesystem::path& store() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("tessan-fuzz-zmodem-" + std::to_string(getpid()));
    std::filesystem::create_directories(p / "store");
    return p;
  }();
  // Registered once the path is made, so it runs before the path is destroyed.
  static const bool removedAtExit = (std::atexit([] { std::filesystem::remove_all(path); }), true);
  (void)removedAtExit;
  return path;
}

}  // namespace zmodem_receive_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zmodem_receive_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  int ends[2];
  if (size > kMaxInput || ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  if (::write(ends[0], data, size) != static_cast<ssize_t>(size)) {
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
  }
  ::shutdown(ends[0], SHUT_WR);
  {
    LinuxLib::TCPClient link(ends[1]);
    LinuxLib::ZModem zmodem(link);
    zmodem.setStoreDir((store() / "store").string());
    std::vector<std::string> files;
    zmodem.receive(files, 1);
    link.close();
  }
  ::close(ends[0]);
  for (const auto& entry : std::filesystem::directory_iterator(store() / "store")) std::filesystem::remove_all(entry);
  // Nothing may land beside the store folder.
  for (const auto& entry : std::filesystem::directory_iterator(store()))
    if (entry.path().filename() != "store") __builtin_trap();
  return 0;
}
