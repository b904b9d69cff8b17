#pragma once
// Tags spoken to in raw ISO 14443-3 frames (Ultralight, Classic): each command carries its
// CRC_A, and one-byte answers are ACKs or NAKs. Results share one code table.

#include <string>

#include "NFC/Common/Tag.h"

namespace NFC {

class FrameTag : public Tag {
 public:
  enum Error : int {
    None = 0,
    InvalidArgument = 1,
    InvalidCrc = 2,
    CounterOverflow = 3,
    EEPROMWriteError = 4,
    OtherError = 5,
    Timeout = 253,
    InvalidResponseSize = 254,
    Unknown = 255,
  };

  static constexpr uint8_t ACK = 0x0A;

  static std::string errorToStr(int error);
  static Error checkACK(uint8_t answer);
  // CRC_A of ISO/IEC 14443-3, sent low byte first.
  static uint16_t CRC(const Bytes& data);
  // Verdict only: empty 254; one byte its ACK/NAK code; dataLength + 2 bytes 0 or 2 by the CRC;
  // any other length 254.
  static Error checkResponse(const Bytes& answer, size_t dataLength);

  // From now on a command that follows a NAK, or a command left unanswered, first activates
  // the card again: after a NAK the chip answers nothing until it is woken and selected anew,
  // and after silence its state is unknown. When the search selects no card, or another one,
  // the command is not sent and fails as unanswered.
  void reactivateAfterRefusal() { m_reactivates = true; }

 protected:
  using Tag::Tag;

  static Bytes withCrc(Bytes command);
  static bool crcValid(const Bytes& answer) { return CRC(answer) == 0; }

  // Sends the command with its CRC. `secrets` counts over the frame as sent.
  bool transmit(const Bytes& command, Bytes& answer, const Log::Secrets& secrets = {});
  // A command answered by an ACK; a frame of `dataLength` bytes and the CRC is checked by its
  // CRC instead.
  Error sendExpectingAck(const Bytes& command, size_t dataLength, const Log::Secrets& secrets = {});
  // A command answered by `length` data bytes and the CRC; `data` is written only on success.
  // With `ackIsAnswer` a lone ACK is a valid answer and becomes the one output byte.
  Error sendExpectingData(const Bytes& command, size_t length, Bytes& data, bool ackIsAnswer = false,
                          const Log::Secrets& secrets = {});
  static Error checkDataAnswer(bool exchanged, const Bytes& answer, size_t length, Bytes& data,
                               bool ackIsAnswer = false);
  static bool isByte(int value) { return value >= 0 && value <= 0xFF; }

 private:
  bool m_reactivates = false;
  bool m_mayBeIdle = false;
};

}  // namespace NFC
