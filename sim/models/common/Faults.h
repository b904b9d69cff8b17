#pragma once
// Faults a test arms on a model. Exchange faults apply to one exchange, counted from the next
// one; a torn write strikes at the Nth non-volatile write from now, wherever it falls.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "sim/models/common/Bytes.h"

namespace Sim {

struct Fault {
  enum class Kind {
    Silence,     // the command is lost: nothing happens, no answer
    LostAnswer,  // the command is carried out, its answer is lost
    Late,        // the answer comes after `delay`
    Short,       // only the first `keep` bytes of the answer arrive
    BadCrc,      // the answer's CRC is broken (the reader sees no valid frame where it checks the CRC)
    BadMac,      // one bit of the answer's trailing MAC is flipped
    Status,      // the model answers `status` without carrying out the command
    Removal,     // the card leaves the field before the command: no answer, power lost
    GoneAfter,   // the command is carried out, then the card leaves the field before it answers
    DataLength,  // an APDU answer's data (all before its two status bytes) `change` bytes longer
                 // (0xA5 added) or shorter, its status kept; an answer without data is left alone
  };

  Kind kind = Kind::Silence;
  std::chrono::milliseconds delay{0};
  size_t keep = 0;
  int change = 0;
  Bytes status;

  static Fault silence() { return make(Kind::Silence); }
  static Fault lostAnswer() { return make(Kind::LostAnswer); }
  static Fault late(std::chrono::milliseconds d) {
    Fault f = make(Kind::Late);
    f.delay = d;
    return f;
  }
  static Fault shortAnswer(size_t keep) {
    Fault f = make(Kind::Short);
    f.keep = keep;
    return f;
  }
  static Fault badCrc() { return make(Kind::BadCrc); }
  static Fault badMac() { return make(Kind::BadMac); }
  static Fault forcedStatus(Bytes status) {
    Fault f = make(Kind::Status);
    f.status = std::move(status);
    return f;
  }
  static Fault removal() { return make(Kind::Removal); }
  static Fault goneAfter() { return make(Kind::GoneAfter); }
  static Fault dataLength(int change) {
    Fault f = make(Kind::DataLength);
    f.change = change;
    return f;
  }

  std::string name() const;

 private:
  static Fault make(Kind kind) {
    Fault f;
    f.kind = kind;
    return f;
  }
};

class FaultPlan {
 public:
  // Arms `fault` for the exchange `after` exchanges from now (0: the next one).
  void inject(Fault fault, size_t after = 0) { m_pending[m_exchanges + after] = std::move(fault); }
  // Arms `fault` for the `nth` next exchange (1: the next one) whose command has the code
  // `code` (a DESFire command's first byte, or its instruction byte inside an ISO 7816
  // wrapping), whenever it comes.
  void injectAtCommand(Fault fault, uint8_t code, size_t nth = 1) {
    m_atCommand[code] = {nth, std::move(fault)};
  }
  // The `nth` non-volatile write from now (1: the next one) is torn: power is lost during it.
  void tearAtWrite(size_t nth) { m_tearAt = m_writes + nth; }
  void clear();

  // Called by the model: the fault for the exchange of `command` now starting, if one is armed.
  std::optional<Fault> nextExchange(const Bytes& command);
  // Called by the model before each non-volatile write; true when this write is torn.
  bool nextWriteTears();

 private:
  size_t m_exchanges = 0;
  size_t m_writes = 0;
  std::map<size_t, Fault> m_pending;
  std::map<uint8_t, std::pair<size_t, Fault>> m_atCommand;  // commands of the code still to come, the fault
  std::optional<size_t> m_tearAt;
};

}  // namespace Sim
