#pragma once
// Helpers for the models' JSON state files: bytes are stored as hex text, and every read names
// the key it failed on so a broken state file gives a clear error instead of a crash.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/models/common/Bytes.h"

namespace Sim {

using Json = nlohmann::json;

// Thrown for any malformed state: missing key, wrong type, bad hex, wrong length.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json bytesToJson(const Bytes& bytes);
// The hex bytes under `key`; `expectedLength` (when not 0) must match.
Bytes bytesAt(const Json& object, const std::string& key, size_t expectedLength = 0);
uint32_t numberAt(const Json& object, const std::string& key, uint32_t max = UINT32_MAX);
bool flagAt(const Json& object, const std::string& key);
const Json& objectAt(const Json& object, const std::string& key);
const Json& arrayAt(const Json& object, const std::string& key);

// Whole or not at all: the file keeps its last state when the save fails or is cut short.
// StateError names the file and the system's reason.
void saveJsonFile(const std::filesystem::path& path, const Json& state);
Json loadJsonFile(const std::filesystem::path& path);

// A state file that is written back into the folder it was in when this object was made,
// wherever that folder has been moved since: a folder renamed while a model uses it keeps the
// model's state. Once that folder is deleted, the path as given is written (into a folder made
// there again). StateError when neither can be written.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  void save(const Json& state) const;

 private:
  std::filesystem::path m_path;
  int m_folder = -1;  // -1 when the folder could not be opened: the path is written
};

}  // namespace Sim
