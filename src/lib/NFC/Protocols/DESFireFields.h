#pragma once
// Small helpers of the DESFire command sets; numbers are built and read with core/ByteStream.h.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "NFC/Common/Bytes.h"
#include "core/ByteStream.h"

namespace NFC::desfire {

// Command codes more than one file of the command set sends.
namespace commands {
inline constexpr uint8_t CmdReadData = 0xBD;
inline constexpr uint8_t CmdReadRecords = 0xBB;
inline constexpr uint8_t CmdWriteData = 0x3D;
inline constexpr uint8_t CmdWriteRecord = 0x3B;
inline constexpr uint8_t CmdGetValue = 0x6C;
inline constexpr uint8_t CmdCredit = 0x0C;
inline constexpr uint8_t CmdDebit = 0xDC;
inline constexpr uint8_t CmdLimitedCredit = 0x1C;
inline constexpr uint8_t CmdClearRecordFile = 0xEB;
inline constexpr uint8_t CmdCommit = 0xC7;
inline constexpr uint8_t CmdAbort = 0xA7;
inline constexpr uint8_t CmdAuthenticateISO = 0x1A;
}  // namespace commands

// The frame of a data or record command: command, file, then two 3-byte numbers (offset or
// first record, then length or number of records).
inline Bytes fileFrame(uint8_t code, uint8_t fileNo, uint32_t first, uint32_t count) {
  return LinuxLib::ByteBuilder({code}).byte(fileNo).le(first, 3).le(count, 3).take();
}

// A card key number as the card keeps it: the flags some commands carry above it dropped.
inline uint8_t keyNumber(uint8_t keyNo) {
  return keyNo & 0x0F;
}

// A key entry of a SAM: its number and the version of the key in it.
struct SamKey {
  uint8_t number = 0;
  uint8_t version = 0;
};

// The first `n` bytes, or all there are.
inline Bytes head(const Bytes& data, size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<long>(n < data.size() ? n : data.size()));
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Takes `n` bytes off the end of an answer's recorded frame sizes, last frame first (a MAC
// at the end of the gathered data may straddle frames).
inline void dropTail(std::vector<size_t>& sizes, size_t n) {
  for (auto it = sizes.rbegin(); it != sizes.rend() && n > 0; ++it) {
    const size_t taken = *it < n ? *it : n;
    *it -= taken;
    n -= taken;
  }
}

}  // namespace NFC::desfire
