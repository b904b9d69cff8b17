#pragma once
// The card password and PACK the QJ SAM derives for a ticket: EncryptDecryptData with key
// reference 0x23, issuer center 1 and the ticket's key version, enciphering the
// diversification input with itself. Versions of the SAM application answer 8 or 16 bytes,
// and the layouts read them alike: each takes a span of the answer's first bytes (8 for
// IrvaLUCv1, 16 for ZelLUC), the password from its first four bytes and the PACK from its last
// two, most significant first. An answer shorter than the span is refused.
//
// The SAM to use is the first QJ SAM of the device's list, wherever it stands in it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "NFC/Common/Bytes.h"
#include "NFC/Common/SAM.h"
#include "NFC/Protocols/QJsam.h"

namespace QjTicket {

constexpr size_t IrvaSpan = 8;
constexpr size_t ZelSpan = 16;

struct CardPassword {
  uint32_t password = 0;
  uint16_t pack = 0;
};

std::shared_ptr<NFC::QJsam> firstQjSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams);

// The SAM's answer for the card of `uid`, its status returned.
NFC::QJsam::ErrorCode derivePassword(NFC::QJsam& sam, uint8_t keyVersion, const NFC::Bytes& uid,
                                     NFC::Bytes& answer);

// The password and PACK of the first `span` bytes of `answer`; false when it is shorter.
bool readPassword(const NFC::Bytes& answer, size_t span, CardPassword& out);

}  // namespace QjTicket
