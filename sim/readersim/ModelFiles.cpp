#include "sim/readersim/ModelFiles.h"

#include <functional>
#include <map>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"
#include "sim/models/sams/QjSam.h"

namespace Sim::ModelFiles {

namespace {

template <typename Made>
using Factories = std::map<std::string, std::function<Made(const Json&)>>;

template <typename Model>
std::shared_ptr<Model> loaded(const Json& state) {
  auto model = std::make_shared<Model>();
  model->loadState(state);
  return model;
}

const Factories<std::shared_ptr<CardModel>>& cardFactories() {
  static const Factories<std::shared_ptr<CardModel>> factories = {
      {"desfire", &loaded<DesfireCard>},
  };
  return factories;
}

template <typename Sam>
SamFile loadedSam(const Json& state) {
  std::shared_ptr<Sam> sam = loaded<Sam>(state);
  return {sam, sam->atr()};
}

const Factories<SamFile>& samFactories() {
  static const Factories<SamFile> factories = {
      {"MIFARE SAM", &loadedSam<MifareSam>},
      {"QJ SAM", &loadedSam<QjSam>},
  };
  return factories;
}

template <typename Made>
Made load(const Factories<Made>& factories, const std::filesystem::path& path, const char* what) {
  const Json state = loadJsonFile(path);
  // Card states name their model under "kind", SAM states under "model".
  const std::string kind = !state.is_object() ? "" : state.value("kind", state.value("model", ""));
  auto factory = factories.find(kind);
  if (factory == factories.end())
    throw StateError(path.string() + ": no " + what + " model of kind '" + kind + "'");
  return factory->second(state);
}

}  // namespace

std::shared_ptr<CardModel> loadCard(const std::filesystem::path& path) {
  return load(cardFactories(), path, "card");
}

SamFile loadSam(const std::filesystem::path& path) {
  return load(samFactories(), path, "SAM");
}

}  // namespace Sim::ModelFiles
