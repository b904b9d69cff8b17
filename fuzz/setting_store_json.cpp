// A settings file from outside: loading fails only with the documented errors, saving a loaded
// store reports failure by its result (never by an exception), and what it saved loads back
// and saves again as the same file. (The first save may change the structure: the store's
// JSON form collects the values under numbered keys into one flat array.)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/SettingStore.h"
#include "fuzz/support/FuzzInput.h"

using LinuxLib::SettingStore;

namespace {
namespace setting_store_json_fuzz {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("tessan-fuzz-settings-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  // Registered once the path is made, so it runs before the path is destroyed.
  static const bool removedAtExit = (std::atexit([] { std::filesystem::remove_all(path); }), true);
  (void)removedAtExit;
  return path;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool load(SettingStore& store, const std::filesystem::path& path) {
  try {
    return store.loadJSON(path);
  } catch (const nlohmann::json::exception&) {
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace setting_store_json_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace setting_store_json_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  const auto input = folder() / "input.json";
  const auto saved = folder() / "saved.json";
  const auto again = folder() / "again.json";
  std::ofstream(input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

  SettingStore store;
  if (!load(store, input)) return 0;
  std::filesystem::remove(saved);
  if (!store.saveJSON(saved)) return 0;
  SettingStore back;
  if (!load(back, saved)) {
    std::fprintf(stderr, "saved settings do not load back:\n%s\n", store.toString().c_str());
    std::abort();
  }
  std::filesystem::remove(again);
  if (!back.saveJSON(again) || contents(again) != contents(saved)) {
    std::fprintf(stderr, "saved settings change when loaded and saved again:\n%s\nbecame\n%s\n",
                 contents(saved).c_str(), contents(again).c_str());
    std::abort();
  }
  return 0;
}
