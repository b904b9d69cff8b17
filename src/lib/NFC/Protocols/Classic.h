#pragma once
// MIFARE Classic 1K and 4K (tag types 0x0004 and 0x0008): data blocks and the value-block
// operations as raw ISO 14443-3 frames. Sector login is not offered: login and the value
// block read and write answer Unknown without sending anything.

#include <cstdint>
#include <memory>

#include "NFC/Protocols/FrameTag.h"

namespace NFC {

class Classic : public FrameTag {
 public:
  enum KeyType : uint8_t { KeyA = 0x60, KeyB = 0x61 };

  Classic(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid, const Bytes& ats);
  static std::shared_ptr<Classic> make(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid,
                                       const Bytes& ats);

  // Sector trailers hold the sector's keys; what is written there never reaches the trace.
  static bool isSectorTrailer(int block);

  // Blocks that do not fit their byte give InvalidArgument and send nothing.
  Error readDataBlock(int block, Bytes& data);
  Error writeDataBlock(int block, const Bytes& data);
  Error incrementValueBlock(int block, uint32_t value);
  Error decrementValueBlock(int block, uint32_t value);
  Error restoreValueBlock(int block);
  Error transferValueBlock(int block);
  Error copyValueBlock(int source, int target);
  Error login(const Bytes& key, KeyType keyType, int block);
  Error readValueBlock(int block, int32_t& value);
  Error writeValueBlock(int block, int32_t value);

 private:
  // A value operation: the command, then the operand, whose answer the card does not give.
  Error valueOperation(uint8_t command, int block, uint32_t operand);
};

}  // namespace NFC
