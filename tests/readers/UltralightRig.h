#pragma once
// An Ultralight card model in the field of the simulated driver (beside the SAM slots of the
// DESFire rig), the tag the search finds on it, and the card's journal as command codes.

#include "sim/models/cards/UltralightCard.h"
#include "tests/readers/DesfireRig.h"

namespace ManagerTest {

class UltralightRig : public DesfireRig {
 protected:
  void placeUltralight(Sim::UltralightCard::Variant variant) {
    m_ultralight = std::make_shared<Sim::UltralightCard>(variant);
    m_driver->placeCard(m_ultralight);
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
    clearJournal();
  }

  // A new activation after the card went quiet on a NAK, as the next search would do.
  void reactivate() {
    int type = 0;
    Bytes uid, ats;
    ASSERT_TRUE(m_driver->searchTag(type, uid, ats, 0));
  }

  void clearJournal() { m_ultralight->journal().clear(); }
  // The command codes the card received since the journal was cleared.
  std::vector<uint8_t> commandCodes() const {
    std::vector<uint8_t> codes;
    for (const auto& command : m_ultralight->journal().commands())
      if (!command.empty()) codes.push_back(command[0]);
    return codes;
  }
  // The WRITE commands received, as page numbers.
  std::vector<int> writtenPages() const {
    std::vector<int> pages;
    for (const auto& command : m_ultralight->journal().commands())
      if (command.size() > 1 && command[0] == 0xA2) pages.push_back(command[1]);
    return pages;
  }
  Bytes pages(size_t first, size_t count) const {
    Bytes out;
    for (size_t p = first; p < first + count; ++p) {
      const Bytes page = m_ultralight->page(p);
      out.insert(out.end(), page.begin(), page.end());
    }
    return out;
  }

  std::shared_ptr<Sim::UltralightCard> m_ultralight;
};

}  // namespace ManagerTest
