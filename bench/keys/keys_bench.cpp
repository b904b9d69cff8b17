// Key-store files of a full SAM key set: saving and loading 128 keys with all three key
// values in each file form. A save writes a scratch file, flushes it to disk and renames
// it, so the figures include the file system's flush.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "Korvel/SAM/KeyStore.h"
#include "tests/support/TestSupport.h"

using RFID::Key;
using RFID::KeyStore;

namespace {

constexpr int keyCount = 128;

KeyStore fullStore() {
  KeyStore store;
  for (int i = 0; i < keyCount; ++i) {
    NFC::MifareSAM::KeyEntry entry;
    entry.verA = static_cast<uint8_t>(i);
    entry.verB = static_cast<uint8_t>(i + 1);
    entry.verC = static_cast<uint8_t>(i + 2);
    entry.dfAID = 0x100000u + static_cast<uint32_t>(i);
    entry.SET = 0x2000;
    entry.keyA = std::vector<uint8_t>(16, static_cast<uint8_t>(i));
    entry.keyB = std::vector<uint8_t>(16, static_cast<uint8_t>(i ^ 0x55));
    entry.keyC = std::vector<uint8_t>(24, static_cast<uint8_t>(i ^ 0xAA));
    store.add(std::make_shared<Key>("KEY" + std::to_string(i), i, entry));
  }
  return store;
}

// One key-store key for the run, so no warning about the built-in one is logged per file.
void useBenchKey() {
  KeyStore::setSecret(std::vector<uint8_t>(24, 0x5A));
}

void save(benchmark::State& state, const std::string& name) {
  useBenchKey();
  TestSupport::TempDir dir;
  const std::string path = (dir.path() / name).string();
  KeyStore store = fullStore();
  for (auto _ : state) {
    if (!store.save(path)) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

void load(benchmark::State& state, const std::string& name) {
  useBenchKey();
  TestSupport::TempDir dir;
  const std::string path = (dir.path() / name).string();
  fullStore().save(path);
  for (auto _ : state) {
    KeyStore store;
    if (!store.load(path) || store.size() != keyCount) state.SkipWithError("load failed");
  }
}

}  // namespace

#define KEY_STORE_BENCHMARK(function, form, file)      \
  BENCHMARK_CAPTURE(function, form, std::string(file)) \
      ->Unit(benchmark::kMillisecond)                  \
      ->Repetitions(10)                                \
      ->ReportAggregatesOnly(true)

KEY_STORE_BENCHMARK(save, csv, "keys.csv");
KEY_STORE_BENCHMARK(save, json, "keys.json");
KEY_STORE_BENCHMARK(save, dat, "keys.dat");
KEY_STORE_BENCHMARK(load, csv, "keys.csv");
KEY_STORE_BENCHMARK(load, json, "keys.json");
KEY_STORE_BENCHMARK(load, dat, "keys.dat");
BENCHMARK_MAIN();
