#pragma once
// Which SAM kind a reader was handed. The readers take the SAM objects of the NFC layer
// (local ones in a slot or the proxies of another device's SAM, which derive from them) and
// tell the kinds apart here, in one place.

#include <memory>

#include "NFC/Common/SAM.h"
#include "NFC/Protocols/MifareSAM.h"
#include "NFC/Protocols/QJsam.h"

namespace RFID {

inline std::shared_ptr<NFC::MifareSAM> asMifareSAM(const std::shared_ptr<NFC::SAM>& sam) {
  return std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
}

inline std::shared_ptr<NFC::QJsam> asQJsam(const std::shared_ptr<NFC::SAM>& sam) {
  return std::dynamic_pointer_cast<NFC::QJsam>(sam);
}

// Whether one SAM can stand in for the other: both MIFARE SAMs or both QJ SAMs.
inline bool sameKind(const std::shared_ptr<NFC::SAM>& a, const std::shared_ptr<NFC::SAM>& b) {
  if (asMifareSAM(a)) return asMifareSAM(b) != nullptr;
  if (asQJsam(a)) return asQJsam(b) != nullptr;
  return false;
}

}  // namespace RFID
