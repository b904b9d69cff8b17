#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace LinuxLib {

namespace {

class ScratchFiles {
 public:
  explicit ScratchFiles(const std::filesystem::path& target)
      : m_dir(target.has_parent_path() ? target.parent_path() : std::filesystem::path(".")),
        m_prefix("." + target.filename().string() + ".") {}

  const std::filesystem::path& directory() const { return m_dir; }

  // A new scratch file (mode 0600, locked); the descriptor, or -1 with errno set.
  int create(std::string& path) const {
    path = (m_dir / (m_prefix + "XXXXXX")).string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
  }

  // Removes the scratch files of this target that no write holds; their paths.
  std::vector<std::string> removeStale() const {
    std::vector<std::string> removed;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(m_dir, error), end; !error && entry != end;
         entry.increment(error)) {
      const std::filesystem::path& path = entry->path();
      if (isScratchName(path.filename().string()) && removeUnlessHeld(path)) removed.push_back(path.string());
    }
    return removed;
  }

 private:
  static constexpr std::size_t uniqueLength = 6;

  bool isScratchName(const std::string& name) const {
    return name.size() == m_prefix.size() + uniqueLength && name.compare(0, m_prefix.size(), m_prefix) == 0 &&
           std::all_of(name.begin() + m_prefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  }

  static bool removeUnlessHeld(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool stale =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool removed = stale && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
  }

  std::filesystem::path m_dir;
  std::string m_prefix;
};

std::string failure(const char* step, const std::string& path) {
  return std::string(step) + " '" + path + "': " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is only durable once the directory entry is; a directory that cannot be
// opened or synced (some file systems refuse) does not undo a complete write.
void syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

AtomicFile::Outcome AtomicFile::write(const std::string& path, const std::string& content) {
  Outcome outcome;
  const ScratchFiles scratch{std::filesystem::path(path)};
  outcome.removedScratchFiles = scratch.removeStale();
  std::string temporary;
  const int fd = scratch.create(temporary);
  if (fd < 0) {
    outcome.error = failure("could not create a scratch file for", path);
    return outcome;
  }
  bool ok = writeAll(fd, content);
  if (!ok) outcome.error = failure("could not write", path);
  if (ok && ::fsync(fd) != 0) {
    outcome.error = failure("could not flush", path);
    ok = false;
  }
  // Renamed or removed while still open, so its lock keeps other writes from taking it.
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    outcome.error = failure("could not replace", path);
    ok = false;
  }
  if (!ok) ::unlink(temporary.c_str());
  ::close(fd);
  if (ok) syncDirectory(scratch.directory());
  outcome.written = ok;
  return outcome;
}

}  // namespace LinuxLib
