#pragma once
// Card models by the "kind" of their saved state, so prepared cards load from JSON alone.

#include <memory>

#include "sim/models/cards/CardModel.h"

namespace Sim {

// Throws StateError for an unknown kind or a broken state.
std::unique_ptr<CardModel> loadCard(const Json& state);

}  // namespace Sim
