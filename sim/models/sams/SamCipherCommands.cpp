#include "sim/models/sams/SamCipherCommands.h"

namespace Sim {

Bytes cipherCommand(FrameChain& chain, std::optional<SamCryptoContext>& session, const Apdu& apdu,
                    uint16_t noSessionStatus, uint16_t badCryptogramStatus) {
  if (!chain.add(apdu)) return answer(0x90AF);
  if (!session) return answer(noSessionStatus);
  const Bytes& data = chain.data();
  if (apdu.ins == 0xED) {
    const std::optional<Bytes> cipherText = session->encipher(data, apdu.p2 & 0x0F);
    return cipherText ? answer(0x9000, *cipherText) : answer(noSessionStatus);
  }
  if (data.size() < 3) return answer(0x6700);
  const std::optional<Bytes> plain = session->decipher(slice(data, 3, data.size()), readLE(data, 0, 3));
  return plain ? answer(0x9000, *plain) : answer(badCryptogramStatus);
}

}  // namespace Sim
