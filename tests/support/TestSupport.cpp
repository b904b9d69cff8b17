/*
 * Gives the tests their fixtures: known vectors, hex conversion, scratch folders, loopback ports,
 * a temporary file size limit and small file helpers. What a test borrows from the system is tied
 * to an object's lifetime, so the folder, the held port and the old limit are given back even when
 * a test throws. Both port helpers start from the same bound socket: one keeps it open, the other
 * closes it and hands its number to a server. Setup that fails is reported by exception.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace TestSupport {

namespace {

// The team's shared/ folder sits beside the checkout: next to the main checkout, or two
// levels up from a worktree under wt/. The nearest ancestor that has it wins. A clone made
// elsewhere falls back to the copy kept under tests/vectors (the same published values).
std::filesystem::path sharedVectorsFile() {
  const std::filesystem::path relative = std::filesystem::path("shared") / "vectors" / "vectors.json";
  // The search starts at the parent of the source folder, so a shared folder inside the checkout
  // itself is not considered.
  for (auto dir = sourceDir().parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / relative)) return dir / relative;
    // The parent of the root path is the root itself, so without this break the loop would never
    // end.
    if (dir == dir.root_path()) break;
  }
  return sourceDir() / "tests" / "vectors" / "vectors.json";
}

}  // namespace

const nlohmann::json& vectors() {
  // The initialiser runs once, even with several threads calling. If it throws, nothing is stored
  // and the next call tries again.
  static const nlohmann::json loaded = [] {
    const char* overridden = std::getenv("TESSAN_VECTORS");
    std::filesystem::path path = overridden ? std::filesystem::path(overridden) : sharedVectorsFile();
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open test vectors at " + path.string());
    return nlohmann::json::parse(in);
  }();
  return loaded;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
  auto nibble = [&](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex text: " + hex);
  };
  std::vector<uint8_t> bytes;
  // The first digit is the high half: "3F" gives 3 << 4 | 15 = 63. The even length checked above
  // keeps i + 1 inside the text.
  for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return bytes;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, and the path is taken only
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessan-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure there instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

bool underFileSizeLimit(std::size_t bytes, const std::function<bool()>& write) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  if (getrlimit(RLIMIT_FSIZE, &previous) != 0) throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
  rlimit limited = previous;
  // Only the soft limit is lowered; with the hard limit untouched, an unprivileged process may
  // raise it back.
  limited.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
  // The destructor restores the limit on a normal return and when write throws. It refers to
  // previous, which is declared earlier and so outlives it.
  struct Restore {
    const rlimit& limit;
    ~Restore() { setrlimit(RLIMIT_FSIZE, &limit); }
  } restore{previous};
  return write();
}

namespace {

// A bound, unlistened TCP socket on a port of 127.0.0.1 the system chose; -1 on failure.
int boundLoopbackSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port stays zero, which lets the system choose one at bind; getsockname then reads the
  // choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

RefusingPort::RefusingPort() {
  // Without SO_REUSEADDR: nobody else can bind the port while it is held.
  m_socket = boundLoopbackSocket(m_port);
  if (m_socket < 0) throw std::runtime_error("cannot bind a loopback port");
}

RefusingPort::~RefusingPort() {
  ::close(m_socket);
}

uint16_t startOnFreePort(const std::function<bool(uint16_t port)>& start, int attempts) {
  std::string tried;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    uint16_t port = 0;
    const int fd = boundLoopbackSocket(port);
    if (fd < 0) throw std::runtime_error("cannot bind a loopback port");
    ::close(fd);
    // The probe socket is closed by now, since the server could not bind the port while it was
    // held.
    if (start(port)) return port;
    tried += " " + std::to_string(port);
  }
  throw std::runtime_error("the server took none of the ports" + tried);
}

std::string systemPython() { return "/usr/bin/python3"; }

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are written out
  // before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no specified order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace TestSupport
