#pragma once
// Whether a MIFARE SAM will take the key entries of a key store, checked before anything is
// written: personalisation changes the SAM's master key and mode first, so an entry the SAM
// refuses later (a key value missing or of the wrong length, a key type it does not know)
// would leave it half personalised, in neither the old state nor the new one. The key tool
// runs the same check on the stores it writes.
//
// ChangeKeyEntry carries 48 key bytes: keys A, B and C of 16 bytes each, or, for the 24-byte
// types (3TDEA ISO 10116, AES-192), keys A and B of 24 bytes and no key C. The SAM master key
// also authenticates the host once it is written, which in AV2 mode takes an AES key of the
// host class.

#include "Korvel/SAM/Key.h"
#include "Korvel/SAM/KeyStore.h"
#include "Korvel/Values/Error.h"

namespace RFID {

// Error() when the SAM will take `master` as its master key and every key from position 1
// on (the entries personalisation writes; keys at negative positions never go into a SAM);
// otherwise the first fault, naming the entry: 307 for a key value of the wrong length, 306
// for a key type the SAM does not know or a master key that cannot authenticate a host.
Error checkKeyEntries(const KeyStore& keys, const Key& master);

}  // namespace RFID
