#include "sim/driver/ScriptedCard.h"

#include "sim/models/common/Crypto.h"

namespace Sim {

void ScriptedCard::answerWithCrc(const Bytes& data) {
  answer(concat(data, Crypto::crcA(data)));
}

std::optional<Bytes> ScriptedCard::respond(const Bytes&) {
  if (m_script.empty()) return std::nullopt;
  // Swapped out, not moved: GCC 12 takes a moved-from optional vector for uninitialised.
  std::optional<Bytes> next;
  next.swap(m_script.front());
  m_script.pop_front();
  return next;
}

}  // namespace Sim
