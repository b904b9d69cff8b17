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

}  // namespace Sim
