#include "NFC/Drivers/ElatecTWN/PRS.h"

#include <stdexcept>

#include "core/ByteStream.h"
#include "core/Log.h"
#include "core/String.h"

using LinuxLib::ByteBuilder;
using LinuxLib::ByteReader;
using LinuxLib::Log;
using LinuxLib::String;

namespace ElatecTWN {

namespace {

const Bytes kProbe = {0x00, 0x05};  // the USB-type query: every framing answers it

const char* detectionText(uint8_t mode) {
  switch (mode) {
    case PRS::Ascii:
      return "[PRS] Detected : ASCII (w/out CRC)";
    case PRS::Binary:
      return "[PRS] Detected : Binary (w/out CRC)";
    case PRS::AsciiCrc:
      return "[PRS] Detected : ASCII (w/ CRC)";
    case PRS::BinaryCrc:
      return "[PRS] Detected : Binary (w/ CRC)";
    default:
      return "[PRS] ERROR: Could not detect Elatec communication mode";
  }
}

}  // namespace

PRS::PRS(const std::string& device, uint8_t mode) : m_device(device), m_mode(mode) {
  m_port.open(device, kBaudRate, -1, 8, 1, 0);
  m_port.setReadTimeout(kReadTimeoutMs);
  m_port.setLowLatency(true);
  if (m_mode == Unknown) m_mode = detectMode();
}

PRS::~PRS() {
  m_port.close();
}

uint16_t PRS::CRC(uint16_t crc, uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  return crc;
}

uint16_t PRS::CRC(const Bytes& data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data) crc = CRC(crc, byte);
  return crc;
}

void PRS::appendCrc(Bytes& frame) {
  const uint16_t crc = CRC(frame);
  frame = ByteBuilder(std::move(frame)).le16(crc).take();
}

void PRS::trace(const char* direction, const std::string& text, size_t shown) const {
  std::string line = text;
  if (m_trace == Trace::CodeOnly) {
    const size_t end = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
    for (size_t i = shown; i < end; ++i) line[i] = '*';
  }
  Log::debug("[PRS] %s (%02d) %s", direction, static_cast<int>(text.size()), line.c_str());
}

int PRS::xfer(uint16_t command, const Bytes* payload, Bytes* answer, Trace trace) {
  m_trace = trace;
  ByteBuilder framed;
  framed.be16(command);
  if (payload) framed.bytes(*payload);
  Bytes frame = framed.take();
  if (usesCrc()) appendCrc(frame);

  Bytes raw;
  int result = usesBinary() ? xferBinary(frame, raw) : xferAscii(frame, raw);
  m_trace = Trace::Whole;
  if (result != Ok) {
    reportLoss();
    return Failed;
  }

  // Too short to hold the status byte (and the CRC where one travels): no valid answer.
  const size_t trailer = usesCrc() ? 2 : 0;
  if (raw.size() < 1 + trailer) return Failed;
  if (usesCrc()) {
    const uint16_t received = ByteReader(raw.cend() - 2, raw.cend()).le16();
    raw.resize(raw.size() - 2);
    if (received != CRC(raw)) return BadCrc;
  }
  if (answer) answer->assign(raw.begin() + 1, raw.end());
  return raw[0];
}

void PRS::reportLoss() {
  if (!m_port.lost() || m_lossReported) return;
  m_lossReported = true;
  Log::error("[PRS] ERROR: Device I/O error on %s: %s", m_device.c_str(), m_port.errorStr().c_str());
}

int PRS::xferBinary(const Bytes& frame, Bytes& answer) {
  const Bytes buffer = ByteBuilder().le16(static_cast<uint16_t>(frame.size())).bytes(frame).take();
  trace(">", String::toHex(buffer), 8);  // length and function code
  // A late answer to an earlier exchange must not pass for this one's.
  m_port.flush();
  if (m_port.writeBytes(buffer) <= 0) return Failed;

  Bytes length = m_port.readBytes(2);
  if (length.size() < 2) return Failed;
  const unsigned expected = ByteReader(length).le16();
  answer = m_port.readBytes(expected);
  if (answer.empty()) return Failed;
  trace("<", String::toHex(answer), 2);  // status byte
  // An answer cut short is not the answer: its end (status, data or CRC) is missing.
  return answer.size() == expected ? Ok : Failed;
}

int PRS::xferAscii(const Bytes& frame, Bytes& answer) {
  const std::string text = String::toHex(frame) + "\r";
  trace(">", text, 4);  // function code
  m_port.flush();
  if (m_port.writeBytes(text) <= 0) return Failed;

  const std::string line = m_port.getline();
  if (line.empty()) return Failed;
  trace("<", line, 2);  // status byte
  try {
    answer = String::fromHex(line);
  } catch (const std::exception& e) {
    Log::error("[PRS] ERROR: xferAscii() Exception : %s", e.what());
    return Failed;
  }
  return Ok;
}

uint8_t PRS::detectMode() {
  Log::debug("[PRS] Detecting Elatec communication mode...");
  m_port.setReadTimeout(kProbeTimeoutMs);

  Bytes probeWithCrc = kProbe;
  appendCrc(probeWithCrc);
  Bytes answer;
  uint8_t detected = DetectionFailed;
  if (xferBinary(kProbe, answer) == Ok) {
    detected = Binary;
  } else if (xferBinary(probeWithCrc, answer) == Ok) {
    detected = BinaryCrc;
  } else if (xferAscii(kProbe, answer) == Ok) {
    detected = Ascii;
  } else if (xferAscii(probeWithCrc, answer) == Ok) {
    detected = AsciiCrc;
  }

  if (detected == DetectionFailed)
    Log::error("%s", detectionText(detected));
  else
    Log::info("%s", detectionText(detected));
  m_port.setReadTimeout(kReadTimeoutMs);
  return detected;
}

}  // namespace ElatecTWN
