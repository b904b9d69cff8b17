#pragma once

namespace IrvaLUCv1 {

// Makes the card reader factory build IrvaLUCv1::CardReader for the template "IrvaLUCv1".
void registerLayout();

}  // namespace IrvaLUCv1
