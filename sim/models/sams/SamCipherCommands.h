#pragma once
// The chained cipher commands the MIFARE SAM and the QJ SAM share: EncipherData (INS ED, P2
// the plain header length) and DecipherData (INS DD, the first frame led by the plain length,
// three bytes, low byte first). Both answer at the last frame, under the open session.

#include "sim/models/sams/Apdu.h"
#include "sim/models/sams/MifareSamCrypto.h"

namespace Sim {

// `session` may be empty: the command is then refused with `noSessionStatus`.
Bytes cipherCommand(FrameChain& chain, std::optional<SamCryptoContext>& session, const Apdu& apdu,
                    uint16_t noSessionStatus, uint16_t badCryptogramStatus);

}  // namespace Sim
