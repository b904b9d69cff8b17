#pragma once

namespace ZelLUC {

// Makes the card reader factory build ZelLUC::CardReader for the template "ZelLUC".
void registerLayout();

}  // namespace ZelLUC
