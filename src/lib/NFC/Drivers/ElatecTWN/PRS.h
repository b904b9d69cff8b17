#pragma once
// The transport of the Elatec TWN reader: its simple protocol in one of four framings (ASCII
// or binary, each with or without CRC), one command/answer exchange at a time. The framing is
// found once, by probing, when the object is built.

#include <cstdint>
#include <string>
#include <vector>

#include "net/SerialPort.h"

namespace ElatecTWN {

using Bytes = std::vector<uint8_t>;

class PRS {
 public:
  // Framing modes; bit 4 marks the CRC variants.
  enum Mode : uint8_t {
    Unknown = 0,
    Ascii = 1,
    Binary = 2,
    AsciiCrc = 17,
    BinaryCrc = 18,
    DetectionFailed = 255,
  };

  // Results of xfer() besides 0 and the reader's own status byte.
  enum Result : int { Ok = 0, Failed = -1, BadCrc = -2 };

  // What the Debug lines of an exchange show. Functions that carry a card's or a SAM's frames
  // hide everything past the function code and the answer's status byte: the NFC layer traces
  // those frames itself, with their secrets masked, and nothing below it may show them whole.
  enum class Trace { Whole, CodeOnly };

  // Opens the port at 115200 baud. Mode 0 detects the framing; an unopened port makes every
  // exchange fail, so detection then ends in 255.
  PRS(const std::string& device, uint8_t mode);
  ~PRS();
  PRS(const PRS&) = delete;
  PRS& operator=(const PRS&) = delete;

  uint8_t mode() const { return m_mode; }
  // The reader went away from its line; every exchange fails until a new transport is made.
  bool lost() const { return m_port.lost(); }

  // One exchange: 0 when the reader's status is 0, the status byte when it is not (the answer
  // payload is set in both cases), -1 when the exchange failed, -2 on a CRC mismatch.
  int xfer(uint16_t command, const Bytes* payload, Bytes* answer, Trace trace = Trace::Whole);

  uint8_t detectMode();

  // 0 with the raw answer, or -1.
  int xferBinary(const Bytes& frame, Bytes& answer);
  int xferAscii(const Bytes& frame, Bytes& answer);

  // CRC-16/MCRF4XX: reflected polynomial 0x8408, start 0xFFFF, no final complement.
  static uint16_t CRC(const Bytes& data);
  static uint16_t CRC(uint16_t crc, uint8_t byte);

 private:
  static constexpr int kBaudRate = 115200;
  static constexpr int kReadTimeoutMs = 1000;
  static constexpr int kProbeTimeoutMs = 100;

  bool usesCrc() const { return m_mode == AsciiCrc || m_mode == BinaryCrc; }
  bool usesBinary() const { return m_mode == Binary || m_mode == BinaryCrc; }
  static void appendCrc(Bytes& frame);
  // Logs one direction of the line; under Trace::CodeOnly only the first `shown` characters
  // of the text, the rest as '*'.
  void trace(const char* direction, const std::string& text, size_t shown) const;

  // Logs once that the device went away, when the failed exchange was the reason.
  void reportLoss();

  std::string m_device;
  LinuxLib::SerialPort m_port;
  bool m_lossReported = false;
  uint8_t m_mode = Unknown;
  Trace m_trace = Trace::Whole;  // of the exchange under way
};

}  // namespace ElatecTWN
