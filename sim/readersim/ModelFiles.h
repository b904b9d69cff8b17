#pragma once
// Card and SAM models from their state files: "kind" names a card model, "model" a SAM model.

#include <filesystem>
#include <memory>

#include "sim/models/cards/CardModel.h"

namespace Sim::ModelFiles {

struct SamFile {
  std::shared_ptr<Model> model;
  Bytes atr;
};

// Throw StateError (or the JSON library's errors) for an unreadable file or an unknown kind.
std::shared_ptr<CardModel> loadCard(const std::filesystem::path& path);
SamFile loadSam(const std::filesystem::path& path);

}  // namespace Sim::ModelFiles
