#include "NFC/Common/SAM.h"

namespace NFC {

SAM::SAM(std::shared_ptr<ISO7816> channel, const Bytes& atr, Type type)
    : m_iso7816(std::move(channel)), m_type(type), m_atr(atr) {}

std::shared_ptr<SAM> SAM::make(std::shared_ptr<ISO7816> channel, const Bytes& atr, Type type) {
  return std::make_shared<SAM>(std::move(channel), atr, type);
}

int SAM::slot() const {
  return m_iso7816 ? m_iso7816->slot() : -1;
}

bool SAM::setPPS(Protocol protocol, const uint8_t* pps1) {
  if (!m_iso7816) return false;
  Bytes request{0xFF, static_cast<uint8_t>(protocol)};
  if (pps1) {
    request[1] |= 0x10;
    request.push_back(*pps1);
  }
  uint8_t pck = 0;
  for (uint8_t b : request) pck ^= b;
  request.push_back(pck);

  Bytes answer;
  return m_iso7816->transceive(request, answer) && answer == request;
}

}  // namespace NFC
