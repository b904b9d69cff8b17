// The Elatec TWN reader over a pseudo terminal: one simple-protocol exchange end to end, in
// each framing, with the bytes it puts on the line. At 115200 baud (10 bits a byte) a real
// line alone needs about 87 us a byte; the counter line_us_115200 gives that figure beside
// the measured time. Run: build/release/bench/bench_elatec.
#include <benchmark/benchmark.h>

#include "NFC/Drivers/ElatecTWN/PRS.h"
#include "core/Log.h"
#include "sim/models/readers/ElatecDevice.h"

namespace {

constexpr double kLineMicrosPerByte = 1e6 * 10 / 115200;

void reportLine(benchmark::State& state, size_t bytes) {
  const double perExchange = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["line_bytes"] = perExchange;
  state.counters["line_us_115200"] = perExchange * kLineMicrosPerByte;
}

void simpleProtocolRoundTrip(benchmark::State& state) {
  LinuxLib::Log::setLevel(LinuxLib::Log::Warning);
  const auto framing = static_cast<Sim::ElatecFraming::Kind>(state.range(0));
  Sim::ElatecDevice device(framing, std::make_shared<Sim::ElatecTwn>());
  ElatecTWN::PRS prs(device.devicePath(), static_cast<uint8_t>(framing));
  ElatecTWN::Bytes answer;
  const size_t before = device.lineBytes();
  for (auto _ : state) {
    if (prs.xfer(0x0005, nullptr, &answer) != 0) state.SkipWithError("exchange failed");
  }
  reportLine(state, device.lineBytes() - before);
}

constexpr int kRepetitions = 5;

}  // namespace

BENCHMARK(simpleProtocolRoundTrip)
    ->ArgName("framing")
    ->Arg(Sim::ElatecFraming::Binary)
    ->Arg(Sim::ElatecFraming::BinaryCrc)
    ->Arg(Sim::ElatecFraming::Ascii)
    ->Arg(Sim::ElatecFraming::AsciiCrc)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
