#include "NFC/Drivers/Monet/SideChannelTransport.h"

#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;
using LinuxLib::String;

namespace MonetReader {

namespace {

constexpr int kDrainTimeoutMs = 1;
constexpr uint8_t kSamPassThroughAPDU = 0x62;
constexpr uint8_t kCardPassThroughAPDU = 0x41;
constexpr uint8_t kCardFrame = 0x4F;
constexpr uint8_t kTapResult = 0x53;
constexpr uint8_t kAnswerFlag = 0x80;

// How much of a frame (length prefix included) a trace may show: SAM APDUs carry keys (key
// changes, key entries, session material) and a tap result the card's token, so of those only
// the header goes out, with the length. Card frames carry passwords, their acknowledgements
// and authentication cryptograms: their command code only, and of an answer the status.
size_t traceableLength(const Bytes& frame) {
  if (frame.size() < 3) return frame.size();
  constexpr size_t kPrefix = 2;
  const uint8_t command = frame[2];
  if (command == kSamPassThroughAPDU)
    return std::min(frame.size(), kPrefix + 6);  // command, slot, CLA INS P1 P2
  if (command == (kSamPassThroughAPDU | kAnswerFlag))
    return std::min(frame.size(), kPrefix + 2);                           // command, status
  if (command == kTapResult) return std::min(frame.size(), kPrefix + 4);  // command and the result bytes
  if (command == kCardPassThroughAPDU) return std::min(frame.size(), kPrefix + 3);  // command, CLA INS
  if (command == kCardFrame) return std::min(frame.size(), kPrefix + 7);  // command, timing, bits, code
  if (command == (kCardPassThroughAPDU | kAnswerFlag) || command == (kCardFrame | kAnswerFlag))
    return std::min(frame.size(), kPrefix + 2);  // command, status
  return frame.size();
}

bool connectedAndWaiting(LinuxLib::TCPClient& client, int ms) {
  try {
    return client.connected() && client.available(ms);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void SideChannelTransport::printSideChannelMsg(const Bytes& bytes, const std::string& label) {
  const size_t shown = traceableLength(bytes);
  Log::debug("[Monet] %s (% 3d): %s%s", label.c_str(), static_cast<int>(bytes.size()),
             String::toHex(bytes.data(), shown).c_str(), shown < bytes.size() ? "..." : "");
}

Bytes SideChannelTransport::readBytes(int timeoutMs) {
  // The TCP client reads 0 as "no time-out": a poll is a wait of nothing, then a short read.
  if (timeoutMs <= 0) {
    if (!connectedAndWaiting(m_client, 0)) return {};
    timeoutMs = kDrainTimeoutMs;
  }
  if (!m_client.connected()) return {};
  try {
    m_client.setReadTimeout(timeoutMs);
  } catch (const std::exception&) {
    return {};
  }
  Bytes prefix;
  if (m_client.read(prefix, 2) != 2) return {};
  const unsigned length = prefix[0] << 8 | prefix[1];
  Bytes body;
  if (length > 0 && m_client.read(body, length) < 0) body.clear();
  Bytes frame = prefix;
  frame.insert(frame.end(), body.begin(), body.end());
  if (body.size() == length)
    printSideChannelMsg(frame, "RX");
  else
    Log::error("[Monet] Error receiving %d bytes", static_cast<int>(length));
  return body;
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::receive(int timeoutMs) {
  const Bytes body = readBytes(timeoutMs);
  if (body.empty()) return nullptr;
  return SideChannelMsg::make(body);
}

void SideChannelTransport::dropPendingMessages() {
  while (connectedAndWaiting(m_client, 0))
    if (readBytes(kDrainTimeoutMs).empty()) break;
}

bool SideChannelTransport::writeBytes(const Bytes& bytes) {
  const int sent = m_client.write(bytes);
  if (sent <= 0 || static_cast<size_t>(sent) != bytes.size()) {
    Log::error("[Monet] Error sending TCP message");
    return false;
  }
  return true;
}

bool SideChannelTransport::transmit(const std::shared_ptr<SideChannelMsg>& message) {
  dropPendingMessages();
  const Bytes body = message->serialize();
  Bytes frame;
  frame.reserve(2 + body.size());
  frame.push_back(static_cast<uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<uint8_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  printSideChannelMsg(frame, "TX");
  return writeBytes(frame);
}

std::shared_ptr<SideChannelMsg> SideChannelTransport::transceive(
    const std::shared_ptr<SideChannelMsg>& message, int timeoutMs) {
  if (!transmit(message)) return nullptr;
  return receive(timeoutMs);
}

}  // namespace MonetReader
