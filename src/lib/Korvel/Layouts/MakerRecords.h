#pragma once
// Record tables the maker's later DESFire products share: the card state and information of
// the generation with an account token, its birth-date field, and the 32-byte transaction
// record of the usage and top-up logs.

#include <vector>

#include "Korvel/Layouts/RecordLayout.h"

namespace RFID::MakerRecords {

// State bytes 0-9 under "state": status, its time, device type and id, the flags byte
// ("flags/hasEPurse", "flags/hasProduct0".."2", "flags/personalized", "flags/employee", and
// "flags/hasAbt" in bit 7 when asked) and the passenger type.
std::vector<Field> stateHead(bool withAbt);
// The 16-byte state with the account-token flag and the passenger-type expiry date.
const RecordLayout& abtState();
// The 16-byte information with the passenger's birth date.
const RecordLayout& abtInfo();

// The birth date in the 3-byte compact date: a text that is empty, not ten characters long
// or before 1900 is stored as 1900-01-01 with a warning.
extern const FieldCodec BirthDate;

// The 16-byte product file: `typeFields` read byte 0 (the product type, a whole byte or two
// nibbles), the fields of bytes 1-15 are the same in every generation.
RecordLayout productRecord(std::vector<Field> typeFields);

// Transaction record bytes 0-15 (type to product), then the usage record's own fields.
std::vector<Field> transactionHead();
const RecordLayout& usageRecord();

}  // namespace RFID::MakerRecords
