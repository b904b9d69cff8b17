#pragma once

namespace TVLMv1 {

// Makes the card reader factory build TVLMv1::CardReader for the template "TVLMv1"; the
// reader takes no SAM and its application is fixed.
void registerLayout();

}  // namespace TVLMv1
