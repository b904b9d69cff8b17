#pragma once
// Whether a DESFire card has been prepared to carry several layouts side by side: its card
// master key is no longer the default key and its card level lets applications be created
// and deleted without that key. Layouts that may live on such a card add their application
// without touching the card level. Never raises: every failure answers false.

#include <memory>

#include "NFC/Protocols/DESFire.h"

namespace RFID {

bool isPreparedMultiApplicationCard(const std::shared_ptr<NFC::DESFire>& desfire);

}  // namespace RFID
