#include "sim/models/common/Json.h"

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

void saveJsonFile(const std::filesystem::path& path, const Json& state) {
  // Written beside it and renamed over it: a save cut short leaves the last whole state.
  std::filesystem::path scratch = path;
  scratch += ".saving";
  std::ofstream out(scratch, std::ios::trunc);
  out << state.dump(2) << '\n';
  out.close();
  std::error_code error;
  if (out) std::filesystem::rename(scratch, path, error);
  if (!out || error) {
    std::filesystem::remove(scratch, error);
    throw StateError("cannot write state file " + path.string());
  }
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
