#pragma once
// The chained EncipherData (ED) and DecipherData (DD) commands, framed alike by the MIFARE SAM
// and the QJ SAM: ISO 7816-4 APDUs with Le 00, each frame accepted on 9000 or 90AF and its
// answer appended to the output in frame order.

#include <cstdint>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/ISO7816.h"

namespace NFC {

class SamCipherChain {
 public:
  // 0, the first status word other than 9000 / 90AF, or 0xFF01 when an exchange failed.
  using Result = uint32_t;

  // `channel` may be null (a SAM without a slot of its own): every exchange then fails.
  SamCipherChain(ISO7816* channel, uint8_t cla) : m_channel(channel), m_cla(cla) {}

  // Frames of at most 246 bytes; P1 AF announces more, P2 is the offset's low nibble.
  Result encipher(const Bytes& plain, Bytes& cipher, uint8_t offset);
  // The first frame leads with plainSize (three bytes, least significant first); at most 248
  // input bytes a frame, P1 AF announcing more.
  Result decipher(const Bytes& cipher, Bytes& plain, uint32_t plainSize);

 private:
  Result send(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Bytes& out);

  ISO7816* m_channel;
  uint8_t m_cla;
};

}  // namespace NFC
