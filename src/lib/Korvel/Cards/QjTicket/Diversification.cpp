#include "Korvel/Cards/QjTicket/Diversification.h"

#include <algorithm>
#include <atomic>

namespace QjTicket {

namespace {
std::atomic<uint8_t>& prefix() {
  static std::atomic<uint8_t> value{DiversificationPrefix::Default};
  return value;
}
}  // namespace

void DiversificationPrefix::set(uint8_t value) { prefix() = value; }

uint8_t DiversificationPrefix::get() { return prefix(); }

NFC::Bytes diversificationInput(const NFC::Bytes& uid) {
  // Sized once and filled: g++ 12 takes the growth of a one-byte vector by an insert for a
  // copy past its end (-Warray-bounds), which it is not.
  NFC::Bytes input(1 + uid.size());
  input[0] = DiversificationPrefix::get();
  std::copy(uid.begin(), uid.end(), input.begin() + 1);
  return input;
}

}  // namespace QjTicket
