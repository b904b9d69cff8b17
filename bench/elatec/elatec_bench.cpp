// The Elatec TWN reader over a pseudo terminal: one simple-protocol exchange end to end, in
// each framing, and a DESFire authentication through the MIFARE SAM plus a 1 KiB read through
// the reader facade, each with the bytes it puts on the line. At 115200 baud (10 bits a byte) a real
// line alone needs about 87 us a byte; the counter line_us_115200 gives that figure beside
// the measured time. Run: build/release/bench/bench_elatec.
#include <benchmark/benchmark.h>

#include "bench/ServiceLogLevel.h"

#include "NFC/Reader/Reader.h"
#include "NFC/Drivers/ElatecTWN/PRS.h"
#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/MifareSAM.h"
#include "core/Log.h"
#include "sim/models/readers/ElatecDevice.h"
#include "tests/support/PreparedModels.h"

namespace {

constexpr double kLineMicrosPerByte = 1e6 * 10 / 115200;

void reportLine(benchmark::State& state, size_t bytes) {
  const double perExchange = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["line_bytes"] = perExchange;
  state.counters["line_us_115200"] = perExchange * kLineMicrosPerByte;
}

void simpleProtocolRoundTrip(benchmark::State& state) {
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

void desfireAuthenticateAndRead1KiB(benchmark::State& state) {
  namespace Prepared = TestSupport::Prepared;
  Sim::Bytes content(1024);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  auto reader = std::make_shared<Sim::ElatecTwn>();
  reader->addCard(std::make_shared<Sim::DesfireCard>(Prepared::desfire(content)));
  auto samModel = std::make_shared<Sim::MifareSam>(Prepared::mifareSam());
  reader->insertSam(0, samModel, samModel->atr());
  Sim::ElatecDevice device(Sim::ElatecFraming::BinaryCrc, reader);

  NFC::Reader facade;
  auto sam = facade.open(device.devicePath(), 115200)
                 ? std::dynamic_pointer_cast<NFC::MifareSAM>(facade.turnOnSam(0))
                 : nullptr;
  auto desfire = std::dynamic_pointer_cast<NFC::DESFire>(facade.searchTag(0));
  if (!sam || !desfire || sam->authenticateHost(Prepared::hostKey(), Prepared::kHostKeyNo, 0) != 0) {
    state.SkipWithError("reader, SAM or card not found");
    return;
  }
  desfire->assignMifareSAM(sam);
  const size_t before = device.lineBytes();
  for (auto _ : state) {
    Sim::Bytes data;
    if (desfire->selectApplication(Prepared::kAid) != NFC::DESFire::Success ||
        desfire->authenticate(Prepared::kCardKeyNo, Prepared::kSamCardKeyNo, 0x00, false, 0) !=
            NFC::DESFire::Success ||
        desfire->readData(Prepared::kFileNo, 0, content.size(), data, false) != NFC::DESFire::Success ||
        data != content)
      state.SkipWithError("authentication or read failed");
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
BENCHMARK(desfireAuthenticateAndRead1KiB)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

TESSAN_BENCHMARK_MAIN();
