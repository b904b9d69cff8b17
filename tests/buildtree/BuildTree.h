#pragma once
// Where a test, benchmark or fuzz program finds the build folder it was built in and the
// source folder that build was configured from. Both are found at run time from the program's
// own path, never compiled in: an object that holds no checkout's path is the same object in
// every checkout, so the compiler cache serves it to all of them.

#include <filesystem>

namespace BuildTree {

// The build folder of the running program: the nearest folder above it that holds
// CMakeCache.txt. Throws std::runtime_error when there is none.
const std::filesystem::path& binaryDir();

// The project's source folder, as the build folder's CMakeCache.txt names it.
const std::filesystem::path& sourceDir();

}  // namespace BuildTree
