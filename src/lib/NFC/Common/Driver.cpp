#include "NFC/Common/Driver.h"

namespace NFC {

bool Driver::searchTag(int& type, Bytes& uid, Bytes& ats, int timeout) {
  Selection card;
  if (searchCard(card, timeout) != Search::Found) return false;
  type = card.type;
  uid = std::move(card.uid);
  ats = std::move(card.ats);
  return true;
}

}  // namespace NFC
