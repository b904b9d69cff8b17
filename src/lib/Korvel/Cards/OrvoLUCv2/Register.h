#pragma once

namespace OrvoLUCv2 {

// Makes the card reader factory build OrvoLUCv2::CardReader for the template "OrvoLUCv2" and
// read the version mark that picks it for an Ultralight EV1 card.
void registerLayout();

}  // namespace OrvoLUCv2
