#pragma once
// Frames of the remote terminals' protocol on a line: 0x1A, the payload length (two bytes,
// big-endian), the payload and a CRC-16/CCITT-FALSE (high byte first) over everything before
// it. One exchange at a time: a mutex keeps two callers from interleaving frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "NFC/Drivers/RemoteReader/Family.h"
#include "NFC/Drivers/RemoteReader/Link.h"
#include "NFC/Drivers/RemoteReader/Message.h"

namespace RemoteReader {

class Transport {
 public:
  static constexpr uint8_t kStartOfFrame = 0x1A;
  static constexpr size_t kLongestPayload = 0xFFFF;

  // How much of a frame the debug trace shows.
  enum class Trace {
    Whole,
    // The frame header, the command item and the length only: frames that may carry keys
    // (SAM and card data).
    HeaderOnly,
  };

  // While a firmware update waits for the terminal's word, the text "rz" on the line means the
  // terminal has started its ZMODEM receiver; at any other time it is noise.
  enum class ReceiverStart { Noise, Recognised };

  Transport(Link& link, const Family& family) : m_link(link), m_family(family) {}

  Link& link() { return m_link; }

  bool transmit(const Message& message, Trace trace = Trace::Whole);
  // One frame; null on silence, a broken frame or a bad CRC. The hunt for its start byte ends
  // after `timeoutMs`, and a frame that has begun gets `timeoutMs` again to arrive whole, so a
  // line that never falls silent, or a terminal trickling out a long frame, holds the
  // transport no longer. With ReceiverStart::Recognised, "rz" gives the message {1: 7}
  // without a frame.
  std::shared_ptr<Message> receive(int timeoutMs, Trace trace = Trace::Whole,
                                   ReceiverStart receiverStart = ReceiverStart::Noise);
  // transmit then receive, under the transport's lock; null when the transmit failed.
  std::shared_ptr<Message> transceive(const Message& message, int timeoutMs, Trace trace = Trace::Whole);

  // CRC-16/CCITT-FALSE continued from `crc` over `bytes`.
  static uint16_t crc16(uint16_t crc, const Bytes& bytes);
  // The whole frame of a payload.
  static Bytes frame(const Bytes& payload);

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // The bytes after the start byte, or null.
  std::shared_ptr<Message> readFrame(Deadline deadline, Trace trace);
  // Lets the next read wait no longer than the time left; false when none is left or the line
  // refused the wait.
  bool waitUntil(Deadline deadline);
  // `count` bytes, fewer when the deadline passed first.
  Bytes readUntil(size_t count, Deadline deadline);
  void traceFrame(const char* direction, const Bytes& frame, Trace trace) const;

  Link& m_link;
  const Family m_family;
  std::mutex m_mutex;
};

}  // namespace RemoteReader
