#pragma once
// The transit operators' DESFire cards in the field of a simulated driver with a QJ SAM model
// beside them: the card keys in the hand-written images are the keys the QJ SAM model derives
// for the card (its own scheme, computed by the model, never by the product).

#include "MakerCardRig.h"
#include "NFC/Protocols/QJsam.h"
#include "sim/models/sams/QjSam.h"

namespace CardsTest {

// The QJ SAM's card master keys of the references the layouts use.
inline const std::map<uint8_t, Bytes>& qjMasterKeys() {
  static const std::map<uint8_t, Bytes> keys{{0x33, fromHex("33333333333333333333333333333333")},
                                             {0x34, fromHex("34343434343434343434343434343434")},
                                             {0x35, fromHex("35353535353535353535353535353535")}};
  return keys;
}

// The card key of a SAM reference for a card of issuer centre `idCenter`, key version `vkset`.
inline std::string qjCardKeyHex(uint8_t entry, uint8_t idCenter, uint8_t vkset, const std::string& cardIdHex) {
  return toHex(Sim::QjSam::cardKey(qjMasterKeys().at(entry), idCenter, vkset, fromHex(cardIdHex)));
}

class QjCardRig : public MakerCardRig {
 protected:
  // Inserts a QJ SAM model holding the master keys and a purse balance of 10000.
  // `Sam`: the product's SAM object, or one derived from it that changes its answers.
  template <class Sam = NFC::QJsam>
  std::shared_ptr<NFC::QJsam> insertQjSam(int slot = 1) {
    m_qjModel = std::make_shared<Sim::QjSam>();
    for (const auto& [entry, value] : qjMasterKeys()) m_qjModel->keys().cardMaster[entry] = value;
    m_qjModel->balances().valueBal = 10000;
    m_qjModel->balances().samTransSN = 40;
    m_driver->insertSam(slot, m_qjModel);
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, slot);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    auto sam = std::make_shared<Sam>(channel, atr);
    NFC::QJsam::SAMinfo info;
    EXPECT_EQ(sam->selectFile(info), 0u);
    m_qjModel->journal().clear();
    return sam;
  }

  // The SAM commands (INS bytes of the T=0 headers) since the journal was cleared.
  std::vector<Bytes> samCommands() const {
    std::vector<Bytes> commands;
    for (const auto& command : m_qjModel->journal().commands()) commands.push_back(command);
    return commands;
  }
  // The data of the first SAM command with instruction `ins`, or empty.
  Bytes samData(uint8_t ins) const {
    for (const auto& c : samCommands())
      if (c.size() >= 5 && c[0] == 0x80 && c[1] == ins) return Bytes(c.begin() + 5, c.end());
    return {};
  }
  bool samSent(uint8_t ins) const { return !samData(ins).empty(); }

  // A create of a layout this side never personalises: refused by name, nothing sent, and
  // the card in use left as it is.
  void expectCreateRefusedUnchanged(RFID::CardReader& made, const std::string& layout) {
    ASSERT_TRUE(made.read(0, 0));
    const Json before = cardState();
    clearJournals();
    EXPECT_FALSE(made.create(false));
    EXPECT_EQ(made.error().what(),
              "create: this side does not personalise " + layout + " cards; the card was not changed");
    EXPECT_EQ(cardExchanges(), 0u);
    EXPECT_EQ(cardState(), before);
  }

  std::shared_ptr<Sim::QjSam> m_qjModel;
};

}  // namespace CardsTest
