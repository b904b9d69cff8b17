#pragma once
// An ISO 14443-4 card that the service has no layout for: a random UID and ATS, silence to
// every native command (GetVersion included), and "instruction not supported" to ISO 7816
// commands. The identity may be chosen to look like a known card family on purpose.

#include "sim/models/cards/CardModel.h"

namespace Sim {

class UnknownCard : public CardModel {
 public:
  // ATQA 0x0344 with SAK 0x20 is what a DESFire announces: the reader takes the card for one
  // until it fails to answer.
  explicit UnknownCard(uint64_t seed = 1, uint16_t atqa = 0x0344, uint8_t sak = 0x20);

  CardIdentity identity() const override { return m_identity; }
  CardLink link() const override { return CardLink::Iso14443_4; }
  Json saveState() const override;
  void loadState(const Json& state) override;

 protected:
  std::optional<Bytes> respond(const Bytes& command) override;
  void powerOff() override {}

 private:
  CardIdentity m_identity;
};

}  // namespace Sim
