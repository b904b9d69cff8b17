#pragma once
// Logging front end of the NFC layer: a fixed 12-character module prefix per line, modules
// switched on and off through one process-wide mask, and hex traces of card and SAM traffic.
// Everything goes to the core log at Debug level.
//
// Secrets (passwords, keys, their acknowledgements) must never reach a trace: the command
// sets tell the channels which bytes of a frame to hide, and the trace shows each hidden
// byte as "**", keeping the header bytes and the length.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/Driver.h"

namespace NFC {

// A run of bytes a trace hides: `length` bytes from `offset`, clipped to the frame. Frames
// shorter than `shortest` are shown whole (a one-byte ACK or NAK tells no secret).
struct TraceMask {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t shortest = 0;

  static TraceMask none() { return {}; }
  static TraceMask from(std::size_t offset) { return {offset, std::numeric_limits<std::size_t>::max(), 0}; }
  static TraceMask all() { return from(0); }
  TraceMask unlessShorterThan(std::size_t frameLength) const { return {offset, length, frameLength}; }
  bool covers(std::size_t index, std::size_t frameLength) const {
    return frameLength >= shortest && index >= offset && index - offset < length;
  }
};

// What the trace of one exchange hides, in the command and in the answer. For ISO 7816
// exchanges the masks count from the first data byte; the header is always shown.
struct TraceSecrets {
  TraceMask command;
  TraceMask answer;

  // The steps of a challenge-response authentication over the air: the command code and the
  // status byte stay, the random numbers' cryptograms after them are hidden. The opening step
  // names only a key; every later step carries a cryptogram in both directions.
  static TraceSecrets authenticationStart() { return {TraceMask::none(), TraceMask::from(1)}; }
  static TraceSecrets authenticationStep() { return {TraceMask::from(1), TraceMask::from(1)}; }
};

class Log {
 public:
  enum Module : unsigned {
    NFCReader = 1,
    NFCCrypto = 2,
    Card = 4,
    SAM = 8,
    ISO7816 = 16,
    ISO14443 = 32,
  };

  using Mask = TraceMask;
  using Secrets = TraceSecrets;

  Log() = delete;

  static void enable(Module module);
  static void disable(Module module);
  static bool enabled(Module module);
  // "[NFCReader] " and the like: always 12 characters.
  static std::string prefix(Module module);

  static void print(Module module, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void print(Module module, const std::string& text);

  static void outgoingPICC(const Bytes& frame, const Mask& hide = {});
  static void incomingPICC(const Bytes& frame, const Mask& hide = {});
  static void outgoingPDU(const Driver::TPDUHeader& header, const Bytes* data, const Mask& hide = {});
  static void outgoingPDU(const Driver::APDUHeader& header, const Bytes* data, const Mask& hide = {});
  static void incomingPDU(const Bytes* data, int sw, const Mask& hide = {});

  // Upper-case hex with the hidden bytes as "**".
  static std::string maskedHex(const Bytes& bytes, const Mask& hide);
};

}  // namespace NFC
