#pragma once

namespace OrvoDESv4 {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace OrvoDESv4
