// Key-store files of a full SAM key set: saving and loading 128 keys with all three key
// values in each file form. A save writes a scratch file, flushes it to disk and renames
// it, so the figures include the file system's flush. The floors beside them take the same
// file's bytes: a save against writing them, flushing and renaming by hand (the folder
// flushed too, as a save does), a load against reading the file whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Korvel/SAM/KeyStore.h"
#include "bench/ServiceLogLevel.h"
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

// The file a save of the full store writes, as bytes.
std::string savedBytes(const std::filesystem::path& path) {
  fullStore().save(path.string());
  return TestSupport::readFile(path);
}

void writeFlushRename(benchmark::State& state, const std::string& name) {
  useBenchKey();
  TestSupport::TempDir dir;
  const std::filesystem::path path = dir.path() / name, scratch = dir.path() / (name + ".new");
  const std::string bytes = savedBytes(path);
  for (auto _ : state) {
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || folder < 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::rename(scratch.c_str(), path.c_str()) != 0 || ::fsync(folder) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
    ::close(folder);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void readWhole(benchmark::State& state, const std::string& name) {
  useBenchKey();
  TestSupport::TempDir dir;
  const std::filesystem::path path = dir.path() / name;
  const size_t size = savedBytes(path).size();
  for (auto _ : state) {
    if (TestSupport::readFile(path).size() != size) state.SkipWithError("read failed");
  }
}

}  // namespace

#define KEY_STORE_BENCHMARK(function, form, file)      \
  BENCHMARK_CAPTURE(function, form, std::string(file)) \
      ->Unit(benchmark::kMillisecond)                  \
      ->Repetitions(10)                                \
      ->ReportAggregatesOnly(true)
// A floor is only a reference: the median of fewer repetitions does, each as long in real time
// (the disk's flush is not the processor's time), which keeps the run short.
#define KEY_STORE_FLOOR(function, form, file)          \
  BENCHMARK_CAPTURE(function, form, std::string(file)) \
      ->Unit(benchmark::kMillisecond)                  \
      ->Repetitions(3)                                 \
      ->ReportAggregatesOnly(true)                     \
      ->UseRealTime()

KEY_STORE_BENCHMARK(save, csv, "keys.csv");
KEY_STORE_BENCHMARK(save, json, "keys.json");
KEY_STORE_BENCHMARK(save, dat, "keys.dat");
KEY_STORE_BENCHMARK(load, csv, "keys.csv");
KEY_STORE_BENCHMARK(load, json, "keys.json");
KEY_STORE_BENCHMARK(load, dat, "keys.dat");
KEY_STORE_FLOOR(writeFlushRename, csv, "keys.csv");
KEY_STORE_FLOOR(writeFlushRename, json, "keys.json");
KEY_STORE_FLOOR(writeFlushRename, dat, "keys.dat");
KEY_STORE_FLOOR(readWhole, csv, "keys.csv");
KEY_STORE_FLOOR(readWhole, json, "keys.json");
KEY_STORE_FLOOR(readWhole, dat, "keys.dat");

const BenchReference::Rules references{
    {.runs = "save/(csv|json|dat)",
     .benchmark = "writeFlushRename/$1",
     .what = "the file's bytes written, flushed and renamed by hand"},
    {.runs = "load/(csv|json|dat)", .benchmark = "readWhole/$1", .what = "the file read whole"},
    {.runs = "(writeFlushRename|readWhole)/(csv|json|dat)",
     .isFloor = true,
     .what = "the key store's save and load"},
};

TESSAN_BENCHMARK_MAIN();
