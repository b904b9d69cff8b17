#include "Korvel/Cards/QjTicket/Password.h"

#include "Korvel/Cards/QjTicket/Diversification.h"
#include "Korvel/Readers/SamKinds.h"

namespace QjTicket {

namespace {
constexpr uint8_t CryptKey = 0x23;
constexpr uint8_t IssuerCenter = 1;
constexpr size_t PackSize = 2;
}  // namespace

std::shared_ptr<NFC::QJsam> firstQjSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams) {
  for (const auto& sam : sams)
    if (auto qj = RFID::asQJsam(sam)) return qj;
  return nullptr;
}

NFC::QJsam::ErrorCode derivePassword(NFC::QJsam& sam, uint8_t keyVersion, const NFC::Bytes& uid,
                                     NFC::Bytes& answer) {
  const NFC::Bytes input = diversificationInput(uid);
  answer.clear();
  return sam.encryptDecryptData(CryptKey, IssuerCenter, keyVersion, input, true, input, answer);
}

bool readPassword(const NFC::Bytes& answer, size_t span, CardPassword& out) {
  if (span < 4 + PackSize || answer.size() < span) return false;
  out.password = static_cast<uint32_t>(answer[0]) << 24 | static_cast<uint32_t>(answer[1]) << 16 |
                 static_cast<uint32_t>(answer[2]) << 8 | answer[3];
  out.pack = static_cast<uint16_t>(answer[span - 2] << 8 | answer[span - 1]);
  return true;
}

}  // namespace QjTicket
