#include "sim/models/common/Journal.h"

namespace Sim {

std::vector<Bytes> Journal::commands() const {
  std::vector<Bytes> out;
  for (const auto& e : entries()) out.push_back(e.command);
  return out;
}

}  // namespace Sim
