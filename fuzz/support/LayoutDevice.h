#pragma once
// A device with one card model in the field and SAM models in its slots 0, 1, ..., as the card
// manager hands them to a layout: the targets that drive card layouts on real card models
// issue a card once, then restore it before each run. The SAMs' answers may be altered by the
// run's input (AlteredSam). The models keep no journal: the targets read none, and one that
// grows through the runs has libFuzzer run its leak check after each.

#include <memory>
#include <string>
#include <vector>

#include "Korvel/Readers/CardReaderFactory.h"
#include "fuzz/support/AlteredSam.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/CardModel.h"
#include "tests/shared/SamSlots.h"

namespace Fuzz {

class LayoutDevice {
 public:
  explicit LayoutDevice(std::shared_ptr<Sim::CardModel> card);

  Sim::CardModel& card() { return *m_card; }
  // `card` in the field in place of the one there.
  void useCard(std::shared_ptr<Sim::CardModel> card);
  template <class Model>
  void addSam(SamSlots::SamKind kind, std::shared_ptr<Model> model) {
    const Bytes atr = model->atr();
    model->journal().setCapacity(0);
    auto altered = std::make_shared<AlteredSam>(std::move(model), m_altering);
    altered->journal().setCapacity(0);
    m_sams.push_back({kind, std::move(altered), atr});
  }

  // The card found (put back first if it left the field) and the SAMs powered up, as at a
  // tap, the card's faults cleared; SAM answers altered from `altering` (null: none). False
  // when the card is not found or a SAM does not power up.
  bool activate(Input* altering);
  // The reader the card manager's factory makes for the card; null for an unknown name.
  std::shared_ptr<RFID::CardReader> reader(const std::string& name) const;

  struct State {
    Sim::Json card;
    std::vector<Sim::Json> sams;
  };
  State save() const;
  // Throws Sim::StateError for a state the models refuse.
  void restore(const State& state);

 private:
  static constexpr int Slots = 2;
  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(Slots);
  std::shared_ptr<Sim::CardModel> m_card;
  std::vector<SamSlots::Sam> m_sams;
  std::shared_ptr<Input*> m_altering = std::make_shared<Input*>(nullptr);
  std::shared_ptr<NFC::Tag> m_tag;
  RFID::CardReaderFactory::Sams m_samObjects;
};

}  // namespace Fuzz
