#include "sim/models/cards/UnknownCard.h"

namespace Sim {

UnknownCard::UnknownCard(uint64_t seed, uint16_t atqa, uint8_t sak) {
  random().reseed(seed);
  Bytes uid = random().bytes(7);
  uid[0] = 0x08;  // a random UID by ISO 14443-3
  // ATS: length, format byte T0 announcing TA, TB and TC, those three, then historical bytes.
  Bytes ats{0x00, 0x78, 0x80, 0x70, 0x02};
  Bytes historical = random().bytes(1 + random().bytes(1)[0] % 8);
  ats = concat(ats, historical);
  ats[0] = uint8_t(ats.size());
  m_identity = {uid, atqa, sak, ats};
}

std::optional<Bytes> UnknownCard::respond(const Bytes& command) {
  bool isoCommand = command.size() >= 4 && (command[0] == 0x00 || command[0] == 0x80 || command[0] == 0x90);
  if (isoCommand) return Bytes{0x6D, 0x00};
  return std::nullopt;
}

Json UnknownCard::saveState() const {
  return {{"kind", "unknown"},
          {"uid", bytesToJson(m_identity.uid)},
          {"atqa", m_identity.atqa},
          {"sak", m_identity.sak},
          {"ats", bytesToJson(m_identity.ats)}};
}

void UnknownCard::loadState(const Json& state) {
  if (!state.is_object() || state.value("kind", "") != "unknown")
    throw StateError("not an unknown-card state");
  CardIdentity identity{bytesAt(state, "uid"), uint16_t(numberAt(state, "atqa", 0xFFFF)),
                        uint8_t(numberAt(state, "sak", 0xFF)), bytesAt(state, "ats")};
  size_t uidLength = identity.uid.size();
  if (uidLength != 4 && uidLength != 7 && uidLength != 10)
    throw StateError("'uid' must hold 4, 7 or 10 bytes");
  if (identity.ats.empty() || identity.ats[0] != identity.ats.size())
    throw StateError("'ats' must start with its length");
  m_identity = identity;
}

}  // namespace Sim
