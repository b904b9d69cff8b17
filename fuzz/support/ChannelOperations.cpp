/*
 * Turns a number into one driver call and drops its result and reply; a number above the listed
 * range powers the slot down like 4 does.
 */
#include "fuzz/support/ChannelOperations.h"

namespace Fuzz {

void channelOperation(Input& in, NFC::Driver& driver, unsigned which, int slot, bool askAtr) {
  NFC::Bytes rx;
  switch (which) {
    case 0:
      driver.ISO14443_TDX3(in.chunk(), rx);
      break;
    case 1:
      driver.ISO14443_TDX4(in.chunk(), rx);
      break;
    case 2:
      driver.ISO7816_slotState(slot);
      break;
    case 3:
      driver.ISO7816_powerOn(slot, askAtr ? &rx : nullptr);
      break;
    default:
      driver.ISO7816_powerOff(slot);
  }
}

}  // namespace Fuzz
