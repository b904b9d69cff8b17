#pragma once
// File names and paths, directory listings, the program's own directory, whole-file reads,
// child processes, a wildcard matcher and hex dumps. No state; nothing throws for a
// missing file or directory.

#include <cstddef>
#include <list>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace LinuxLib {

class Utils {
 public:
  Utils() = delete;

  // Names and paths: text only; '/' and '\\' both separate.
  static std::string getFilenameFromFilepath(const std::string& path);
  static std::string getPathFromFilepath(const std::string& path);
  // From the last '.' of the file name on, dot included; empty when the name has none.
  static std::string getFileExtension(const std::string& path);
  static std::string changeFileExt(const std::string& path, const std::string& extension);
  // Joins with exactly one '/'; an empty part leaves the other (minus a leading '/').
  static std::string combinePath(const std::string& first, const std::string& second);

  // Files and directories
  static bool fileExists(const std::string& path);
  static bool pathExists(const std::string& path);
  static bool deleteFile(const std::string& path);
  static bool moveFile(const std::string& from, const std::string& to);
  // mkdir -p; true when the whole path exists as directories afterwards.
  static bool makePath(const std::string& path);
  // rm -fr without following symbolic links; true when nothing remains at the path.
  static bool removePath(const std::string& path);
  static bool isSymlink(const std::string& path);
  static std::string readSymlink(const std::string& path);
  static std::string realPath(const std::string& path);
  static std::vector<unsigned char> readFile(const std::string& path);
  // Appends the full paths of the entries that are not directories (not hidden, matching
  // the pattern when one is given); false when the directory cannot be opened.
  static bool listFilesInDir(const std::string& directory, std::list<std::string>& out,
                             const std::string& pattern = "");
  static bool listDirectoriesInDir(const std::string& directory, std::list<std::string>& out,
                                   const std::string& pattern = "");
  static std::list<std::string> listFiles(const std::string& directory, const std::string& pattern = "");
  static std::list<std::string> listDirectories(const std::string& directory,
                                                const std::string& pattern = "");

  // Program and process
  static std::string getAppPath();
  static std::string changeToAppPath();
  static std::string getCurrPath();
  static std::string changeToPath(const std::string& path);
  static std::string getProcessId();
  // Runs arguments[0] (looked up in PATH) with the arguments as given, no shell involved,
  // and returns what it writes to standard output; empty when it cannot be started.
  static std::string execute(const std::vector<std::string>& arguments);

  // Whole-text wildcard match: '*' any run (also '/'), '?' one character, all else literal.
  static bool match(const std::string& text, const std::string& pattern);
  // The decimal digits of n, one per byte; empty for a negative n.
  static std::vector<unsigned char> decToBCD(int n);
  static void dump(const std::vector<unsigned char>& bytes, std::ostream& out, unsigned bytesPerLine,
                   bool withText);
  static void printVector(const std::vector<unsigned char>& bytes, std::ostream& out);

  // The bytes of an integer, most significant first.
  template <typename T>
  static std::vector<unsigned char> serialEncode(T value) {
    static_assert(std::is_integral_v<T>, "serialEncode takes an integer");
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    std::vector<unsigned char> bytes(sizeof(T));
    for (std::size_t i = sizeof(T); i-- > 0;) {
      bytes[i] = static_cast<unsigned char>(bits & 0xFF);
      bits = static_cast<decltype(bits)>(bits >> 8);
    }
    return bytes;
  }
};

}  // namespace LinuxLib
