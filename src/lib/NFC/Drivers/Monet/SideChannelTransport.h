#pragma once
// The side channel's framing on its TCP connection: a 16-bit big-endian length, then the body.
// An answer is the next frame after the request; frames already waiting are dropped before
// each request so that earlier notifications are not taken for the answer.

#include <chrono>
#include <memory>
#include <string>

#include "NFC/Drivers/Monet/Messages.h"
#include "net/TCPClient.h"

namespace MonetReader {

class SideChannelTransport {
 public:
  explicit SideChannelTransport(LinuxLib::TCPClient& client) : m_client(client) {}

  bool transmit(const std::shared_ptr<SideChannelMsg>& message);
  std::shared_ptr<SideChannelMsg> receive(int timeoutMs);
  // One frame body; empty when none came. 0 ms takes only a frame that has already arrived.
  // The length must come within the wait, the body within the wait again.
  Bytes readBytes(int timeoutMs);
  bool writeBytes(const Bytes& bytes);
  // Drops the frames already waiting, for a bounded time.
  void dropPendingMessages();
  std::shared_ptr<SideChannelMsg> transceive(const std::shared_ptr<SideChannelMsg>& message, int timeoutMs);

  // Frames that carry keys or card tokens are traced as their header and length only.
  static void printSideChannelMsg(const Bytes& bytes, const std::string& label);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // Up to `count` bytes, as many as arrived before the deadline.
  Bytes readWithin(size_t count, Deadline deadline);

  LinuxLib::TCPClient& m_client;
};

}  // namespace MonetReader
