#pragma once

namespace OrvoDESv1 {

// Makes the card reader factory build this layout for its template name.
void registerLayout();

}  // namespace OrvoDESv1
