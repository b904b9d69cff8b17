/*
 * Holds a simulated card and its SAMs, and builds card readers on them. A successful activation
 * must come before a reader is asked for, since it produces the tag and the SAM objects the reader
 * is made from.
 */
#include "fuzz/support/LayoutDevice.h"

#include "NFC/Common/ISO14443.h"

namespace Fuzz {

LayoutDevice::LayoutDevice(std::shared_ptr<Sim::CardModel> card) {
  useCard(std::move(card));
}

void LayoutDevice::useCard(std::shared_ptr<Sim::CardModel> card) {
  m_card = std::move(card);
  m_card->journal().setCapacity(0);
  m_driver->placeCard(m_card);
}

// The pointer shared with the altered SAMs stays null through power-up and search and is set last,
// so a failed activation leaves alteration off.
bool LayoutDevice::activate(Input* altering) {
  *m_altering = nullptr;
  auto sams = SamSlots::connect(m_driver, Slots, m_sams);
  if (!sams) return false;
  m_samObjects = std::move(*sams);
  m_card->faults().clear();
  if (!m_card->present()) m_card->place();
  int type = 0;
  Bytes uid, ats;
  if (!m_driver->searchTag(type, uid, ats, 0)) return false;
  m_tag = NFC::Tag::make(std::make_shared<NFC::ISO14443>(m_driver), type, uid, ats);
  *m_altering = altering;
  return true;
}

std::shared_ptr<RFID::CardReader> LayoutDevice::reader(const std::string& name) const {
  return RFID::CardReaderFactory::createFromTemplateName(name, m_tag, m_samObjects, 0);
}

LayoutDevice::State LayoutDevice::save() const {
  State state{m_card->saveState(), {}};
  for (const SamSlots::Sam& sam : m_sams) state.sams.push_back(sam.model->saveState());
  return state;
}

void LayoutDevice::restore(const State& state) {
  m_card->loadState(state.card);
  // States are matched by index, so the SAMs must be those present at the save, in the same order.
  for (size_t n = 0; n < m_sams.size(); ++n) m_sams[n].model->loadState(state.sams[n]);
}

}  // namespace Fuzz
