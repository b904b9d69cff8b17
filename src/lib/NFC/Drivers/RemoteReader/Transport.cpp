#include "NFC/Drivers/RemoteReader/Transport.h"

#include <algorithm>
#include <array>
#include <exception>

#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;
using LinuxLib::String;

namespace RemoteReader {

namespace {

constexpr size_t kFrameHeader = 3;  // start byte and length
constexpr size_t kCrcSize = 2;
// The command item at the start of a request: tag 1, length 1, the code.
constexpr size_t kCommandItem = 4;

constexpr std::array<uint16_t, 256> crcTable() {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    table[byte] = crc;
  }
  return table;
}

// The message a terminal's "rz" stands for: the firmware transfer command.
const Bytes kReceiverStarted = {0x01, 0x00, 0x01, 0x07};

}  // namespace

uint16_t Transport::crc16(uint16_t crc, const Bytes& bytes) {
  static constexpr std::array<uint16_t, 256> table = crcTable();
  for (uint8_t byte : bytes) crc = static_cast<uint16_t>(crc << 8 ^ table[(crc >> 8 ^ byte) & 0xFF]);
  return crc;
}

Bytes Transport::frame(const Bytes& payload) {
  Bytes frame = {kStartOfFrame, static_cast<uint8_t>(payload.size() >> 8),
                 static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint16_t crc = crc16(0xFFFF, frame);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

void Transport::traceFrame(const char* direction, const Bytes& frame, Trace trace) const {
  if (trace == Trace::Whole) {
    Log::debug("%s %s (% 3d) : %s", m_family.logPrefix.c_str(), direction, static_cast<int>(frame.size()),
               String::toHex(frame).c_str());
    return;
  }
  const size_t shown = std::min(frame.size(), kFrameHeader + kCommandItem);
  Log::debug("%s %s (% 3d) : %s + %d bytes", m_family.logPrefix.c_str(), direction,
             static_cast<int>(frame.size()),
             String::toHex(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(shown))).c_str(),
             static_cast<int>(frame.size() - shown));
}

bool Transport::transmit(const Message& message, Trace trace) {
  const Bytes payload = message.serialize();
  if (payload.size() > kLongestPayload) {
    Log::error("%s Message too long for one frame (%d bytes)", m_family.logPrefix.c_str(),
               static_cast<int>(payload.size()));
    return false;
  }
  const Bytes wire = frame(payload);
  traceFrame("TX", wire, trace);
  return m_link.write(wire);
}

bool Transport::waitUntil(Deadline deadline) {
  using std::chrono::milliseconds;
  const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= milliseconds(0)) return false;
  try {
    m_link.setReadTimeout(static_cast<int>(left.count()));
  } catch (const std::exception& e) {
    Log::error("%s Cannot set the read time-out: %s", m_family.logPrefix.c_str(), e.what());
    return false;
  }
  return true;
}

Bytes Transport::readUntil(size_t count, Deadline deadline) {
  Bytes bytes;
  while (bytes.size() < count && waitUntil(deadline)) {
    const Bytes some = m_link.readSome(count - bytes.size());
    if (some.empty()) break;
    bytes.insert(bytes.end(), some.begin(), some.end());
  }
  return bytes;
}

std::shared_ptr<Message> Transport::receive(int timeoutMs, Trace trace, ReceiverStart receiverStart) {
  // A wait of 0 would not wait at all on a serial line and for ever on a socket.
  const auto wait = std::chrono::milliseconds(std::max(timeoutMs, 1));
  const Deadline huntEnd = std::chrono::steady_clock::now() + wait;
  // Hunting for the start byte; everything else is noise, but for a "rz" when recognised.
  bool afterR = false;
  int noise = 0;
  for (; waitUntil(huntEnd); ++noise) {
    const std::optional<uint8_t> byte = m_link.read();
    if (!byte) return nullptr;
    if (*byte == kStartOfFrame) return readFrame(std::chrono::steady_clock::now() + wait, trace);
    if (receiverStart == ReceiverStart::Recognised) {
      if (afterR && *byte == 'z') return Message::make(kReceiverStarted);
      afterR = *byte == 'r';
    }
  }
  if (noise > 0) Log::error("%s No frame within %d ms, only noise", m_family.logPrefix.c_str(), timeoutMs);
  return nullptr;
}

std::shared_ptr<Message> Transport::readFrame(Deadline deadline, Trace trace) {
  const Bytes length = readUntil(2, deadline);
  if (length.size() < 2) return nullptr;
  const size_t payloadSize = static_cast<size_t>(length[0]) << 8 | length[1];
  const Bytes rest = readUntil(payloadSize + kCrcSize, deadline);
  if (rest.size() < payloadSize + kCrcSize) {
    if (std::chrono::steady_clock::now() >= deadline)
      Log::error("%s Frame of %d bytes not whole in time (%d came)", m_family.logPrefix.c_str(),
                 static_cast<int>(payloadSize), static_cast<int>(rest.size()));
    return nullptr;
  }

  Bytes wire = {kStartOfFrame, length[0], length[1]};
  wire.insert(wire.end(), rest.begin(), rest.end());
  traceFrame("RX", wire, trace);
  const Bytes payload(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(payloadSize));
  const uint16_t expected = crc16(crc16(0xFFFF, {kStartOfFrame, length[0], length[1]}), payload);
  const uint16_t received = static_cast<uint16_t>(rest[payloadSize] << 8 | rest[payloadSize + 1]);
  if (expected != received) {
    Log::error("%s CRC Error (exp=%04X, recv=%04X)", m_family.logPrefix.c_str(), expected, received);
    return nullptr;
  }
  return Message::make(payload);
}

std::shared_ptr<Message> Transport::transceive(const Message& message, int timeoutMs, Trace trace) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!transmit(message, trace)) return nullptr;
  return receive(timeoutMs, trace);
}

}  // namespace RemoteReader
