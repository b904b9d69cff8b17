#include "sim/models/common/Json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace Sim {

namespace {

const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object()) throw StateError("state is not a JSON object where '" + key + "' is expected");
  auto it = object.find(key);
  if (it == object.end()) throw StateError("state lacks '" + key + "'");
  return *it;
}

}  // namespace

Json bytesToJson(const Bytes& bytes) {
  return toHex(bytes);
}

Bytes bytesAt(const Json& object, const std::string& key, size_t expectedLength) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw StateError("'" + key + "' is not hex text");
  Bytes bytes;
  try {
    bytes = fromHex(value.get_ref<const std::string&>());
  } catch (const std::invalid_argument& e) {
    throw StateError("'" + key + "': " + e.what());
  }
  if (expectedLength && bytes.size() != expectedLength)
    throw StateError("'" + key + "' must hold " + std::to_string(expectedLength) + " bytes");
  return bytes;
}

uint32_t numberAt(const Json& object, const std::string& key, uint32_t max) {
  const Json& value = member(object, key);
  if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
    throw StateError("'" + key + "' is not a number from 0 to " + std::to_string(max));
  return value.get<uint32_t>();
}

bool flagAt(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) throw StateError("'" + key + "' is not true or false");
  return value.get<bool>();
}

const Json& objectAt(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_object()) throw StateError("'" + key + "' is not an object");
  return value;
}

const Json& arrayAt(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_array()) throw StateError("'" + key + "' is not a list");
  return value;
}

namespace {

// The file `path` (taken from `folder`) names once its symbolic links are followed: a save
// replaces that file, and a link stays a link. The path itself when it is no link (or names
// nothing yet); ELOOP in `error` for a chain of links without an end.
std::filesystem::path linkedFile(int folder, std::filesystem::path path, int& error) {
  for (int links = 0; links < 40; ++links) {
    char target[PATH_MAX];
    const ssize_t size = ::readlinkat(folder, path.c_str(), target, sizeof target);
    if (size < 0 || size_t(size) >= sizeof target) return path;
    const std::filesystem::path next(std::string(target, size_t(size)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  error = ELOOP;
  return path;
}

// `path` taken from `folder` (AT_FDCWD: as given), named `shown` in an error. Written beside the
// file it names and renamed over it: a save cut short leaves the last whole state.
void saveJsonFileIn(int folder, const std::filesystem::path& path, const std::filesystem::path& shown,
                    const Json& state) {
  const std::string text = state.dump(2) + "\n";
  int error = 0;
  const std::filesystem::path file = linkedFile(folder, path, error);
  std::filesystem::path scratch = file;
  scratch += ".saving";
  // The scratch file is made anew, never opened through whatever stands under its name (the
  // linked file's folder may be another's to write in): one left there, or put there, goes first.
  if (!error && ::unlinkat(folder, scratch.c_str(), 0) != 0 && errno != ENOENT) error = errno;
  const int written = error ? -1
                            : ::openat(folder, scratch.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!error && written < 0) error = errno;
  for (size_t done = 0; !error && done < text.size();) {
    const ssize_t count = ::write(written, text.data() + done, text.size() - done);
    if (count < 0 && errno != EINTR) error = errno;
    if (count > 0) done += size_t(count);
  }
  if (!error && ::fsync(written) != 0) error = errno;
  if (written >= 0 && ::close(written) != 0 && !error) error = errno;
  if (!error && ::renameat(folder, scratch.c_str(), folder, file.c_str()) != 0) error = errno;
  if (error) {
    if (written >= 0) ::unlinkat(folder, scratch.c_str(), 0);
    throw StateError("cannot write state file " + shown.string() + ": " + std::strerror(error));
  }
}

}  // namespace

void saveJsonFile(const std::filesystem::path& path, const Json& state) {
  saveJsonFileIn(AT_FDCWD, path, path, state);
}

StateFile::StateFile(std::filesystem::path path)
    : m_path(std::move(path)),
      m_folder(::open(m_path.has_parent_path() ? m_path.parent_path().c_str() : ".",
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

StateFile::~StateFile() {
  if (m_folder >= 0) ::close(m_folder);
}

void StateFile::save(const Json& state) const {
  struct stat folder{};
  // A deleted folder has no links left, and nothing can be made in it.
  if (m_folder < 0 || ::fstat(m_folder, &folder) != 0 || folder.st_nlink == 0) return saveJsonFile(m_path, state);
  saveJsonFileIn(m_folder, m_path.filename(), m_path, state);
}

Json loadJsonFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw StateError("cannot open state file " + path.string());
  try {
    return Json::parse(in);
  } catch (const Json::parse_error& e) {
    throw StateError("state file " + path.string() + " is not JSON: " + e.what());
  }
}

}  // namespace Sim
