#include "Korvel/Cards/QjTicket/Diversification.h"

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
  NFC::Bytes input{DiversificationPrefix::get()};
  input.insert(input.end(), uid.begin(), uid.end());
  return input;
}

}  // namespace QjTicket
