// Feeds files to a fuzz target once each, as a regression test: the first argument names the
// target, every further one is a file or a folder whose files are all fed in name order, those named crash-* (faults found, perhaps not
// yet mended) last, so a known fault never hides a new one. A fault aborts under the
// sanitizers; an unreadable argument fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "fuzz/support/FuzzTargets.h"

namespace {

bool feed(FuzzEntry target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s (%zu bytes)\n", file.c_str(), bytes.size());
  target(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto found = argc > 1 ? fuzzTargets().find(argv[1]) : fuzzTargets().end();
  if (found == fuzzTargets().end()) {
    std::fprintf(stderr, "usage: %s TARGET FILE-OR-FOLDER...; targets:", argv[0]);
    for (const auto& [name, entry] : fuzzTargets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }
  size_t fed = 0;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
        if (entry.is_regular_file()) files.push_back(entry.path());
      // In name order, the crash-* files last.
      std::sort(files.begin(), files.end(),
                [](const std::filesystem::path& a, const std::filesystem::path& b) {
                  const auto crash = [](const std::filesystem::path& file) {
                    return file.filename().string().rfind("crash-", 0) == 0;
                  };
                  return std::pair(crash(a), a) < std::pair(crash(b), b);
                });
    } else {
      files.emplace_back(argv[i]);
    }
    for (const auto& file : files) {
      if (!feed(found->second, file)) return 1;
      ++fed;
    }
  }
  std::printf("%zu inputs replayed\n", fed);
  return fed ? 0 : 1;
}
