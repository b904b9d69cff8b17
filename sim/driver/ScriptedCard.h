#pragma once
// A card whose answers the test writes in advance, for exact-frame tests of command sets and
// for answers no well-behaved card gives (short frames, stray bytes, broken CRCs). Each
// command takes the next scripted answer; an empty one, or an exhausted script, is silence.

#include <deque>
#include <optional>

#include "sim/models/cards/CardModel.h"

namespace Sim {

class ScriptedCard : public CardModel {
 public:
  explicit ScriptedCard(CardIdentity identity, CardLink link = CardLink::Iso14443_3)
      : m_identity(std::move(identity)), m_link(link) {}

  void answer(std::optional<Bytes> frame) { m_script.push_back(std::move(frame)); }
  // An answer followed by its CRC_A, low byte first.
  void answerWithCrc(const Bytes& data);
  size_t pending() const { return m_script.size(); }

  CardIdentity identity() const override { return m_identity; }
  CardLink link() const override { return m_link; }
  Json saveState() const override { return Json::object(); }
  void loadState(const Json&) override {}

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override {}
  // The script answers whenever the chip is there: it also stands in for SAMs, which a slot
  // powers without any activation. The readers keep a card's old session from it themselves.
  bool listens() const override { return present(); }

 private:
  CardIdentity m_identity;
  CardLink m_link;
  std::deque<std::optional<Bytes>> m_script;
};

}  // namespace Sim
