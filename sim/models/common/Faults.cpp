#include "sim/models/common/Faults.h"

namespace Sim {

std::string Fault::name() const {
  switch (kind) {
    case Kind::Silence:
      return "silence";
    case Kind::LostAnswer:
      return "lost answer";
    case Kind::Late:
      return "late answer";
    case Kind::Short:
      return "short answer";
    case Kind::BadCrc:
      return "bad CRC";
    case Kind::BadMac:
      return "bad MAC";
    case Kind::Status:
      return "forced status";
    case Kind::Removal:
      return "removal";
    case Kind::GoneAfter:
      return "gone after the command";
    case Kind::DataLength:
      return change < 0 ? "answer data short" : "answer data long";
  }
  return "unknown";
}

void FaultPlan::clear() {
  m_pending.clear();
  m_atCommand.clear();
  m_tearAt.reset();
}

std::optional<Fault> FaultPlan::nextExchange(const Bytes& command) {
  const bool wrapped = command.size() > 1 && command[0] == 0x90;
  if (!command.empty()) {
    if (auto armed = m_atCommand.find(wrapped ? command[1] : command[0]);
        armed != m_atCommand.end() && --armed->second.first == 0) {
      ++m_exchanges;
      Fault fault = std::move(armed->second.second);
      m_atCommand.erase(armed);
      return fault;
    }
  }
  auto it = m_pending.find(m_exchanges++);
  if (it == m_pending.end()) return std::nullopt;
  Fault fault = std::move(it->second);
  m_pending.erase(it);
  return fault;
}

bool FaultPlan::nextWriteTears() {
  ++m_writes;
  if (!m_tearAt || *m_tearAt != m_writes) return false;
  m_tearAt.reset();
  return true;
}

}  // namespace Sim
