#include "NFC/Protocols/Classic.h"

#include <algorithm>

#include "core/ByteStream.h"

namespace NFC {

namespace {

constexpr uint8_t CmdRead = 0x30;
constexpr uint8_t CmdWrite = 0xA0;
constexpr uint8_t CmdIncrement = 0xC1;
constexpr uint8_t CmdDecrement = 0xC0;
constexpr uint8_t CmdRestore = 0xC2;
constexpr uint8_t CmdTransfer = 0xB0;

constexpr size_t BlockSize = 16;
// The first frame's answer when it is not a lone ACK or NAK: one byte and its CRC.
constexpr size_t AckFrameData = 1;

}  // namespace

Classic::Classic(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid, const Bytes& ats)
    : FrameTag(std::move(channel), type, uid, ats) {}

std::shared_ptr<Classic> Classic::make(std::shared_ptr<ISO14443> channel, int type, const Bytes& uid,
                                       const Bytes& ats) {
  return std::make_shared<Classic>(std::move(channel), type, uid, ats);
}

bool Classic::isSectorTrailer(int block) {
  // Sectors of four blocks up to block 127, of sixteen blocks above (4K).
  return block < 128 ? block % 4 == 3 : block % 16 == 15;
}

Classic::Error Classic::readDataBlock(int block, Bytes& data) {
  if (!isByte(block)) return InvalidArgument;
  return sendExpectingData({CmdRead, static_cast<uint8_t>(block)}, BlockSize, data);
}

Classic::Error Classic::writeDataBlock(int block, const Bytes& data) {
  if (!isByte(block)) return InvalidArgument;
  const Error first = sendExpectingAck({CmdWrite, static_cast<uint8_t>(block)}, AckFrameData);
  if (first != None) return first;
  Bytes payload(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), BlockSize)));
  payload.resize(BlockSize, 0x00);
  const Log::Secrets secrets{isSectorTrailer(block) ? Log::Mask::all() : Log::Mask::none(),
                             Log::Mask::none()};
  return sendExpectingAck(payload, AckFrameData, secrets);
}

Classic::Error Classic::valueOperation(uint8_t command, int block, uint32_t operand) {
  if (!isByte(block)) return InvalidArgument;
  const Error first = sendExpectingAck({command, static_cast<uint8_t>(block)}, AckFrameData);
  if (first != None) return first;
  // The card acknowledges the operand only by staying silent, so its answer tells nothing.
  Bytes answer;
  transmit(LinuxLib::ByteBuilder().le32(operand).take(), answer);
  return None;
}

Classic::Error Classic::incrementValueBlock(int block, uint32_t value) {
  return valueOperation(CmdIncrement, block, value);
}

Classic::Error Classic::decrementValueBlock(int block, uint32_t value) {
  return valueOperation(CmdDecrement, block, value);
}

Classic::Error Classic::restoreValueBlock(int block) {
  return valueOperation(CmdRestore, block, 0);
}

Classic::Error Classic::transferValueBlock(int block) {
  if (!isByte(block)) return InvalidArgument;
  return sendExpectingAck({CmdTransfer, static_cast<uint8_t>(block)}, AckFrameData);
}

Classic::Error Classic::copyValueBlock(int source, int target) {
  if (!isByte(target)) return InvalidArgument;
  const Error restored = restoreValueBlock(source);
  return restored != None ? restored : transferValueBlock(target);
}

Classic::Error Classic::login(const Bytes&, KeyType, int) {
  return Unknown;
}

Classic::Error Classic::readValueBlock(int, int32_t&) {
  return Unknown;
}

Classic::Error Classic::writeValueBlock(int, int32_t) {
  return Unknown;
}

}  // namespace NFC
