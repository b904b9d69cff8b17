// The TCP card service as a host sees it, beside a bare peer, in one run:
//   BM_GetVersion          tessan (this build) with TCP enabled and MQTT off, no reader, log
//                          lines echoed to standard error (-e), a client on loopback sending
//                          Get Version frames one after the other
//   BM_GetVersionBarePeer  the floor: a server in this process that answers each frame with
//                          the same ACK and version frames, nothing else done
// Per command: the time to its ACK and to its version answer; commands per second over the
// run. Medians and 95th percentiles in milliseconds; the service's against the bare peer's.
// Note: where no syslog daemon listens on /dev/log, a log line without -e goes to
// /dev/console (LOG_CONS), which costs about a millisecond a line.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "net/TCPClient.h"
#include "net/TCPServer.h"
#include "tests/support/TessanProgram.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const Bytes GetVersion{0x03, 0xEA, 0x00, 0xFF, 0x13};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A frame's length byte, then the rest and the checksum.
bool readFrame(LinuxLib::TCPClient& host) {
  const int length = host.read();
  if (length < 0) return false;
  Bytes rest;
  return host.read(rest, unsigned(length) + 1) == length + 1;
}

bool connect(LinuxLib::TCPClient& host, uint16_t port) {
  host.setReadTimeout(5000);
  for (int i = 0; i < 200 && !host.connected(); ++i) {
    try {
      host.connect("127.0.0.1", port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!host.connected()) return false;
  const int on = 1;
  ::setsockopt(host.getNative(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// Sends Get Version once per iteration and reports the waits for its two frames.
void measure(benchmark::State& state, uint16_t port) {
  LinuxLib::TCPClient host;
  if (!connect(host, port)) {
    state.SkipWithError("nothing listened");
    return;
  }
  std::vector<double> ack, answer;
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto sent = Clock::now();
    host.write(GetVersion);
    if (!readFrame(host)) {
      state.SkipWithError("no ACK");
      break;
    }
    ack.push_back(millisSince(sent));
    if (!readFrame(host)) {
      state.SkipWithError("no answer");
      break;
    }
    answer.push_back(millisSince(sent));
  }
  host.close();
  if (answer.empty()) return;
  const double seconds = millisSince(start) / 1000;
  std::sort(ack.begin(), ack.end());
  std::sort(answer.begin(), answer.end());
  state.counters["ack_median_ms"] = ack[ack.size() / 2];
  state.counters["ack_p95_ms"] = ack[ack.size() * 95 / 100];
  state.counters["answer_median_ms"] = answer[answer.size() / 2];
  state.counters["answer_p95_ms"] = answer[answer.size() * 95 / 100];
  state.counters["commands_per_s"] = double(answer.size()) / seconds;
}

void BM_GetVersion(benchmark::State& state) {
  TestSupport::TempDir run;
  const auto config = run.path() / "tessan.conf";
  std::unique_ptr<AppTest::Program> program;
  // Measured once the service says it listens: a connection alone could reach another
  // program that took the port first.
  const uint16_t port = TestSupport::startOnFreePort([&](uint16_t candidate) {
    program.reset();
    TestSupport::writeFile(config, nlohmann::json{{"mqtt", {{"enabled", false}}},
                                                  {"tcp", {{"enabled", true}, {"listen_port", candidate}}},
                                                  {"rfid", {{"device", (run.path() / "no-reader").string()}}}}
                                       .dump());
    program = std::make_unique<AppTest::Program>(std::vector<std::string>{"-e", "-f", config.string()}, run.path());
    return program->listensOn(candidate);
  });
  measure(state, port);
}
BENCHMARK(BM_GetVersion)->Iterations(BenchRuns::count(1000))->Unit(benchmark::kMillisecond)->UseRealTime();

// One host at a time: each 5-byte frame is answered with the ACK and a version frame as the
// service sends them.
class BarePeer {
 public:
  BarePeer() {
    m_server.listen(0, "127.0.0.1");
    m_server.setTimeout(-1);
    m_thread = std::thread([this] { serve(); });
  }
  ~BarePeer() {
    m_stop = true;
    LinuxLib::TCPClient wake;  // ends the accept that waits
    try {
      wake.connect("127.0.0.1", port());
    } catch (const std::exception&) {
    }
    m_thread.join();
    wake.close();
    m_server.close();
  }
  uint16_t port() const { return m_server.port(); }

 private:
  void serve() {
    const Bytes ack{0x03, 0xD0, 0x04, 0xFF, 0x29};
    Bytes version{0x2C, 0xC8, 0x04, '1', '.', '6', '.', '1', '-', '2', '-', 'v', '0'};
    version.resize(0x2C, 0);
    unsigned sum = 0;
    for (uint8_t b : version) sum += b;
    version.push_back(0xFF);
    version.push_back(uint8_t(0x100 - (sum & 0xFF)));
    while (!m_stop) {
      LinuxLib::TCPClient host = m_server.accept();
      const int on = 1;
      ::setsockopt(host.getNative(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      uint8_t frame[5];
      while (!m_stop && host.read(frame, sizeof frame) == int(sizeof frame)) {
        host.write(ack);
        host.write(version);
      }
      host.close();
    }
  }

  LinuxLib::TCPServer m_server;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void BM_GetVersionBarePeer(benchmark::State& state) {
  BarePeer peer;
  measure(state, peer.port());
}
BENCHMARK(BM_GetVersionBarePeer)
    ->Iterations(BenchRuns::count(1000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const BenchReference::Rules references{
    {.runs = "BM_GetVersion",
     .figure = "answer_median_ms",
     .benchmark = "BM_GetVersionBarePeer",
     .what = "the floor: a bare peer answering the same frames"},
    {.runs = "BM_GetVersionBarePeer", .figure = "answer_median_ms", .isFloor = true, .what = "BM_GetVersion"},
};

}  // namespace

TESSAN_BENCHMARK_MAIN();
