#include "sim/models/sams/Apdu.h"

namespace Sim {

std::optional<Apdu> Apdu::parse(const Bytes& command) {
  if (command.size() < 4) return std::nullopt;
  Apdu apdu;
  apdu.cla = command[0];
  apdu.ins = command[1];
  apdu.p1 = command[2];
  apdu.p2 = command[3];
  if (command.size() == 5) apdu.le = command[4];
  if (command.size() > 5) {
    const size_t lc = command[4];
    if (lc == 0 || (command.size() != 5 + lc && command.size() != 6 + lc)) return std::nullopt;
    apdu.data = slice(command, 5, lc);
    if (command.size() == 6 + lc) apdu.le = command.back();
  }
  return apdu;
}

Bytes answer(uint16_t status, const Bytes& data) {
  Bytes out(data);
  out.push_back(uint8_t(status >> 8));
  out.push_back(uint8_t(status));
  return out;
}

std::optional<std::optional<Bytes>> ppsExchange(const Bytes& command) {
  if (command.size() < 3 || command.size() > 6 || command[0] != 0xFF) return std::nullopt;
  uint8_t check = 0;
  for (uint8_t byte : command) check ^= byte;
  if (check != 0) return std::optional<Bytes>{};
  return std::optional<Bytes>{command};
}

bool FrameChain::add(const Apdu& apdu) {
  if (!open()) m_data.clear();
  m_data.insert(m_data.end(), apdu.data.begin(), apdu.data.end());
  m_ins = apdu.p1 == 0xAF ? apdu.ins : 0;
  return !open();
}

void FrameChain::clear() {
  m_ins = 0;
  m_data.clear();
}

}  // namespace Sim
