#pragma once
// Byte strings of the NFC layer: frames, UIDs, ATRs and keys.

#include <cstdint>
#include <vector>

namespace NFC {

using Bytes = std::vector<uint8_t>;

}  // namespace NFC
