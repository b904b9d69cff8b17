#include "sim/models/cards/CardModel.h"

namespace Sim {

std::optional<CardIdentity> CardModel::activate() {
  if (!present()) return std::nullopt;
  place();
  return identity();
}

}  // namespace Sim
