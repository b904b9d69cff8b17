#pragma once
// An Ultralight card model in the field of a simulated driver, with SAM models in its slots:
// what the ticket rigs have in common. Each rig adds its layouts, keys and SAM set-up.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NFC/Common/ISO14443.h"
#include "NFC/Common/ISO7816.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/UltralightCard.h"
#include "tests/support/TestSupport.h"

namespace UltralightTest {

class UltralightRig : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;

  explicit UltralightRig(int samSlots) : m_driver(std::make_shared<Sim::Driver>(samSlots)) {}

  // A blank card of `variant` in the field in place of the one there, found.
  void placeCard(Sim::UltralightCard::Variant variant, const Bytes& uid) {
    m_card = std::make_shared<Sim::UltralightCard>(variant, uid);
    m_driver->placeCard(m_card);
    activate();
  }

  // A new activation, as the next search finds the card: after a refusal, a tear or a new tap.
  void activate() {
    if (!m_card->present()) m_card->place();
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
  }

  // Puts `model` in `slot` and powers it: the channel to it and its ATR.
  template <class SamModel>
  std::pair<std::shared_ptr<NFC::ISO7816>, Bytes> powerSam(int slot, std::shared_ptr<SamModel> model) {
    m_driver->insertSam(slot, std::move(model));
    auto channel = std::make_shared<NFC::ISO7816>(m_driver, slot);
    Bytes atr;
    EXPECT_TRUE(channel->powerOn(&atr));
    return {channel, atr};
  }

  // Puts bytes on the card from page `first` on, as any earlier writer left them.
  void putPages(size_t first, const Bytes& bytes) {
    Sim::Json state = m_card->saveState();
    Bytes memory = TestSupport::fromHex(state["pages"].get<std::string>());
    std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<long>(first * 4));
    state["pages"] = TestSupport::toHex(memory);
    m_card->loadState(state);
    activate();
  }
  Bytes pages(size_t first, size_t count) const {
    Bytes out;
    for (size_t p = first; p < first + count; ++p) {
      const Bytes page = m_card->page(p);
      out.insert(out.end(), page.begin(), page.end());
    }
    return out;
  }

  // The card's commands by their code, in order.
  std::vector<uint8_t> cardCommands() const {
    std::vector<uint8_t> codes;
    for (const auto& command : m_card->journal().commands())
      if (!command.empty()) codes.push_back(command[0]);
    return codes;
  }
  // The pages the card was sent WRITE commands for, in order.
  std::vector<int> writtenPages() const {
    constexpr uint8_t kWrite = 0xA2;
    std::vector<int> written;
    for (const auto& command : m_card->journal().commands())
      if (command.size() > 1 && command[0] == kWrite) written.push_back(command[1]);
    return written;
  }

  std::shared_ptr<Sim::Driver> m_driver;
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::UltralightCard> m_card;
  std::shared_ptr<NFC::Tag> m_tag;
};

}  // namespace UltralightTest
