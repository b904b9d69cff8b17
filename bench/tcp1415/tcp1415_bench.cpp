// The TCP card service as a host sees it: tessan (this build) with TCP enabled and MQTT off,
// no reader, a client on loopback sending Get Version frames one after the other.
//   BM_GetVersion   per command: the time to its ACK and to its version answer; commands
//                   per second over the run. The service reads one frame per turn after an
//                   idle period of 100 ms, so the waits, not the work, set the figures.
// Medians and 95th percentiles in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "net/TCPClient.h"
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

void BM_GetVersion(benchmark::State& state) {
  TestSupport::TempDir run;
  const uint16_t port = TestSupport::freeLoopbackPort();
  const auto config = run.path() / "tessan.conf";
  TestSupport::writeFile(config, nlohmann::json{{"mqtt", {{"enabled", false}}},
                                                {"tcp", {{"enabled", true}, {"listen_port", port}}},
                                                {"rfid", {{"device", (run.path() / "no-reader").string()}}}}
                                     .dump());
  AppTest::Program program({"-f", config.string()}, run.path());
  LinuxLib::TCPClient host;
  host.setReadTimeout(5000);
  for (int i = 0; i < 200 && !host.connected(); ++i) {
    try {
      host.connect("127.0.0.1", port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!host.connected()) {
    state.SkipWithError("the service did not listen");
    return;
  }
  std::vector<double> ack, answer;
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto sent = Clock::now();
    host.write(GetVersion);
    if (!readFrame(host)) {
      state.SkipWithError("no ACK");
      return;
    }
    ack.push_back(millisSince(sent));
    if (!readFrame(host)) {
      state.SkipWithError("no answer");
      return;
    }
    answer.push_back(millisSince(sent));
  }
  const double seconds = millisSince(start) / 1000;
  std::sort(ack.begin(), ack.end());
  std::sort(answer.begin(), answer.end());
  state.counters["ack_median_ms"] = ack[ack.size() / 2];
  state.counters["ack_p95_ms"] = ack[ack.size() * 95 / 100];
  state.counters["answer_median_ms"] = answer[answer.size() / 2];
  state.counters["answer_p95_ms"] = answer[answer.size() * 95 / 100];
  state.counters["commands_per_s"] = double(ack.size()) / seconds;
}
BENCHMARK(BM_GetVersion)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
