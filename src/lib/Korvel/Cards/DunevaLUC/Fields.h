#pragma once
// The fields both ticket versions share, with the version's own key of the first layout field
// and, for the second version, the rider type after the information.

#include <vector>

#include "Korvel/Cards/DunevaLUC/TicketReader.h"

namespace DunevaLUC {

std::vector<TicketField> ticketFields(const char* contractKey, bool withRiderType);

}  // namespace DunevaLUC
