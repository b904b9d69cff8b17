// 4 MiB of random data to rz over a pair of pseudo terminals (joined by socat): our sender
// against lrzsz's sz on the same link, in pairs (each pair in alternating order) so both see
// the same machine load. The reference line after the table gives the ratio of their times.
// Each run is timed until the sender is done: rz may wait
// seconds more for the "OO" that sz's terminal flush can swallow, which is not throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "bench/Pairs.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/SerialPort.h"
#include "net/ZModem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr size_t FileSize = 4 * 1024 * 1024;

// Everything one run needs: the file, the link, the port on our end.
class Setup {
 public:
  Setup() {
    std::filesystem::create_directories(m_inbox);
    std::mt19937 generator(42);
    std::string data(FileSize, '\0');
    for (auto& byte : data) byte = static_cast<char>(generator());
    std::ofstream(m_file, std::ios::binary) << data;
    m_socat = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
        "socat", "pty,raw,echo=0,link=" + ours().string(), "pty,raw,echo=0,link=" + peer().string()});
    for (int i = 0; i < 500 && !(std::filesystem::exists(ours()) && std::filesystem::exists(peer())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_peer = ::open(peer().c_str(), O_RDWR | O_NOCTTY);
    if (m_peer < 0 || !m_port.open(ours().string(), 115200, 100, 8, 1, 0))
      throw std::runtime_error("no link");
  }
  ~Setup() {
    m_port.close();
    ::close(m_peer);
  }
  std::filesystem::path ours() const { return m_temp.path() / "ours"; }
  std::filesystem::path peer() const { return m_temp.path() / "peer"; }
  std::unique_ptr<TestSupport::ChildProcess> startReceiver() {
    std::filesystem::remove(m_inbox / m_file.filename());
    return std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{"rz", "-y"}, m_peer, m_inbox,
                                                       m_temp.path() / "rz.log");
  }
  bool received() const { return std::filesystem::file_size(m_inbox / m_file.filename()) == FileSize; }

  TestSupport::TempDir m_temp;
  std::filesystem::path m_inbox = m_temp.path() / "inbox";
  std::filesystem::path m_file = m_temp.path() / "firmware.bin";
  std::unique_ptr<TestSupport::ChildProcess> m_socat;
  LinuxLib::SerialPort m_port;
  int m_peer = -1;
};

Setup& setup() {
  static Setup shared;
  return shared;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double sendWithZModem(Setup& s) {
  auto rz = s.startReceiver();
  auto start = std::chrono::steady_clock::now();
  LinuxLib::ZModem zmodem(s.m_port);
  bool sent = zmodem.transmit({s.m_file.string()}, 10);
  double took = seconds(start);
  int exit = rz->wait();
  if (!sent || exit != 0 || !s.received()) throw std::runtime_error("ZModem transfer failed");
  return took;
}

double sendWithSz(Setup& s) {
  auto rz = s.startReceiver();
  int ours = ::open(s.ours().c_str(), O_RDWR | O_NOCTTY);
  auto start = std::chrono::steady_clock::now();
  TestSupport::ChildProcess sz({"sz", s.m_file.string()}, ours, {}, s.m_temp.path() / "sz.log");
  int sent = sz.wait();
  double took = seconds(start);
  int exit = rz->wait();
  ::close(ours);
  if (sent != 0 || exit != 0 || !s.received()) throw std::runtime_error("sz transfer failed");
  return took;
}

// Each iteration is one pair, in alternating order, so both senders see the same load.
void BM_ZModemAgainstSz(benchmark::State& state) {
  auto& s = setup();
  BenchPairs::AlternatingPairs pairs;
  const auto ours = [&] { return sendWithZModem(s); };
  const auto theirs = [&] { return sendWithSz(s); };
  for (auto _ : state) {
    try {
      pairs.run(state, ours, theirs);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  pairs.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileSize));
}

BENCHMARK(BM_ZModemAgainstSz)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchRuns::count(10));

const BenchReference::Rules references{
    {.runs = "BM_ZModemAgainstSz",
     .counter = "reference_s",
     .what = "lrzsz's sz sending the same file to the same rz over the same link, in alternating pairs"},
};

}  // namespace

// As the service runs without -v: the per-block progress lines are not logged.
TESSAN_BENCHMARK_MAIN();
