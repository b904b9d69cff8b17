#pragma once
// Small helpers shared by the test suites: where the project and its published vectors
// live, scratch folders, and loopback ports for servers a test starts itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/buildtree/BuildTree.h"

namespace TestSupport {

// The project's source folder (where CMakeLists.txt is) and the build folder of the running
// test program.
using BuildTree::binaryDir;
using BuildTree::sourceDir;

// The published test vectors, loaded once from ../shared/vectors/vectors.json beside the
// project, or from the copy under tests/vectors in a clone made elsewhere (the path can be
// overridden with TESSAN_VECTORS).
const nlohmann::json& vectors();

// Hex text (upper or lower case, no separators) to bytes; throws on bad text. Tests use
// this instead of the product's own hex helpers so a fault there cannot hide a fault here.
std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const std::vector<uint8_t>& bytes);

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

// Files as byte strings, for tests that move files through a peer and compare them.
std::string randomBytes(size_t size, unsigned seed);  // the same bytes for the same seed
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
std::vector<std::string> entries(const std::filesystem::path& dir);  // file names, sorted

// Runs `write` while this process may write no file past `bytes`, with SIGXFSZ ignored so
// that a write running out of room fails (EFBIG) instead of ending the process; the old limit
// comes back afterwards. For saves that must fail half-way and keep the old file.
bool underFileSizeLimit(std::size_t bytes, const std::function<bool()>& write);

// A TCP port of 127.0.0.1 held bound and never listened on: a connection to it is refused,
// and no server can take it while the object lives.
class RefusingPort {
public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return m_port; }

private:
  int m_socket = -1;
  uint16_t m_port = 0;
};

// Starts a server that binds a loopback port itself but cannot choose one (mosquitto, the TCP
// service): `start` starts it on a port that was free a moment ago and says whether the server
// itself now listens there, by its own word (a connection proves nothing: another test's
// server may have taken the port meanwhile and would answer). A port it could not take is given
// up for another. Returns the port; std::runtime_error after `attempts` ports.
uint16_t startOnFreePort(const std::function<bool(uint16_t port)>& start, int attempts = 5);

// Polls `condition` until it holds or `timeout` passes; whether it held. For waiting on another
// thread's progress without a fixed sleep deciding the verdict.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The Debian python interpreter, which has the Debian python packages (pyftpdlib).
std::string systemPython();

}  // namespace TestSupport
