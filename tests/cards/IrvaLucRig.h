#pragma once
// An Ultralight EV1 (MF0UL21 model) in the field of the simulated driver and a QJ SAM model
// holding the ticket keys of the QJ tickets. The blocks the SAM would make for this card are
// computed here from those keys, with the model's published scheme (AES-128 under keys
// derived per card), so tests can lay down tickets of their own without asking the product.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Cards/IrvaLUCv1/Register.h"
#include "Korvel/Cards/QjTicket/Diversification.h"
#include "Korvel/Cards/ZelLUC/Register.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"
#include "core/VariantMap.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/common/Crypto.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/cards/UltralightRig.h"
#include "tests/support/IrvaLucSample.h"
#include "tests/support/TestSupport.h"

namespace QjTicketTest {

using Bytes = std::vector<uint8_t>;
using LinuxLib::VariantMap;
using TestSupport::fromHex;
using TestSupport::toHex;

inline const Bytes kUid = fromHex("04A27B1C3D4E80");
inline const Bytes kCertKey = fromHex("20202122232425262728292A2B2C2D2E");
inline const Bytes kTicketKey = fromHex("21A1A2A3A4A5A6A7A8A9AAABACADAEAF");
inline const Bytes kCryptKey = fromHex("23B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
constexpr uint8_t kKeyVersion = 1;  // the model's production key set
constexpr uint8_t kCenter = 1;

constexpr uint8_t kCmdRead = 0x30, kCmdFastRead = 0x3A, kCmdWrite = 0xA2, kCmdReadCnt = 0x39,
                  kCmdIncrCnt = 0xA5, kCmdPwdAuth = 0x1B;

inline Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes cut(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + long(at), b.begin() + long(at + n));
}

inline Bytes aes(const Bytes& key, const Bytes& block) {
  return Sim::Crypto::encryptCbc(Sim::Crypto::Cipher::Aes128, key, Bytes(16, 0x00), block);
}
inline Bytes divInput() {
  return QjTicket::diversificationInput(kUid);
}
// The blocks the SAM model makes for this card.
inline Bytes passBlock(const Bytes& plain12, uint32_t counter) {
  return aes(Sim::QjSam::ticketKey(kTicketKey, 0xFC, kCenter, kKeyVersion, kUid),
             join({plain12, be32(counter)}));
}
inline Bytes valueBlock(const Bytes& plain12, uint32_t remaining) {
  return aes(Sim::QjSam::ticketKey(kTicketKey, 0xF6, kCenter, kKeyVersion, kUid),
             join({plain12, be32(remaining)}));
}
inline Bytes transBlock(const Bytes& plain16) {
  return aes(Sim::QjSam::ticketKey(kCryptKey, 0xE4, kCenter, kKeyVersion, divInput()), plain16);
}
inline Bytes certificate(const Bytes& date) {
  const Bytes key = Sim::QjSam::ticketKey(kCertKey, 0x10, kCenter, kKeyVersion, kUid);
  return cut(Sim::Crypto::cmac(Sim::Crypto::Cipher::Aes128, key, date), 0, 2);
}
// The password derivation's answer block: the diversification input zero-filled, enciphered.
inline Bytes derivation() {
  Bytes block = divInput();
  block.resize(16, 0x00);
  return aes(Sim::QjSam::ticketKey(kCryptKey, 0xE4, kCenter, kKeyVersion, divInput()), block);
}

class QjTicketRig : public UltralightTest::UltralightRig {
 protected:
  QjTicketRig() : UltralightRig(2) {}

  void SetUp() override {
    IrvaLUCv1::registerLayout();
    ZelLUC::registerLayout();
    placeCard(Sim::UltralightCard::Variant::Ev1Mf0ul21, kUid);
  }

  // `Sam`: the product's SAM object, or one derived from it that changes its answers.
  template <class Sam = NFC::QJsam>
  std::shared_ptr<NFC::QJsam> insertQjSam(size_t derivationLength = 8, int slot = 0) {
    m_samModel = std::make_shared<Sim::QjSam>();
    m_samModel->keys().ticket = {{0x20, kCertKey}, {0x21, kTicketKey}, {0x23, kCryptKey}};
    m_samModel->setDerivationAnswerLength(derivationLength);
    const auto [channel, atr] = powerSam(slot, m_samModel);
    m_sam = std::make_shared<Sam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    EXPECT_EQ(m_sam->selectFile(info), 0u);
    return m_sam;
  }

  // A MIFARE SAM model with no keys: a SAM of the other kind.
  std::shared_ptr<NFC::MifareSAM> insertMifareSam(int slot) {
    const auto [channel, atr] =
        powerSam(slot, std::make_shared<Sim::MifareSam>(Sim::MifareSam::Generation::AV3));
    return std::make_shared<NFC::MifareSAM>(channel, atr);
  }

  std::shared_ptr<RFID::CardReader> reader(const std::string& name,
                                           const RFID::CardReaderFactory::Sams& sams) {
    return RFID::CardReaderFactory::createFromTemplateName(name, m_tag, sams, 0);
  }
  std::shared_ptr<RFID::CardReader> reader(const std::string& name) {
    return reader(name, m_sam ? RFID::CardReaderFactory::Sams{m_sam} : RFID::CardReaderFactory::Sams{});
  }

  void setCounters(uint32_t c1, uint32_t c2) {
    Sim::Json state = m_card->saveState();
    state["counters"] = Sim::Json::array({0u, c1, c2});
    m_card->loadState(state);
    activate();
  }
  size_t count(uint8_t code) const {
    const auto codes = cardCommands();
    return size_t(std::count(codes.begin(), codes.end(), code));
  }

  std::shared_ptr<Sim::QjSam> m_samModel;
  std::shared_ptr<NFC::QJsam> m_sam;
};

using TestSupport::Samples::irvaSample;

}  // namespace QjTicketTest
