#include "sim/models/cards/CardFactory.h"

#include "sim/models/cards/ClassicCard.h"
#include "sim/models/cards/DesfireCard.h"
#include "sim/models/cards/UltralightCard.h"
#include "sim/models/cards/UnknownCard.h"

namespace Sim {

std::unique_ptr<CardModel> loadCard(const Json& state) {
  std::string kind = state.is_object() ? state.value("kind", "") : "";
  std::unique_ptr<CardModel> card;
  if (kind == "desfire")
    card = std::make_unique<DesfireCard>();
  else if (kind == "ultralight")
    card = std::make_unique<UltralightCard>();
  else if (kind == "classic")
    card = std::make_unique<ClassicCard>();
  else if (kind == "unknown")
    card = std::make_unique<UnknownCard>();
  else
    throw StateError("'kind' names no card model: '" + kind + "'");
  card->loadState(state);
  return card;
}

}  // namespace Sim
