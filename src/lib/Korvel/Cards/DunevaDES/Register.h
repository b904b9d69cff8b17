#pragma once

namespace DunevaDES {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace DunevaDES
