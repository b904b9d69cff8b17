#pragma once
// The Duneva customer card as the tests write it from the card's tables: a personalised EV2
// card (fourteen AES application keys, the read-write key diversified from the SAM's entry),
// the MIFARE SAM's key entries, and a record that fills every file.

#include <string>

#include "sim/models/cards/DesfireCard.h"
#include "tests/cards/MakerCardRig.h"

namespace CardsTest::DunevaImage {

constexpr const char* kAidText = "000005";
constexpr uint8_t kRwEntry = 0x3C, kMacEntry = 0x71, kRwCardKey = 10;
const Bytes kRwSamKey = fromHex("3C3C3C3C00112233445566778899AABB");
const Bytes kMacSamKey = fromHex("7171717102030405060708090A0B0C0D");

inline LinuxLib::VariantMap fullCard() {
  LinuxLib::VariantMap data;
  const auto set = [&](const std::string& key, LinuxLib::Variant value) { data.set(key, value); };
  set("info/cardElectronicId", "04A1B2C3D4E5F6");
  set("info/cardIteration", 2u);
  set("info/cardType", 3u);
  set("info/cardVersion", 1u);
  set("info/riderTypeExpirationTimestamp", 0x11223344u);
  set("info/cardExpirationTimestamp", 0x55667788u);
  set("info/riderTypeExternalId", 7u);
  set("info/preferredLanguage", 0x0409u);
  set("info/cardLastInitializationTimestamp", 0x01020304u);
  set("info/issuerId", 0x1234u);
  set("info/currencyCode", 978u);
  set("info/refundableDeposit", 500u);
  set("state/blockStatus", 1u);
  set("state/blockTimestamp", 0xA0B0C0D0u);
  set("counters/transactionCounter", 9u);
  set("counters/alic", 0x100u);
  set("counters/alwc", 2u);
  set("counters/countersTimestamp", 0x5F000000u);
  set("counters/storedValue", -1);
  set("counters/contractValue2", 1u);
  set("counters/contractValue3", 2u);
  set("counters/contractValue4", 3u);
  set("counters/contractValue5", 4u);
  set("counters/dailyCumulativeSpending", 150u);
  set("counters/weeklyCumulativeSpending", 0x200u);
  set("counters/monthlyCumulativeSpending", 0x10000u);
  set("counters/riderTypeExpirationTimestamp", 0x11223344u);
  const auto contract = [&](unsigned i, unsigned id, const char* instance, unsigned category, unsigned state,
                            unsigned changed, unsigned start, unsigned expiry) {
    const std::string group = "contract" + std::to_string(i) + "/";
    set(group + "contractId", id);
    set(group + "instanceId", instance);
    set(group + "contractCategory", category);
    set(group + "contractState", state);
    set(group + "contractStateChangeDateTime", changed);
    set(group + "startDateTime", start);
    set(group + "expirationDateTime", expiry);
  };
  contract(1, 0x01020304u, "0A0B0C0D0E", 5, 1, 0x10, 0x20, 0x30);
  contract(3, 77, "FFEEDDCCBB", 9, 2, 0x01000000u, 1, 0xFFFFFFFFu);
  // Log records name only some fields; the others are written as 0.
  set("usageLog/_size", 1u);
  set("usageLog/0/transactionDate", 0x61000000u);
  set("usageLog/0/amountDebited", 250u);
  set("usageLog/0/journeyStagesOrZonesTraveled", 3u);
  set("topupLog/_size", 1u);
  set("topupLog/0/transactionDate", 0x61000001u);
  set("topupLog/0/amountCredited", 1000u);
  set("topupLog/0/merchantShorthNumber", 0x0102u);
  set("topupLog/0/ptoReference", 4u);
  return data;
}

inline Sim::SamKeyEntry offlineAesEntry(const Bytes& key) {
  return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, key);
}

// A new card written from the card's tables: the card master key and the application's
// fourteen keys AES, all zero but the read-write key (`rwKey`), files 1, 2, 3 and 6 backup
// files of 64, 32, 64 and 448 zero bytes, files 7 and 8 empty cyclic files of five 64-byte
// records, all enciphered and read and written with key `accessKey` (0 on a card used
// without a SAM, which authenticates key 0).
inline Sim::Json cardImage(const Bytes& rwKey, unsigned accessKey) {
  Sim::Json state = Sim::DesfireCard(Sim::DesfireCard::Generation::Ev2).saveState();
  state["picc"]["keySettings2"] = 0x81u;
  Sim::Json keys = Sim::Json::array();
  for (unsigned k = 0; k < 14; ++k) keys.push_back(key(toHex(k == kRwCardKey ? rwKey : Bytes(16, 0))));
  constexpr unsigned Backup = 1, Enciphered = 3;
  const unsigned access = accessKey << 12 | accessKey << 8 | accessKey << 4;
  Sim::Json files = Sim::Json::object();
  for (const auto& [number, size] : {std::pair{1, 64}, {2, 32}, {3, 64}, {6, 448}})
    files[std::to_string(number)] = dataFile(Backup, access, std::string(2 * size, '0'), Enciphered);
  for (const char* number : {"7", "8"}) files[number] = cyclicFile(access, 64, 5, {}, Enciphered);
  state["applications"][kAidText] = {
      {"keySettings", 0x0Fu}, {"keySettings2", 0x80u | 14u}, {"keys", keys}, {"files", files}};
  return state;
}

}  // namespace CardsTest::DunevaImage
