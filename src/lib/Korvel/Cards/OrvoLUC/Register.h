#pragma once

namespace OrvoLUC {

// Makes the card reader factory build OrvoLUC::CardReader for the template "OrvoLUC".
void registerLayout();

}  // namespace OrvoLUC
