#pragma once
// The models a rule table (CardRules.h) runs on: one card in the field of a simulated driver, the
// device's SAMs, and what a SAM holds that a write may spend.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Korvel/Readers/CardReader.h"
#include "Korvel/Readers/CardReaderFactory.h"
#include "Korvel/Values/Card.h"
#include "NFC/Common/ISO14443.h"
#include "NFC/Common/Tag.h"
#include "core/VariantMap.h"
#include "sim/driver/Driver.h"
#include "sim/models/cards/CardModel.h"
#include "sim/models/common/Json.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"
#include "tests/cards/RuleMarks.h"
#include "tests/shared/SamSlots.h"

namespace CardRules {

using Bytes = std::vector<uint8_t>;
using LinuxLib::Variant;
using LinuxLib::VariantMap;
using Sim::Json;

using SamSlots::SamKind;

// Which commands of a card family change what the card holds.
enum class Family { DESFire, Ultralight };

// ---- The models ----

// One card in the field of a simulated driver and the device's SAMs in its slots, as the card
// manager hands them to a layout.
class Rig {
 public:
  static constexpr int Slots = 4;

  using Sam = SamSlots::Sam;
  using State = std::shared_ptr<const Sim::ModelState>;
  struct Snapshot {
    State card;
    std::vector<std::pair<Sim::Model*, State>> sams;
  };

  // Puts `card` in the field in place of any other and finds it.
  void place(std::shared_ptr<Sim::CardModel> card) {
    m_card = std::move(card);
    m_driver->placeCard(m_card);
    activate();
  }
  // A new activation, as at the next tap: a card that left the field is put back first.
  void activate() {
    m_card->faults().clear();
    if (!m_card->present()) m_card->place();
    int type = 0;
    Bytes uid, ats;
    if (!m_driver->searchTag(type, uid, ats, 0))
      throw std::runtime_error("the card in the field is not found");
    m_tag = NFC::Tag::make(m_channel, type, uid, ats);
  }
  Sim::CardModel& card() const { return *m_card; }
  const std::shared_ptr<NFC::Tag>& tag() const { return m_tag; }

  // A SAM of the device, after those added before.
  template <class Model>
  void addSam(SamKind kind, std::shared_ptr<Model> model) {
    const Bytes atr = model->atr();
    m_sams.push_back({kind, std::move(model), atr});
    connectSams();
  }
  const std::vector<Sam>& samsInSlots() const { return m_sams; }
  // The state a SAM holds now. A state taken before is handed out again while the SAM holds
  // it: a SAM's state is taken before and after every step, and most steps leave it as it was.
  State stateOf(const Sim::Model& sam) const {
    State& last = m_samStates[&sam];
    if (!last || !sam.holds(*last)) last = sam.state();
    return last;
  }
  // The device's SAMs in another order (or others): slot 0 holds the first.
  void useSams(std::vector<Sam> sams) {
    m_sams = std::move(sams);
    connectSams();
  }
  // The SAM objects the card manager would hand over, in slot order.
  const RFID::CardReaderFactory::Sams& sams() const { return m_samObjects; }

  // The reader the card manager's factory makes for the card in the field.
  std::shared_ptr<RFID::CardReader> reader(const std::string& templateName, unsigned aid = 0) const {
    auto reader = RFID::CardReaderFactory::createFromTemplateName(templateName, m_tag, m_samObjects, aid);
    if (!reader) throw std::runtime_error("no reader for the template " + templateName);
    return reader;
  }

  Snapshot snapshot() const {
    Snapshot s{m_card->state(), {}};
    for (const Sam& sam : m_sams) s.sams.emplace_back(sam.model.get(), stateOf(*sam.model));
    return s;
  }
  // The card and the SAMs as they were, the card found again and the SAMs powered up again.
  void restore(const Snapshot& s) {
    m_card->setState(*s.card);
    for (const auto& [model, state] : s.sams) model->setState(*state);
    for (const Sam& sam : m_sams) sam.model->faults().clear();
    activate();
    connectSams();
  }

  // The SAMs alone as they were, powered up again; the card stays as it is.
  void restoreSams(const Snapshot& s) {
    for (const auto& [model, state] : s.sams) model->setState(*state);
    for (const Sam& sam : m_sams) sam.model->faults().clear();
    connectSams();
  }

  void clearJournals() {
    m_card->journal().clear();
    for (const Sam& sam : m_sams) sam.model->journal().clear();
  }
  std::vector<Bytes> cardCommands() const { return m_card->journal().commands(); }
  size_t samExchanges() const {
    size_t n = 0;
    for (const Sam& sam : m_sams) n += sam.model->journal().size();
    return n;
  }

 private:
  void connectSams() {
    auto objects = SamSlots::connect(m_driver, Slots, m_sams);
    if (!objects) throw std::runtime_error("a SAM does not power up");
    m_samObjects = std::move(*objects);
  }

  std::shared_ptr<Sim::Driver> m_driver = std::make_shared<Sim::Driver>(Slots);
  std::shared_ptr<NFC::ISO14443> m_channel = std::make_shared<NFC::ISO14443>(m_driver);
  std::shared_ptr<Sim::CardModel> m_card;
  std::shared_ptr<NFC::Tag> m_tag;
  std::vector<Sam> m_sams;
  RFID::CardReaderFactory::Sams m_samObjects;
  mutable std::map<const Sim::Model*, State> m_samStates;
};

// What a SAM holds that a write may spend (`Layout::samLedger`), as it was at one moment. A
// ledger taken from a SAM keeps the SAM's state: equal states hold equal ledgers, so a ledger
// is made JSON only when states differ, to be compared or added up.
class Ledger {
 public:
  using Pick = std::function<Json(const Json& samState)>;
  Ledger(Rig::State state, Pick pick) : m_held(std::make_shared<Held>(Held{std::move(state), std::move(pick), {}})) {}
  explicit Ledger(Json json) : m_held(std::make_shared<Held>(Held{nullptr, {}, std::move(json)})) {}

  const Json& json() const {
    Held& held = *m_held;
    if (!held.json) held.json = held.pick ? held.pick(held.state->toJson()) : held.state->toJson();
    return *held.json;
  }
  bool operator==(const Ledger& other) const {
    const Rig::State &mine = m_held->state, &theirs = other.m_held->state;
    if (mine && theirs && (mine == theirs || *mine == *theirs)) return true;
    return json() == other.json();
  }

 private:
  struct Held {
    Rig::State state;  // none: a ledger worked out, not taken
    Pick pick;
    std::optional<Json> json;
  };
  std::shared_ptr<Held> m_held;  // copies share the JSON once made
};
using Ledgers = std::vector<Ledger>;

}  // namespace CardRules
