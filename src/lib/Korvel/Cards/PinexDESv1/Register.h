#pragma once

namespace PinexDESv1 {

// Makes the factory build PinexDESv1::CardReader for the template "PinexDESv1", with the
// first MIFARE SAM of the list and the application 0xF01010 unless another is asked for.
void registerLayout();

}  // namespace PinexDESv1
