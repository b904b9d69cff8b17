#include "sim/readersim/ModelFiles.h"

#include <functional>
#include <map>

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
  static const Factories<std::shared_ptr<CardModel>> factories = {};
  return factories;
}

const Factories<SamFile>& samFactories() {
  static const Factories<SamFile> factories = {};
  return factories;
}

template <typename Made>
Made load(const Factories<Made>& factories, const std::filesystem::path& path, const char* what) {
  const Json state = loadJsonFile(path);
  const std::string kind = state.is_object() ? state.value("kind", "") : "";
  auto factory = factories.find(kind);
  if (factory == factories.end())
    throw StateError(path.string() + ": no " + what + " model of kind '" + kind + "'");
  return factory->second(state);
}

}  // namespace

std::shared_ptr<CardModel> loadCard(const std::filesystem::path& path) {
  return load(cardFactories(), path, "card");
}

SamFile loadSam(const std::filesystem::path& path) { return load(samFactories(), path, "SAM"); }

}  // namespace Sim::ModelFiles
