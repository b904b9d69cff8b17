#include "sim/models/sams/MifareSamKeys.h"

#include <algorithm>
#include <stdexcept>

namespace Sim {
namespace {

bool isLongKeyType(SamKeyType type) {
  return type == SamKeyType::Tdes3Iso || type == SamKeyType::Aes192;
}

size_t keyLength(SamKeyType type) {
  return isLongKeyType(type) ? 24 : 16;
}

}  // namespace

std::optional<Crypto::Cipher> SamKeyEntry::cipher() const {
  switch (type()) {
    case SamKeyType::DesfireNative:
    case SamKeyType::TdesIso:
    case SamKeyType::TdesIsoCrc32:
      return Crypto::Cipher::TwoKeyTdes;
    case SamKeyType::Tdes3Iso:
      return Crypto::Cipher::ThreeKeyTdes;
    case SamKeyType::Aes128:
      return Crypto::Cipher::Aes128;
    case SamKeyType::Aes192:
      return Crypto::Cipher::Aes192;
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> SamKeyEntry::keyOfVersion(uint8_t version) const {
  const size_t length = keyLength(type());
  const size_t count = keys.size() / length;
  for (size_t i = 0; i < count; ++i) {
    if (versions[i] == version) return slice(keys, i * length, length);
  }
  return std::nullopt;
}

Bytes SamKeyEntry::encode(bool withExtSet) const {
  Bytes out(versions.begin(), versions.end());
  out.insert(out.end(), dfAid.begin(), dfAid.end());
  out.insert(out.end(), {dfKeyNo, keyNoCek, keyVCek, refNoKuc});
  appendLE(out, set, 2);
  if (withExtSet) out.push_back(extSet);
  return out;
}

void SamKeyEntry::change(const Bytes& data, uint8_t mask, bool withExtSet) {
  if (data.size() != (withExtSet ? 61u : 60u))
    throw std::invalid_argument("key entry data of the wrong length");
  const uint16_t newSet = uint16_t(readLE(data, 55, 2));
  const size_t length = keyLength(SamKeyType((newSet >> 3) & 0x07));
  const uint8_t keyBits[] = {0x80, 0x40, 0x20};
  for (size_t i = 0; i * length < 48; ++i) {
    if (mask & keyBits[i]) std::copy_n(data.begin() + i * length, length, keys.begin() + i * length);
  }
  if (mask & 0x10) {
    dfAid = slice(data, 48, 3);
    dfKeyNo = data[51];
  }
  if (mask & 0x08) {
    keyNoCek = data[52];
    keyVCek = data[53];
  }
  if (mask & 0x04) refNoKuc = data[54];
  if (mask & 0x02) {
    set = newSet;
    if (withExtSet) extSet = data[60];
  }
  if (mask & 0x01) std::copy_n(data.begin() + 57, 3, versions.begin());
}

SamKeyEntry SamKeyEntry::withKeys(SamKeyType type, SamKeyClass keyClass, const Bytes& keys,
                                  std::array<uint8_t, 3> versions, uint16_t setBits) {
  SamKeyEntry entry;
  if (keys.size() > entry.keys.size()) throw std::invalid_argument("more key bytes than an entry holds");
  std::copy(keys.begin(), keys.end(), entry.keys.begin());
  entry.versions = versions;
  entry.set = uint16_t(uint16_t(type) << 3 | setBits);
  entry.extSet = uint8_t(keyClass);
  return entry;
}

// The state forms are built member by member: a SAM's state is saved before and after every
// step of the card write tests, and a braced list, which makes each member a two-element array
// first, takes four times as long.
Json SamKeyEntry::toJson() const {
  Json json = Json::object();
  json["keys"] = bytesToJson(keys);
  json["versions"] = bytesToJson(Bytes(versions.begin(), versions.end()));
  json["dfAid"] = bytesToJson(dfAid);
  json["dfKeyNo"] = dfKeyNo;
  json["keyNoCek"] = keyNoCek;
  json["keyVCek"] = keyVCek;
  json["refNoKuc"] = refNoKuc;
  json["set"] = set;
  json["extSet"] = extSet;
  return json;
}

SamKeyEntry SamKeyEntry::fromJson(const Json& json) {
  SamKeyEntry entry;
  entry.keys = bytesAt(json, "keys", 48);
  const Bytes versions = bytesAt(json, "versions", 3);
  std::copy(versions.begin(), versions.end(), entry.versions.begin());
  entry.dfAid = bytesAt(json, "dfAid", 3);
  entry.dfKeyNo = uint8_t(numberAt(json, "dfKeyNo", 0xFF));
  entry.keyNoCek = uint8_t(numberAt(json, "keyNoCek", 0xFF));
  entry.keyVCek = uint8_t(numberAt(json, "keyVCek", 0xFF));
  entry.refNoKuc = uint8_t(numberAt(json, "refNoKuc", 0xFF));
  entry.set = uint16_t(numberAt(json, "set", 0xFFFF));
  entry.extSet = uint8_t(numberAt(json, "extSet", 0xFF));
  return entry;
}

Bytes SamKucEntry::encode() const {
  Bytes out;
  appendLE(out, limit, 4);
  out.push_back(keyNoCkuc);
  out.push_back(keyVCkuc);
  appendLE(out, value, 4);
  return out;
}

void SamKucEntry::change(const Bytes& data, uint8_t mask) {
  if (data.size() != 6) throw std::invalid_argument("KUC entry data of the wrong length");
  if (mask & 0x80) limit = readLE(data, 0, 4);
  if (mask & 0x40) keyNoCkuc = data[4];
  if (mask & 0x20) keyVCkuc = data[5];
}

Json SamKucEntry::toJson() const {
  Json json = Json::object();
  json["limit"] = limit;
  json["keyNoCkuc"] = keyNoCkuc;
  json["keyVCkuc"] = keyVCkuc;
  json["value"] = value;
  return json;
}

SamKucEntry SamKucEntry::fromJson(const Json& json) {
  SamKucEntry entry;
  entry.limit = numberAt(json, "limit");
  entry.keyNoCkuc = uint8_t(numberAt(json, "keyNoCkuc", 0xFF));
  entry.keyVCkuc = uint8_t(numberAt(json, "keyVCkuc", 0xFF));
  entry.value = numberAt(json, "value");
  return entry;
}

SamKeyStore::SamKeyStore(SamKeyType factoryType) {
  for (SamKeyEntry& entry : m_entries) entry.set = uint16_t(uint16_t(factoryType) << 3);
}

Json SamKeyStore::toJson() const {
  Json json = Json::object();
  Json& entries = json["entries"] = Json::array();
  entries.get_ref<Json::array_t&>().reserve(EntryCount);
  for (const SamKeyEntry& entry : m_entries) entries.push_back(entry.toJson());
  Json& kucs = json["kucs"] = Json::array();
  kucs.get_ref<Json::array_t&>().reserve(KucCount);
  for (const SamKucEntry& kuc : m_kucs) kucs.push_back(kuc.toJson());
  return json;
}

SamKeyStore SamKeyStore::fromJson(const Json& json) {
  const Json& entries = arrayAt(json, "entries");
  const Json& kucs = arrayAt(json, "kucs");
  if (entries.size() != EntryCount || kucs.size() != KucCount)
    throw StateError("a SAM key store holds 128 key entries and 16 KUC entries");
  SamKeyStore store;
  for (size_t i = 0; i < EntryCount; ++i) store.m_entries[i] = SamKeyEntry::fromJson(entries[i]);
  for (size_t i = 0; i < KucCount; ++i) store.m_kucs[i] = SamKucEntry::fromJson(kucs[i]);
  return store;
}

}  // namespace Sim
