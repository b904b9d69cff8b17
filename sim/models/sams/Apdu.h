#pragma once
// A short ISO/IEC 7816-4 command APDU as a SAM model receives it, and the answer it builds.

#include <optional>

#include "sim/models/common/Bytes.h"

namespace Sim {

struct Apdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  std::optional<uint8_t> le;

  // Cases 1 to 4 of short APDUs; empty when the bytes are no well-formed APDU.
  static std::optional<Apdu> parse(const Bytes& command);
};

// Answer data followed by the status word.
Bytes answer(uint16_t status, const Bytes& data = {});

// A protocol and parameters selection request (PPSS FF, PPS0, optional PPS1-3, PCK) is
// confirmed by its echo; one with a wrong check byte gets no answer. Empty for other bytes.
std::optional<std::optional<Bytes>> ppsExchange(const Bytes& command);

// The frames of one chained command: P1 AF announces more, the frame without it ends the
// command. A frame of another command breaks the chain (the SAM answers 6883).
class FrameChain {
 public:
  bool open() const { return m_ins != 0; }
  bool belongsTo(uint8_t ins) const { return !open() || m_ins == ins; }
  // Adds a frame; true when it was the last one, and `data()` holds everything.
  bool add(const Apdu& apdu);
  const Bytes& data() const { return m_data; }
  void clear();

 private:
  uint8_t m_ins = 0;
  Bytes m_data;
};

}  // namespace Sim
