#pragma once

namespace DunevaLUC {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace DunevaLUC
