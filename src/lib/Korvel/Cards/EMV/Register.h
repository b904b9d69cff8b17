#pragma once

namespace EMV {

// Makes the card reader factory build EMV::CardReader for the template "EMV" and for the
// payment terminal's cards.
void registerLayout();

}  // namespace EMV
