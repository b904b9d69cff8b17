#pragma once
// The QJ SAM's business with a DESFire card beyond its authentication: the reload
// authentication that lets the SAM pay a top-up, the SAM's balances, and the card's usage
// counter. Made for one operation by the tag that holds the QJ SAM.

#include <cstdint>

#include "NFC/Protocols/DESFire.h"
#include "NFC/Protocols/DESFireFields.h"

namespace NFC {

class DESFireQJReload {
 public:
  using Error = DESFire::Error;

  DESFireQJReload(DESFire& tag, QJsam& sam) : m_tag(tag), m_sam(sam) {}

  // Authentication 1A with the SAM's reload key; `answer` takes the SAM's reload record.
  Error reload(uint8_t keyNo, desfire::SamKey samKey, const Bytes& cardId, uint8_t transType,
               uint32_t transSN, uint32_t amount, const Bytes& command, Bytes& answer);
  Error balance(uint32_t& transactionNo, uint32_t& countBalance, uint32_t& daysBalance,
                uint32_t& minutesBalance, uint32_t& valueBalance);
  // A debit of one on the card's counter file, MACed and checked by the SAM.
  Error increaseCounter();

 private:
  DESFire& m_tag;
  QJsam& m_sam;
};

}  // namespace NFC
