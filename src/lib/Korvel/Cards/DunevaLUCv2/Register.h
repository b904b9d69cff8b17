#pragma once

namespace DunevaLUCv2 {

// Makes the card reader factory build this layout for its template name, and tell the two
// Duneva ticket versions apart by their mark.
void registerLayout();

}  // namespace DunevaLUCv2
