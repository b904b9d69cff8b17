#pragma once
// What every hardware stand-in offers: a frame in, an optional frame out, with a journal of the
// exchanges, armed faults, seedable randomness and its whole state as JSON. Card models add
// their ISO 14443 identity (CardModel.h); SAM models add ATR and APDU handling on top of this.

#include <chrono>
#include <functional>
#include <optional>

#include "sim/models/common/Faults.h"
#include "sim/models/common/Journal.h"
#include "sim/models/common/Json.h"
#include "sim/models/common/Random.h"

namespace Sim {

struct Reply {
  std::optional<Bytes> frame;          // empty: no answer reached the reader
  std::chrono::milliseconds delay{0};  // how late the answer comes (a Late fault)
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

  Random& random() { return m_random; }
  Journal& journal() { return m_journal; }
  const Journal& journal() const { return m_journal; }
  FaultPlan& faults() { return m_faults; }

  // The chip's non-volatile state; loading also ends every volatile session.
  virtual Json saveState() const = 0;
  virtual void loadState(const Json& state) = 0;

 protected:
  // The chip's answer to one command; empty when the chip stays silent.
  virtual std::optional<Bytes> respond(const Bytes& command) = 0;
  // Power lost or field reset: drop everything volatile.
  virtual void powerOff() = 0;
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

  bool m_present = true;
  Random m_random;
  Journal m_journal;
  FaultPlan m_faults;
};

}  // namespace Sim
