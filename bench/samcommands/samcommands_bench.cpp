// What a SAM command costs on the serving device's side from the SAM manager's entry: the
// dispatch, the handler's argument checks, the SAM operation and the reply data, with the
// MIFARE SAM model answering in process (its own work is included; a real SAM's transfer time
// is not), against the model's own share of it (bench/TimedModel.h). 1,000 commands per run.
// Run: build/release/bench/bench_samcommands
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

#include "Korvel/SAM/SAMManager.h"
#include "Korvel/SAM/SamCommandProtocol.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Reader/Reader.h"
#include "bench/Runs.h"
#include "bench/ServiceLogLevel.h"
#include "bench/TimedModel.h"
#include "sim/driver/Driver.h"
#include "sim/models/sams/MifareSam.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOfflineEntry = 2;

Sim::SamKeyEntry aesEntry(Sim::SamKeyClass keyClass, uint8_t fill) {
  return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, keyClass, Bytes(48, fill));
}

// A SAM manager in a directory of its own, with a personalised AV3 in slot 0.
struct ServingDevice {
  TestSupport::TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::shared_ptr<Sim::Driver> driver = std::make_shared<Sim::Driver>(1);
  std::shared_ptr<BenchModels::TimedModel> model;
  RFID::Config config;
  std::unique_ptr<RFID::SAMManager> manager;

  ServingDevice() {
    std::filesystem::current_path(dir.path());
    auto chip = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    chip->personalise({{0, aesEntry(Sim::SamKeyClass::Host, 0x11)},
                       {kOfflineEntry, aesEntry(Sim::SamKeyClass::OfflineCrypto, 0x22)}},
                      "BENCH");
    driver->open("sim", 0, nullptr);
    model = std::make_shared<BenchModels::TimedModel>(chip);
    driver->insertSam(0, model, chip->atr());
    config.setSamServer({});
    config.setSamKeyStorePath((dir.path() / "keystore").string());
    manager = std::make_unique<RFID::SAMManager>(std::make_shared<NFC::Reader>(driver), config,
                                                 RFID::SAMManager::Options{},
                                                 std::make_shared<RFID::SAMStatusFile>());
    manager->probe();
    // Offline keys are used inside a host session, as on a serving device between commands.
    auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(manager->sam(0)->nfcSam());
    if (!sam || sam->authenticateHost(Bytes(16, 0x11), 0, 0) != 0) throw std::runtime_error("no host session");
  }
  ~ServingDevice() {
    manager.reset();
    std::filesystem::current_path(previous);
  }
};

void runCommand(benchmark::State& state, const std::string& command, const json& args) {
  ServingDevice device;
  json result;
  device.model->reset();
  for (auto _ : state) {
    if (const RFID::Error error = device.manager->executeSamCommand(0, 0, command, args, result))
      state.SkipWithError((command + " failed: " + std::to_string(error.code()) + " " + error.what()).c_str());
    benchmark::DoNotOptimize(result);
  }
  state.counters["sam_model_s"] = device.model->seconds() / static_cast<double>(state.iterations());
}

void getKeyEntry(benchmark::State& state) {
  runCommand(state, "getKeyEntry", {{"keyNo", kOfflineEntry}});
}

void generateMac(benchmark::State& state) {
  const Bytes data(32, 0x5C);
  runCommand(state, "generateMac",
             {{"data", RFID::SamCommand::toHex(data)}, {"key", {{"position", kOfflineEntry}, {"version", 0}}}});
}

constexpr int kCommands = 1000;
constexpr int kRepetitions = 9;

const BenchReference::Rules references{
    {.runs = "getKeyEntry|generateMac",
     .counter = "sam_model_s",
     .what = "the SAM model's own share, which a real SAM takes instead"},
};

}  // namespace

BENCHMARK(getKeyEntry)
    ->Iterations(BenchRuns::count(kCommands))
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(generateMac)
    ->Iterations(BenchRuns::count(kCommands))
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
TESSAN_BENCHMARK_MAIN();
