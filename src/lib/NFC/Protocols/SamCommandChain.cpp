#include "NFC/Protocols/SamCommandChain.h"

#include <algorithm>

#include "core/ByteStream.h"

namespace NFC {

namespace {

constexpr SamCommandChain::Result TransmitFailed = 0xFF01;
constexpr int ChainStatusOk = 0x9000;
constexpr int StatusMore = 0x90AF;
constexpr uint8_t MoreFrames = 0xAF;

constexpr uint8_t InsVerifyMAC = 0x5C;
constexpr uint8_t InsGenerateMAC = 0x7C;
constexpr uint8_t InsDecipher = 0xDD;
constexpr uint8_t InsEncipher = 0xED;

constexpr size_t MacFrame = 255;
constexpr size_t EncipherFrame = 246;
constexpr size_t DecipherFrame = 248;

}  // namespace

SamCommandChain::SamCommandChain(const SAM& sam)
    : m_channel(sam.iso7816()), m_cla(static_cast<uint8_t>(0x80 | sam.logicalChannel())) {}

// The plain side of a cipher is a card file's content (a holder's data): the trace shows its
// length only.
SamCommandChain::Result SamCommandChain::encipher(const Bytes& plain, Bytes& cipher, uint8_t offset) {
  const uint8_t p2 = offset & 0x0F;
  return run({InsEncipher, EncipherFrame, p2, p2, Le::EveryFrame, Answers::AppendEach, {Log::Mask::all(), {}}},
             plain, &cipher);
}

SamCommandChain::Result SamCommandChain::decipher(const Bytes& cipher, Bytes& plain, uint32_t plainSize) {
  const Bytes plainSizePrefix = LinuxLib::ByteBuilder().le24(plainSize).take();
  return run({InsDecipher, DecipherFrame, 0x00, 0x00, Le::EveryFrame, Answers::AppendEach, {{}, Log::Mask::all()}},
             cipher, &plain, plainSizePrefix);
}

SamCommandChain::Result SamCommandChain::generateMAC(const Bytes& data, Bytes& mac, uint8_t size,
                                                     const Log::Secrets& secrets) {
  return run({InsGenerateMAC, MacFrame, 0x00, static_cast<uint8_t>(size & 0x1F), Le::LastFrame,
              Answers::KeepLast, secrets},
             data, &mac);
}

SamCommandChain::Result SamCommandChain::verifyMAC(const Bytes& dataWithMac, uint8_t size) {
  return run({InsVerifyMAC, MacFrame, 0x00, static_cast<uint8_t>(size & 0x1F), Le::None, Answers::KeepLast},
             dataWithMac, nullptr);
}

SamCommandChain::Result SamCommandChain::run(const Framing& framing, const Bytes& data, Bytes* out,
                                             const Bytes& prefix) {
  for (size_t offset = 0; offset < data.size();) {
    const size_t length = std::min(framing.frameSize, data.size() - offset);
    const bool last = offset + length == data.size();
    const bool first = offset == 0;
    // Sized up front: growing a vector of a few bytes by a larger range makes GCC 12 warn of
    // an overread that cannot happen.
    Bytes frame;
    frame.reserve((first ? prefix.size() : 0) + length);
    if (first) frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.insert(frame.end(), data.begin() + offset, data.begin() + offset + length);
    Bytes answer;
    if (const Result result = send(framing, last, frame, answer)) return result;
    if (out && framing.answers == Answers::AppendEach) {
      out->insert(out->end(), answer.begin(), answer.end());
    } else if (out && last) {
      *out = std::move(answer);
    }
    offset += length;
  }
  return 0;
}

SamCommandChain::Result SamCommandChain::send(const Framing& framing, bool last, const Bytes& frame,
                                              Bytes& answer) {
  if (!m_channel) return TransmitFailed;
  Driver::APDUHeader header;
  header.cla = m_cla;
  header.ins = framing.ins;
  // P1 AF keeps the SAM collecting; without it each frame would be taken as a command of its own.
  header.p1 = last ? 0x00 : MoreFrames;
  header.p2 = last ? framing.lastP2 : framing.p2;
  header.lc = static_cast<uint16_t>(frame.size());
  header.le = 0;
  header.sendLe = framing.le == Le::EveryFrame || (framing.le == Le::LastFrame && last);
  int sw = 0;
  if (!m_channel->exchangeAPDU(header, &frame, &answer, sw, framing.secrets)) return TransmitFailed;
  return sw == ChainStatusOk || sw == StatusMore ? 0 : static_cast<Result>(sw);
}

}  // namespace NFC
