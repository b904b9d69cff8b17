#pragma once
// SAM models in the slots of a Sim::Driver, powered on and given the NFC SAM class their ATR
// names, as a reader would: the product's MifareSAM / QJsam on an ISO 7816 channel, every
// APDU reaching the model and its journal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Korvel/SAM/Key.h"
#include "Korvel/SAM/KeyStore.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "sim/driver/Driver.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/support/TestSupport.h"

namespace SamTest {

using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<NFC::SAM> powerOn(const std::shared_ptr<Sim::Driver>& driver, int slot) {
  auto channel = std::make_shared<NFC::ISO7816>(driver, slot);
  Bytes atr;
  if (!channel->powerOn(&atr)) return nullptr;
  std::shared_ptr<NFC::SAM> sam;
  if (atr == NFC::MifareSAM::ExpectedATR_AV2 || atr == NFC::MifareSAM::ExpectedATR_AV3)
    sam = std::make_shared<NFC::MifareSAM>(channel, atr);
  else if (atr == NFC::QJsam::ExpectedATR)
    sam = std::make_shared<NFC::QJsam>(channel, atr);
  else
    sam = NFC::SAM::make(channel, atr);
  if (!sam->setDefaultPPS()) return nullptr;
  return sam;
}

// The headers (CLA INS P1 P2) of the commands a model received since its journal was last
// cleared, as hex text: enough to tell the sequence apart from the random challenges.
inline std::vector<std::string> headers(const Sim::Model& model) {
  std::vector<std::string> result;
  for (const auto& exchange : model.journal().entries()) {
    if (exchange.command.size() < 4 || exchange.command[0] == 0xFF) continue;  // PPS
    result.push_back(TestSupport::toHex(Bytes(exchange.command.begin(), exchange.command.begin() + 4)));
  }
  return result;
}

inline Bytes concat3(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Key values of the tests: 16 bytes filled with one value.
inline Bytes keyValue(uint8_t fill) {
  return Bytes(16, fill);
}

// SET as NFC::MifareSAM and the key files hold it: the SAM's first SET byte high, the key type
// in bits 11-13.
constexpr uint16_t kSetAes128 = 4 << 11;
constexpr uint16_t kSetDesfireNative = 0 << 11;
constexpr uint8_t kClassHost = 0;
constexpr uint8_t kClassPicc = 1;

// A key-store key: the same 16-byte value as key A, B and C, versions 1, 2, 3.
inline std::shared_ptr<RFID::Key> storeKey(const std::string& id, int position, uint8_t fill, uint16_t set,
                                           uint8_t keyClass, uint8_t keyNoCEK = 0) {
  NFC::MifareSAM::KeyEntry entry;
  entry.verA = 1;
  entry.verB = 2;
  entry.verC = 3;
  entry.keyNoCEK = keyNoCEK;
  entry.refNoKUC = 0xFF;
  entry.SET = set;
  entry.extSET = keyClass;
  entry.keyA = entry.keyB = entry.keyC = keyValue(fill);
  return std::make_shared<RFID::Key>(id, position, entry);
}

// The model's form of a host key entry holding one AES-128 key value as A, B and C.
inline Sim::SamKeyEntry modelHostEntry(uint8_t fill, uint8_t version = 1, uint16_t setBits = 0) {
  return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::Host, Bytes(48, fill),
                                    {version, uint8_t(version + 1), uint8_t(version + 2)}, setBits);
}

}  // namespace SamTest
