#pragma once
// An Ultralight EV1 ticket (MF0UL21 model) in the field of the simulated driver, a MIFARE SAM
// model holding the maker's ticket keys as offline keys, and the values the SAM derives for
// this card computed here from the keys (AN10922 diversification, AES-CBC and CMAC), so the
// tests know the password, PACK and MACs without asking the product.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Cards/OrvoLUC/Register.h"
#include "Korvel/Cards/OrvoLUCv2/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "core/VariantMap.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/KeyDiversification.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/cards/UltralightRig.h"
#include "tests/support/TestSupport.h"

namespace TicketTest {

using Bytes = std::vector<uint8_t>;
using LinuxLib::VariantMap;
using TestSupport::fromHex;
using TestSupport::toHex;

inline const Bytes kUid = fromHex("04517A3B9C1180");
inline const Bytes kPasswordKey = fromHex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
inline const Bytes kMacKey = fromHex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
inline const Bytes kCipherKey = fromHex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");

constexpr uint8_t kCmdRead = 0x30, kCmdFastRead = 0x3A, kCmdWrite = 0xA2, kCmdPwdAuth = 0x1B;
constexpr uint8_t kSamActivateOffline = 0x01, kSamEncipherOffline = 0x0E, kSamGenerateMac = 0x7C,
                  kSamVerifyMac = 0x5C;

class TicketRig : public UltralightTest::UltralightRig {
 protected:
  TicketRig() : UltralightRig(2) {}

  void SetUp() override {
    OrvoLUC::registerLayout();
    OrvoLUCv2::registerLayout();
    freshCard();
  }

  // A blank ticket in the field in place of the one there.
  void freshCard() { placeCard(Sim::UltralightCard::Variant::Ev1Mf0ul21, kUid); }

  // `Sam`: the product's SAM object, or one derived from it that changes its answers.
  template <class Sam = NFC::MifareSAM>
  std::shared_ptr<NFC::MifareSAM> insertMifareSam(int slot = 0) {
    const auto entry = [](const Bytes& key) {
      return Sim::SamKeyEntry::withKeys(Sim::SamKeyType::Aes128, Sim::SamKeyClass::OfflineCrypto, key);
    };
    m_samModel = std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3);
    m_samModel->personalise({{0x15, entry(kPasswordKey)}, {0x16, entry(kMacKey)}, {0x17, entry(kCipherKey)}},
                            "", false);
    const auto [channel, atr] = powerSam(slot, m_samModel);
    m_sam = std::make_shared<Sam>(channel, atr);
    return m_sam;
  }

  std::shared_ptr<NFC::QJsam> insertQjSam(int slot) {
    const auto [channel, atr] = powerSam(slot, std::make_shared<Sim::QjSam>());
    return std::make_shared<NFC::QJsam>(channel, atr);
  }

  std::shared_ptr<RFID::CardReader> reader(const std::string& name,
                                           const RFID::CardReaderFactory::Sams& sams) {
    return RFID::CardReaderFactory::createFromTemplateName(name, m_tag, sams, 0);
  }
  std::shared_ptr<RFID::CardReader> reader(const std::string& name) {
    return reader(name, m_sam ? RFID::CardReaderFactory::Sams{m_sam} : RFID::CardReaderFactory::Sams{});
  }

  // What the SAM derives for this card from the password key: password and PACK.
  static Bytes derived() {
    const Bytes key = Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, kPasswordKey, kUid);
    Bytes block = kUid;
    block.push_back(0x80);
    block.resize(16, 0x00);
    return Sim::Crypto::encryptCbc(Sim::Crypto::Cipher::Aes128, key, Bytes(16, 0x00), block);
  }
  static uint32_t password() {
    const Bytes d = derived();
    return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  }
  static uint16_t pack() { return static_cast<uint16_t>(derived()[4] << 8 | derived()[5]); }
  // The ticket MAC the SAM makes for `data`: the first `size` bytes of the diversified key's CMAC.
  static Bytes mac(const Bytes& data, size_t size) {
    const Bytes key = Sim::KeyDiversification::an10922(Sim::Crypto::Cipher::Aes128, kMacKey, kUid);
    const Bytes full = Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, key, data);
    return Bytes(full.begin(), full.begin() + static_cast<long>(size));
  }

  void clearJournals() {
    m_card->journal().clear();
    if (m_samModel) m_samModel->journal().clear();
  }
  // The SAM's commands as (logical channel, instruction).
  std::vector<std::pair<int, uint8_t>> samCommands() const {
    std::vector<std::pair<int, uint8_t>> commands;
    for (const auto& command : m_samModel->journal().commands())
      if (command.size() > 1) commands.emplace_back(command[0] & 0x03, command[1]);
    return commands;
  }

  std::shared_ptr<Sim::MifareSam> m_samModel;
  std::shared_ptr<NFC::MifareSAM> m_sam;
};

}  // namespace TicketTest
