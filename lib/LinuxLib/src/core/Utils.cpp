#include "core/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>

extern char** environ;

namespace LinuxLib {

namespace {

constexpr const char* separators = "/\\";

bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Keeps the non-hidden entries whose kind is wanted and whose name matches the pattern.
bool listEntries(const std::string& directory, std::list<std::string>& out, const std::string& pattern,
                 bool directories) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.front() == '.') continue;
    const std::string path = Utils::combinePath(directory, name);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != directories) continue;
    if (!pattern.empty() && !Utils::match(name, pattern)) continue;
    out.push_back(path);
  }
  closedir(dir);
  return true;
}

std::list<std::string> listOf(const std::string& directory, const std::string& pattern, bool directories) {
  std::list<std::string> entries;
  listEntries(directory, entries, pattern, directories);
  return entries;
}

// Removes name below the directory parent. Links are removed as links: a directory is
// only ever entered through a descriptor opened with O_NOFOLLOW.
bool removeAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  // Read all names before removing any, so removal does not disturb the walk.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  bool removed = true;
  for (const auto& child : names) removed = removeAt(dirfd(dir), child.c_str()) && removed;
  closedir(dir);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && removed;
}

}  // namespace

std::string Utils::getFilenameFromFilepath(const std::string& path) {
  const std::size_t last = path.find_last_of(separators);
  return last == std::string::npos ? path : path.substr(last + 1);
}

std::string Utils::getPathFromFilepath(const std::string& path) {
  const std::size_t last = path.find_last_of(separators);
  return last == std::string::npos ? path : path.substr(0, last);
}

std::string Utils::getFileExtension(const std::string& path) {
  const std::string name = getFilenameFromFilepath(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string Utils::changeFileExt(const std::string& path, const std::string& extension) {
  return path.substr(0, path.size() - getFileExtension(path).size()) + extension;
}

std::string Utils::combinePath(const std::string& first, const std::string& second) {
  if (second.empty()) return first;
  std::string result = first;
  if (!result.empty() && result.back() != '/') result += '/';
  return result + (second.front() == '/' ? second.substr(1) : second);
}

bool Utils::fileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool Utils::pathExists(const std::string& path) {
  return isDirectory(path);
}

bool Utils::deleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool Utils::moveFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool Utils::makePath(const std::string& path) {
  if (path.empty()) return false;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!isDirectory(prefix) && mkdir(prefix.c_str(), 0777) != 0 &&
        !(errno == EEXIST && isDirectory(prefix))) {
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

bool Utils::removePath(const std::string& path) {
  if (path.empty()) return false;
  removeAt(AT_FDCWD, path.c_str());
  struct stat info {};
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool Utils::isSymlink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string Utils::readSymlink(const std::string& path) {
  char target[1024];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? path : std::string(target, static_cast<std::size_t>(length));
}

std::string Utils::realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::vector<unsigned char> Utils::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Utils::listFilesInDir(const std::string& directory, std::list<std::string>& out,
                           const std::string& pattern) {
  return listEntries(directory, out, pattern, false);
}

bool Utils::listDirectoriesInDir(const std::string& directory, std::list<std::string>& out,
                                 const std::string& pattern) {
  return listEntries(directory, out, pattern, true);
}

std::list<std::string> Utils::listFiles(const std::string& directory, const std::string& pattern) {
  return listOf(directory, pattern, false);
}

std::list<std::string> Utils::listDirectories(const std::string& directory, const std::string& pattern) {
  return listOf(directory, pattern, true);
}

std::string Utils::getAppPath() {
  const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started == nullptr) return {};
  std::string copy = started;
  const std::string directory = dirname(copy.data());
  const std::string resolved = realPath(directory);
  return !resolved.empty() && resolved.front() == '/' ? resolved : std::string();
}

std::string Utils::changeToAppPath() {
  const std::string path = getAppPath();
  return path.empty() ? path : changeToPath(path);
}

std::string Utils::getCurrPath() {
  char path[1024];
  return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

std::string Utils::changeToPath(const std::string& path) {
  return chdir(path.c_str()) == 0 ? path : std::string();
}

std::string Utils::getProcessId() {
  return std::to_string(getpid());
}

std::string Utils::execute(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);

  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t length;
    while ((length = read(pipeEnds[0], buffer, sizeof buffer)) > 0 || (length < 0 && errno == EINTR)) {
      if (length > 0) output.append(buffer, static_cast<std::size_t>(length));
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(pipeEnds[0]);
  return output;
}

bool Utils::match(const std::string& text, const std::string& pattern) {
  // Greedy walk that, on a mismatch, lets the last '*' take one more character: linear
  // in the pattern for each text position, so many stars cannot make it exponential.
  std::size_t t = 0, p = 0;
  std::size_t starPattern = std::string::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starPattern = p++;
      starText = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starPattern != std::string::npos) {
      p = starPattern + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<unsigned char> Utils::decToBCD(int n) {
  if (n < 0) return {};
  std::vector<unsigned char> digits;
  do {
    digits.insert(digits.begin(), static_cast<unsigned char>(n % 10));
    n /= 10;
  } while (n > 0);
  return digits;
}

void Utils::dump(const std::vector<unsigned char>& bytes, std::ostream& out, unsigned bytesPerLine,
                 bool withText) {
  const std::size_t perLine = bytesPerLine > 0 ? bytesPerLine : bytes.size();
  const std::ios::fmtflags flags = out.flags();
  const char fill = out.fill();
  for (std::size_t start = 0; start < bytes.size(); start += perLine) {
    const std::size_t end = std::min(start + perLine, bytes.size());
    for (std::size_t i = start; i < end; ++i) {
      out << std::hex << std::nouppercase << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i])
          << ' ';
    }
    if (withText) {
      out << std::string((perLine - (end - start)) * 3, ' ') << " | ";
      for (std::size_t i = start; i < end; ++i)
        out << (std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.');
    }
    out << '\n';
  }
  out.flags(flags);
  out.fill(fill);
}

void Utils::printVector(const std::vector<unsigned char>& bytes, std::ostream& out) {
  const std::ios::fmtflags flags = out.flags();
  const char fill = out.fill();
  out << "Size : " << std::dec << bytes.size() << '\n';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << std::hex << std::nouppercase << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i])
        << ' ';
    if ((i + 1) % 16 == 0) out << '\n';
  }
  out << '\n';
  out.flags(flags);
  out.fill(fill);
}

}  // namespace LinuxLib
