#pragma once

namespace OrvoDESv2 {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace OrvoDESv2
