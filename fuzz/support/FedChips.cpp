/*
 * Both models disregard the command they get and hold the input by reference, so it must outlive
 * the reader and its SAMs. A length byte of 0 and a spent input both end in no answer.
 */
#include "fuzz/support/FedChips.h"

namespace Fuzz {

std::optional<Sim::Bytes> FedCard::respond(const Sim::Bytes&) {
  Sim::Bytes answer = m_input.chunk();
  if (answer.empty()) return std::nullopt;
  return answer;
}

std::optional<Sim::Bytes> FedSam::respond(const Sim::Bytes&) {
  Sim::Bytes answer = m_input.chunk();
  if (answer.empty()) return std::nullopt;
  return answer;
}

FedReader::FedReader(Input& input, Sim::CardIdentity identity, Sim::CardLink link, int slots)
    : driver(std::make_shared<Sim::Driver>(slots)), m_input(input) {
  driver->placeCard(std::make_shared<FedCard>(input, std::move(identity), link));
  if (driver->searchTag(type, uid, ats, 0)) m_card = std::make_shared<NFC::ISO14443>(driver);
}

std::shared_ptr<NFC::ISO7816> FedReader::sam(int slot, const Sim::Bytes& atr) {
  driver->insertSam(slot, std::make_shared<FedSam>(m_input), atr);
  auto channel = std::make_shared<NFC::ISO7816>(driver, slot);
  Sim::Bytes answer;
  // When power-on fails the model stays in its slot; only the channel is dropped.
  return channel->powerOn(&answer) ? channel : nullptr;
}

}  // namespace Fuzz
