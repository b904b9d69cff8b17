#pragma once
// What the targets that drive the DESFire layouts share: every layout registered with the keys
// the configuration gives the layouts that take theirs from it, the maker's SAM that the
// maker's layouts create their cards with, and a card as it leaves the factory.

#include <memory>

#include "sim/models/cards/DesfireCard.h"
#include "sim/models/sams/MifareSam.h"

namespace Fuzz {

// Registers every DESFire layout with the card reader factory, once; the log silenced.
void registerDesfireLayouts();

// The maker's SAM: the transport key (zero) and the scheme's keys, which its layouts' create
// diversifies onto a new card.
std::shared_ptr<Sim::MifareSam> makerSam();

// A new card: an EV2 one has the AES PICC master key a DunevaDES card starts with.
std::shared_ptr<Sim::DesfireCard> newDesfireCard(Sim::DesfireCard::Generation generation);

}  // namespace Fuzz
