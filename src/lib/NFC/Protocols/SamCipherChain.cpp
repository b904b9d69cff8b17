#include "NFC/Protocols/SamCipherChain.h"

#include <algorithm>

namespace NFC {

namespace {

constexpr SamCipherChain::Result TransmitFailed = 0xFF01;
constexpr uint8_t InsEncipher = 0xED;
constexpr uint8_t InsDecipher = 0xDD;
constexpr uint8_t MoreFrames = 0xAF;
constexpr size_t EncipherFrame = 246;
constexpr size_t DecipherFrame = 248;

}  // namespace

SamCipherChain::Result SamCipherChain::send(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                                            Bytes& out) {
  if (!m_channel) return TransmitFailed;
  Driver::APDUHeader header;
  header.cla = m_cla;
  header.ins = ins;
  header.p1 = p1;
  header.p2 = p2;
  header.lc = static_cast<uint16_t>(data.size());
  header.le = 0;
  header.sendLe = true;
  Bytes answer;
  int sw = 0;
  if (!m_channel->exchangeAPDU(header, &data, &answer, sw)) return TransmitFailed;
  if (sw != 0x9000 && sw != 0x90AF) return static_cast<Result>(sw);
  out.insert(out.end(), answer.begin(), answer.end());
  return 0;
}

SamCipherChain::Result SamCipherChain::encipher(const Bytes& plain, Bytes& cipher, uint8_t offset) {
  for (auto frame = plain.begin(); frame != plain.end();) {
    const auto left = static_cast<size_t>(plain.end() - frame);
    const size_t size = std::min(left, EncipherFrame);
    const Bytes data(frame, frame + static_cast<std::ptrdiff_t>(size));
    if (const Result result =
            send(InsEncipher, left > EncipherFrame ? MoreFrames : 0x00, offset & 0x0F, data, cipher)) {
      return result;
    }
    frame += static_cast<std::ptrdiff_t>(size);
  }
  return 0;
}

SamCipherChain::Result SamCipherChain::decipher(const Bytes& cipher, Bytes& plain, uint32_t plainSize) {
  for (auto frame = cipher.begin(); frame != cipher.end();) {
    const bool first = frame == cipher.begin();
    const size_t size = std::min(static_cast<size_t>(cipher.end() - frame), DecipherFrame);
    Bytes data;
    if (first) {
      data = {static_cast<uint8_t>(plainSize), static_cast<uint8_t>(plainSize >> 8),
              static_cast<uint8_t>(plainSize >> 16)};
    }
    data.insert(data.end(), frame, frame + static_cast<std::ptrdiff_t>(size));
    frame += static_cast<std::ptrdiff_t>(size);
    // P1 AF tells the SAM that more frames follow; without it each frame would be deciphered
    // as a command of its own.
    if (const Result result =
            send(InsDecipher, frame != cipher.end() ? MoreFrames : 0x00, 0x00, data, plain)) {
      return result;
    }
  }
  return 0;
}

}  // namespace NFC
