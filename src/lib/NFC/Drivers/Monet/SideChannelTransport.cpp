#include "NFC/Drivers/Monet/SideChannelTransport.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "core/Log.h"
#include "core/String.h"

using LinuxLib::Log;
using LinuxLib::String;

namespace MonetReader {

namespace {

constexpr int kDrainTimeoutMs = 1;
// How long frames waiting before a request are dropped at most.
constexpr int kDrainBoundMs = 200;
// The least a frame's body gets to arrive once its length came.
constexpr int kBodyWaitMs = 100;
constexpr size_t kLongestBody = 0xFFFF;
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

Bytes SideChannelTransport::readWithin(size_t count, Deadline deadline) {
  using std::chrono::milliseconds;
  Bytes bytes;
  while (bytes.size() < count && m_client.connected()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0) || !connectedAndWaiting(m_client, static_cast<int>(left.count()))) break;
    // Only what has arrived is read, so no read waits past the deadline.
    int waiting = 0;
    if (::ioctl(m_client.getNative(), FIONREAD, &waiting) != 0) waiting = 0;
    const size_t take =
        std::clamp<size_t>(static_cast<size_t>(std::max(waiting, 0)), 1, count - bytes.size());
    if (m_client.read(bytes, static_cast<unsigned>(take)) <= 0) break;  // closed by the terminal
  }
  return bytes;
}

Bytes SideChannelTransport::readBytes(int timeoutMs) {
  // A time-out of 0 or less is a poll: only a frame that has begun to arrive is taken.
  if (timeoutMs <= 0) {
    if (!connectedAndWaiting(m_client, 0)) return {};
    timeoutMs = kDrainTimeoutMs;
  }
  // The length within the wait; the body, once its length came, within the wait again (never
  // less than kBodyWaitMs): a terminal trickling out a long frame holds the channel no longer.
  const auto now = std::chrono::steady_clock::now();
  const Bytes prefix = readWithin(2, now + std::chrono::milliseconds(timeoutMs));
  if (prefix.size() != 2) return {};
  const unsigned length = prefix[0] << 8 | prefix[1];
  const Bytes body = readWithin(
      length, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, kBodyWaitMs)));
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
  // Bounded: a terminal that keeps sending must not keep the request from going out.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainBoundMs);
  int dropped = 0;
  while (connectedAndWaiting(m_client, 0)) {
    if (std::chrono::steady_clock::now() >= end) {
      Log::error("[Monet] Terminal still sending after %d frames in %d ms: request sent anyway", dropped,
                 kDrainBoundMs);
      return;
    }
    if (readBytes(kDrainTimeoutMs).empty()) return;
    ++dropped;
  }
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
  if (body.size() > kLongestBody) {
    Log::error("[Monet] Message too long for one frame (%d bytes)", static_cast<int>(body.size()));
    return false;
  }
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
