#pragma once

namespace PXW {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace PXW
