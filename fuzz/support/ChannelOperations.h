#pragma once
// The card and SAM channel operations every reader driver offers, drawn alike by the targets
// that drive a reader over a fed line.

#include "NFC/Common/Driver.h"
#include "fuzz/support/FuzzInput.h"

namespace Fuzz {

constexpr unsigned kChannelOperations = 5;

// Operation `which` (below kChannelOperations): 0 an ISO 14443-3 exchange of the next chunk,
// 1 an ISO 14443-4 exchange of the next chunk, 2 the state of `slot`, 3 its power-up (with
// the ATR asked for when `askAtr`), 4 its power-down.
void channelOperation(Input& in, NFC::Driver& driver, unsigned which, int slot, bool askAtr);

}  // namespace Fuzz
