#pragma once
// What every hardware stand-in offers: a frame in, an optional frame out, with a journal of the
// exchanges, armed faults, seedable randomness and its whole state as JSON. Card models add
// their ISO 14443 identity (CardModel.h); SAM models add ATR and APDU handling on top of this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "sim/models/common/Faults.h"
#include "sim/models/common/Journal.h"
#include "sim/models/common/Json.h"
#include "sim/models/common/Random.h"

namespace Sim {

struct Reply {
  std::optional<Bytes> frame;          // empty: no answer reached the reader
  std::chrono::milliseconds delay{0};  // how late the answer comes (a Late fault)
};

// A chip's non-volatile state held as values: what saveState writes as JSON, taken, compared and
// set back without that form, for tests that set chips back at every step. States of one model
// are equal exactly when their JSON forms are.
class ModelState {
 public:
  virtual ~ModelState() = default;
  virtual bool equals(const ModelState& other) const = 0;
  virtual Json toJson() const = 0;
};

inline bool operator==(const ModelState& a, const ModelState& b) {
  return a.equals(b);
}

// A model's own state values (a struct with operator== and toJson()) as a ModelState.
template <class Values>
class StateValues final : public ModelState {
 public:
  explicit StateValues(Values values) : m_values(std::move(values)) {}
  const Values& values() const { return m_values; }
  bool equals(const ModelState& other) const override {
    const auto* same = dynamic_cast<const StateValues*>(&other);
    return same && same->m_values == m_values;
  }
  Json toJson() const override { return m_values.toJson(); }

 private:
  Values m_values;
};

class Model {
 public:
  virtual ~Model() = default;

  // One exchange as the reader sees it: journal, armed faults and the model's own answer.
  Reply exchange(const Bytes& command);

  // In the field (cards) or in the slot (SAMs). Both put the chip through a power cycle, so
  // everything volatile (sessions, pending changes) is gone.
  bool present() const { return m_present; }
  void place();
  void remove();
  // How many power cycles (place() and remove()) the chip went through: a session begun before
  // the last one is gone.
  uint64_t powerCycles() const { return m_powerCycles; }

  Random& random() { return m_random; }
  Journal& journal() { return m_journal; }
  const Journal& journal() const { return m_journal; }
  FaultPlan& faults() { return m_faults; }

  // The chip's non-volatile state; loading also ends every volatile session.
  virtual Json saveState() const = 0;
  virtual void loadState(const Json& state) = 0;
  // The same state as values; a model without values of its own holds its JSON form.
  virtual std::shared_ptr<const ModelState> state() const;
  // Whether the chip holds `state` now, as `*state() == state` without the copy.
  virtual bool holds(const ModelState& state) const;
  // Sets a state taken from this model's kind back, ending every volatile session as
  // loadState does.
  virtual void setState(const ModelState& state);

  // A chip kept outside the process (a state file): `keep` is given the chip's state after each
  // exchange that changed it, before that exchange's answer leaves, as the chip keeps a write
  // the moment it answers; so nothing the chip answered is lost however the process ends. It
  // must not throw. An empty function keeps nothing.
  void keepStateWith(std::function<void(const Json&)> keep);

 protected:
  // The chip's answer to one command; empty when the chip stays silent.
  virtual std::optional<Bytes> respond(const Bytes& command) = 0;
  // Power lost or field reset: drop everything volatile.
  virtual void powerOff() = 0;
  // Whether the chip, present, takes commands now; one that does not stays silent.
  virtual bool listens() const { return true; }
  // Answers whose CRC the reader sees (ISO 14443-3 frames) can be broken in place; elsewhere the
  // reader drops a frame with a bad CRC, which the caller sees as no answer.
  virtual bool answersCarryCrc() const { return false; }
  // A forced status replaces the answer; chips that drop their session on any error do it here.
  virtual void afterForcedStatus(const Bytes& /*status*/) {}

  // Call before each non-volatile write unit. When the armed torn write strikes here,
  // `tornEffect` leaves the chip as a power loss during this write would, and the exchange ends
  // without an answer with the chip out of power.
  void nvWrite(const std::function<void()>& tornEffect = {});

 private:
  struct PowerLost {};

  void applyToAnswer(const Fault& fault, Reply& reply);
  // Gives the state to the keeper when the exchange changed it.
  void keepChanges();

  bool m_present = true;
  uint64_t m_powerCycles = 0;
  Random m_random;
  Journal m_journal;
  FaultPlan m_faults;
  std::function<void(const Json&)> m_keep;
  Json m_kept;  // the state the keeper was last given
};

}  // namespace Sim
