#pragma once
// A record a layout's read gave, changed in one field as a host changes it before giving it back.

#include <cstdint>
#include <string>

#include "core/VariantMap.h"

namespace Fuzz {

// Changes the `index`th number or flag of `data` (counts left out) by `amount`: its key, or empty
// when `amount` is 0 or the record holds none.
std::string changeField(LinuxLib::VariantMap& data, uint16_t index, uint8_t amount);

}  // namespace Fuzz
