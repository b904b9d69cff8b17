/*
 * Walks up from the running executable to the nearest CMake cache and reads the source folder from
 * it, keeping each result after its first successful lookup.
 */
#include "BuildTree.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace BuildTree {

namespace {

const char* const cacheFile = "CMakeCache.txt";

std::filesystem::path findBinaryDir() {
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / cacheFile)) return dir;
    // The root is its own parent, so without this the loop would never end.
    if (dir == dir.root_path()) break;
  }
  throw std::runtime_error("no " + std::string(cacheFile) + " above " + program.string());
}

std::filesystem::path findSourceDir() {
  const std::filesystem::path cache = binaryDir() / cacheFile;
  std::ifstream in(cache);
  const std::string entry = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    // Matches at the line's start only; the rest, spaces included, is the path.
    if (line.rfind(entry, 0) == 0) return line.substr(entry.size());
  }
  throw std::runtime_error("no source folder named in " + cache.string());
}

}  // namespace

const std::filesystem::path& binaryDir() {
  // A search that throws leaves this unset, so the next call searches again.
  static const std::filesystem::path dir = findBinaryDir();
  return dir;
}

const std::filesystem::path& sourceDir() {
  static const std::filesystem::path dir = findSourceDir();
  return dir;
}

}  // namespace BuildTree
