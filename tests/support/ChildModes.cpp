#include "ChildModes.h"

#include <vector>

namespace TestSupport {
namespace {

std::vector<ChildMode>& modes() {
  // Filled by the initialisers of several files, so built on first use.
  static std::vector<ChildMode> registered;
  return registered;
}

}  // namespace

bool registerChildMode(ChildMode mode) {
  modes().push_back(std::move(mode));
  return true;
}

std::optional<int> runChildMode() {
  for (const auto& mode : modes()) {
    if (const auto code = mode()) return code;
  }
  return std::nullopt;
}

}  // namespace TestSupport
