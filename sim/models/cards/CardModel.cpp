#include "sim/models/cards/CardModel.h"

#include "sim/models/common/Crypto.h"

namespace Sim {

std::optional<CardIdentity> CardModel::activate() {
  if (!present()) return std::nullopt;
  place();
  m_activatedAt = powerCycles();
  return identity();
}

Bytes CardModel::withCrc(Bytes data) {
  return concat(data, Crypto::crcA(data));
}

std::optional<Bytes> CardModel::commandOf(const Bytes& frame) {
  if (frame.size() < 3) return std::nullopt;
  Bytes command = slice(frame, 0, frame.size() - 2);
  if (Crypto::crcA(command) != slice(frame, frame.size() - 2, 2)) return std::nullopt;
  return command;
}

}  // namespace Sim
