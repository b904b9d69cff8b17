// One probe of a reader with two SAM slots: a locked AV2 that the key cache opens and a QJ SAM,
// each found, described and unlocked, with the models answering in process (their own work
// included; a real SAM's transfer time is not). Reports the SAM exchanges of one probe, and the
// models' own share of its time, its reference (bench/TimedModel.h).
// Run: build/release/bench/bench_sam
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "Korvel/SAM/SAMManager.h"
#include "NFC/Reader/Reader.h"
#include "bench/ServiceLogLevel.h"
#include "bench/TimedModel.h"
#include "sim/driver/Driver.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"

namespace {

using Bytes = std::vector<uint8_t>;

Sim::SamKeyEntry hostEntry(uint8_t fill, uint16_t setBits = 0) {
  return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(48, fill),
                                    {0, 1, 2}, setBits);
}

// A working directory of its own for the status file and the key cache.
struct WorkingDirectory {
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::path path;
  WorkingDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sam-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(path);
  }
};

void probeLockedAv2AndQjSam(benchmark::State& state) {
  WorkingDirectory directory;
  auto driver = std::make_shared<Sim::Driver>(2);
  driver->open("sim", 0, nullptr);
  auto av2 = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV2);
  av2->personalise({{0, hostEntry(0x11)}, {2, hostEntry(0x5A, Sim::SamKeyEntry::SetLockUnlockKey)}}, "BENCH",
                   true);
  auto qj = std::make_shared<Sim::QjSam>();
  {
    RFID::KeyStore cache;
    auto key = std::make_shared<RFID::Key>(2, 0, Bytes(16, 0x5A));
    cache.add("0", key);
    cache.save("ks.dat");
  }
  RFID::Config config;
  config.setSamServer({});
  auto reader = std::make_shared<NFC::Reader>(driver);
  const auto timedAv2 = std::make_shared<BenchModels::TimedModel>(av2);
  const auto timedQj = std::make_shared<BenchModels::TimedModel>(qj);
  double exchanges = 0, modelSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    driver->removeSam(0);
    driver->removeSam(1);
    driver->insertSam(0, timedAv2, av2->atr());
    driver->insertSam(1, timedQj, qj->atr());
    av2->journal().clear();
    qj->journal().clear();
    RFID::SAMManager manager(reader, config);
    timedAv2->reset();
    timedQj->reset();
    state.ResumeTiming();
    manager.probe();
    state.PauseTiming();
    modelSeconds += timedAv2->seconds() + timedQj->seconds();
    if (!manager.sam(0) || !manager.sam(0)->info().unlocked || !manager.sam(1) || !manager.sam(1)->info().unlocked)
      state.SkipWithError("a SAM stayed locked");
    exchanges = double(av2->journal().entries().size() + qj->journal().entries().size());
    state.ResumeTiming();
  }
  state.counters["exchanges"] = exchanges;
  state.counters["sam_model_s"] = modelSeconds / static_cast<double>(state.iterations());
}

const BenchReference::Rules references{
    {.runs = "probeLockedAv2AndQjSam",
     .counter = "sam_model_s",
     .what = "the SAM models' own share, which real SAMs take instead"},
};

}  // namespace

BENCHMARK(probeLockedAv2AndQjSam)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
TESSAN_BENCHMARK_MAIN();
