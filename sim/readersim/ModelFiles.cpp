#include "sim/readersim/ModelFiles.h"

#include <functional>
#include <map>

#include "sim/models/cards/CardFactory.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"

namespace Sim::ModelFiles {

namespace {

template <typename Sam>
SamFile loadedSam(const Json& state) {
  auto sam = std::make_shared<Sam>();
  sam->loadState(state);
  return {sam, sam->atr()};
}

// SAM states name their model under "model".
const std::map<std::string, std::function<SamFile(const Json&)>>& samFactories() {
  static const std::map<std::string, std::function<SamFile(const Json&)>> factories = {
      {"MIFARE SAM", &loadedSam<MifareSam>},
      {"QJ SAM", &loadedSam<QjSam>},
  };
  return factories;
}

}  // namespace

std::shared_ptr<CardModel> loadCard(const std::filesystem::path& path) {
  return Sim::loadCard(loadJsonFile(path));
}

SamFile loadSam(const std::filesystem::path& path) {
  const Json state = loadJsonFile(path);
  const std::string model = state.is_object() ? state.value("model", "") : "";
  auto factory = samFactories().find(model);
  if (factory == samFactories().end()) throw StateError(path.string() + ": no SAM model '" + model + "'");
  return factory->second(state);
}

}  // namespace Sim::ModelFiles
