#pragma once
// The reader's side of the Elatec simple protocol: cutting the byte stream into command frames
// in one of the four framings, and framing the answers. A frame that fails its checks (bad
// hex, bad CRC, too short) is dropped without an answer, as the reader does.

#include <optional>

#include "sim/models/common/Bytes.h"

namespace Sim {

class ElatecFraming {
 public:
  // The framing numbers the host's detection reports.
  enum Kind : uint8_t { Ascii = 1, Binary = 2, AsciiCrc = 17, BinaryCrc = 18 };

  explicit ElatecFraming(Kind kind) : m_kind(kind) {}
  // The kind for a framing number; empty for any other number.
  static std::optional<Kind> kindOf(int number);

  Kind kind() const { return m_kind; }
  bool binary() const { return m_kind == Binary || m_kind == BinaryCrc; }
  bool withCrc() const { return m_kind == AsciiCrc || m_kind == BinaryCrc; }

  // Takes one byte; a command frame (function code and parameters, CRC removed) once one is
  // complete and valid.
  std::optional<Bytes> feed(uint8_t byte);
  // True while part of a frame is buffered.
  bool midFrame() const { return !m_buffer.empty(); }
  void dropPartial() { m_buffer.clear(); }

  // The wire form of an answer (status byte and payload); `breakCrc` spoils its CRC.
  Bytes frame(const Bytes& answer, bool breakCrc = false) const;

  // CRC-16/MCRF4XX as the reader computes it, sent low byte first.
  static uint16_t crc(const Bytes& data);

 private:
  std::optional<Bytes> complete(const Bytes& frame) const;

  Kind m_kind;
  Bytes m_buffer;
};

}  // namespace Sim
