#pragma once
// The chained commands of the MIFARE SAM, whose EncipherData and DecipherData the QJ SAM
// frames alike: ISO 7816-4 APDUs with CLA 0x80 OR the logical channel, the data cut into
// frames of a size each command fixes, P1 AF on every frame that more frames follow. A frame
// is accepted on 9000 or 90AF; the first other status word ends the command, leaving the
// answers of the frames before it in the output. Empty data sends nothing.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/ISO7816.h"
#include "NFC/Common/SAM.h"

namespace NFC {

class SamCommandChain {
 public:
  // 0, the first status word other than 9000 / 90AF, or 0xFF01 when an exchange failed (also
  // for a SAM without a slot of its own).
  using Result = uint32_t;

  explicit SamCommandChain(const SAM& sam);

  // Frames of at most 246 bytes, so that each answer fits one frame; P2 is the offset's low
  // nibble. The answers are appended to `cipher`.
  Result encipher(const Bytes& plain, Bytes& cipher, uint8_t offset);
  // The first frame leads with plainSize (three bytes, least significant first); at most 248
  // input bytes a frame. The answers are appended to `plain`.
  Result decipher(const Bytes& cipher, Bytes& plain, uint32_t plainSize);
  // Frames of at most 255 bytes; only the last names the MAC size (P2 = size AND 0x1F) and asks
  // for an answer, which replaces `mac`. `secrets` hides parts of every frame from the trace.
  Result generateMAC(const Bytes& data, Bytes& mac, uint8_t size, const Log::Secrets& secrets = {});
  // Framed as generateMAC, no frame asking for an answer.
  Result verifyMAC(const Bytes& dataWithMac, uint8_t size);

 private:
  enum class Le { EveryFrame, LastFrame, None };
  enum class Answers { AppendEach, KeepLast };

  struct Framing {
    uint8_t ins;
    std::size_t frameSize;
    uint8_t p2;  // of every frame but the last
    uint8_t lastP2;
    Le le;
    Answers answers;
    Log::Secrets secrets{};
  };

  // `prefix` leads the first frame without counting towards its size.
  Result run(const Framing& framing, const Bytes& data, Bytes* out, const Bytes& prefix = {});
  Result send(const Framing& framing, bool last, const Bytes& frame, Bytes& answer);

  std::shared_ptr<ISO7816> m_channel;
  uint8_t m_cla;
};

}  // namespace NFC
