#include "sim/models/cards/DesfireData.h"

namespace Sim::Desfire {

Crypto::Cipher Key::cipher() const {
  switch (type) {
    case KeyType::ThreeKeyTdes:
      return Crypto::Cipher::ThreeKeyTdes;
    case KeyType::Aes:
      return Crypto::Cipher::Aes128;
    default:
      return Crypto::Cipher::TwoKeyTdes;
  }
}

bool Key::singleDes() const {
  if (type != KeyType::Tdes) return false;
  for (size_t i = 0; i < 8; ++i)
    if ((value[i] & 0xFE) != (value[i + 8] & 0xFE)) return false;
  return true;
}

Key Key::zero(KeyType type) {
  return Key{type, Bytes(length(type), 0), 0};
}

uint8_t Key::parityVersion(const Bytes& value) {
  uint8_t version = 0;
  for (size_t i = 0; i < 8; ++i) version = uint8_t(version << 1 | (value[i] & 1));
  return version;
}

File::Pending& File::pendingChanges() {
  if (!pending) pending = Pending{data, value, 0, false, false, records, false, false};
  return *pending;
}

uint32_t File::footprint() const {
  auto blocks = [](uint64_t bytes) { return uint32_t((bytes + 31) / 32 * 32); };
  switch (type) {
    case FileType::Standard:
      return blocks(data.size());
    case FileType::Backup:
      return 2 * blocks(data.size());
    case FileType::Value:
      return 32;
    default:
      return blocks(uint64_t(recordSize) * maxRecords);
  }
}

namespace {

Json recordsToJson(const std::vector<Bytes>& records) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(bytesToJson(r));
  return list;
}

}  // namespace

Json File::toJson() const {
  Json j = {{"type", uint8_t(type)}, {"commSet", commSet}, {"access", access.word}};
  switch (type) {
    case FileType::Standard:
    case FileType::Backup:
      j["data"] = bytesToJson(data);
      break;
    case FileType::Value:
      j["lower"] = uint32_t(lower);
      j["upper"] = uint32_t(upper);
      j["value"] = uint32_t(value.value);
      j["limitedCredit"] = value.limitedCredit;
      j["limitedCreditEnabled"] = limitedCreditEnabled;
      j["freeGetValue"] = freeGetValue;
      break;
    default:
      j["recordSize"] = recordSize;
      j["maxRecords"] = maxRecords;
      j["records"] = recordsToJson(records);
  }
  return j;
}

File File::fromJson(const Json& j) {
  File f;
  uint32_t type = numberAt(j, "type", 4);
  f.type = FileType(type);
  f.commSet = uint8_t(numberAt(j, "commSet", 3));
  f.access.word = uint16_t(numberAt(j, "access", 0xFFFF));
  switch (f.type) {
    case FileType::Standard:
    case FileType::Backup:
      f.data = bytesAt(j, "data");
      break;
    case FileType::Value:
      f.lower = int32_t(numberAt(j, "lower"));
      f.upper = int32_t(numberAt(j, "upper"));
      f.value.value = int32_t(numberAt(j, "value"));
      f.value.limitedCredit = numberAt(j, "limitedCredit");
      f.limitedCreditEnabled = flagAt(j, "limitedCreditEnabled");
      f.freeGetValue = flagAt(j, "freeGetValue");
      if (f.lower > f.upper || f.value.value < f.lower || f.value.value > f.upper)
        throw StateError("value file outside its limits");
      break;
    default:
      f.recordSize = numberAt(j, "recordSize", 0xFFFFFF);
      f.maxRecords = numberAt(j, "maxRecords", 0xFFFFFF);
      for (const auto& r : arrayAt(j, "records")) {
        Bytes record = bytesAt(Json{{"record", r}}, "record", f.recordSize);
        f.records.push_back(record);
      }
      if (f.records.size() > f.maxRecords) throw StateError("record file holds more than its maximum");
  }
  return f;
}

uint32_t Application::footprint() const {
  uint32_t total = 0;
  for (const auto& [no, file] : files) total += file.footprint();
  return total;
}

Json Application::toJson() const {
  Json keyList = Json::array();
  for (const auto& k : keys) keyList.push_back({{"value", bytesToJson(k.value)}, {"version", k.version}});
  Json fileMap = Json::object();
  for (const auto& [no, file] : files) fileMap[std::to_string(no)] = file.toJson();
  return {
      {"keySettings", keySettings}, {"keySettings2", keySettings2}, {"keys", keyList}, {"files", fileMap}};
}

Application Application::fromJson(const Json& j) {
  Application app;
  app.keySettings = uint8_t(numberAt(j, "keySettings", 0xFF));
  app.keySettings2 = uint8_t(numberAt(j, "keySettings2", 0xFF));
  size_t keyCount = app.keySettings2 & 0x0F;
  if (keyCount < 1 || keyCount > 14 || (app.keySettings2 & 0xC0) == 0xC0)
    throw StateError("'keySettings2' names no valid key count and type");
  const Json& keyList = arrayAt(j, "keys");
  if (keyList.size() != keyCount) throw StateError("'keys' does not hold the application's key count");
  for (const auto& k : keyList) {
    Key key{app.keyType(), bytesAt(k, "value", Key::length(app.keyType())),
            uint8_t(numberAt(k, "version", 255))};
    app.keys.push_back(key);
  }
  for (const auto& [no, file] : objectAt(j, "files").items()) {
    unsigned long number = 0;
    try {
      number = std::stoul(no);
    } catch (const std::exception&) {
      throw StateError("file number '" + no + "' is not a number");
    }
    if (number > 31) throw StateError("file number " + no + " is out of range");
    app.files[uint8_t(number)] = File::fromJson(file);
  }
  return app;
}

}  // namespace Sim::Desfire
