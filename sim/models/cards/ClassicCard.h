#pragma once
// MIFARE Classic 1K / 4K as raw ISO 14443-3 frames with CRC_A: block read and write and the
// value-block operations through the chip's transfer buffer. The sector login (Crypto1) is the
// reader's business and is not modelled: every block command is served as inside an
// authenticated sector whose access conditions allow it.

#include <optional>

#include "sim/models/cards/CardModel.h"

namespace Sim {

class ClassicCard : public CardModel {
 public:
  enum class Size { OneK, FourK };

  explicit ClassicCard(Size size = Size::OneK, Bytes uid = {0x5A, 0x3C, 0x71, 0x0E});

  CardIdentity identity() const override;
  CardLink link() const override { return CardLink::Iso14443_3; }
  Json saveState() const override;
  void loadState(const Json& state) override;

  size_t blockCount() const { return m_blocks.size() / 16; }
  Bytes block(size_t number) const { return slice(m_blocks, number * 16, 16); }
  // A value block as the chip lays it out: value, its complement, value, then the address
  // byte, its complement, the address, its complement.
  static Bytes valueBlock(int32_t value, uint8_t address);

  static constexpr uint8_t Ack = 0x0A;

 protected:
  std::optional<Bytes> respond(const Bytes& frame) override;
  void powerOff() override;

 private:
  struct Refusal {
    uint8_t nak;
  };
  enum class Pending { None, Write, Increment, Decrement, Restore };

  std::optional<Bytes> dispatch(const Bytes& command);
  std::optional<Bytes> secondPart(const Bytes& data);
  int32_t valueOf(size_t block) const;
  void checkBlock(size_t block, bool writing) const;
  void store(size_t block, const Bytes& data);

  Size m_size;
  Bytes m_blocks;

  // Volatile state.
  bool m_idle = false;
  Pending m_pending = Pending::None;
  size_t m_pendingBlock = 0;
  std::optional<int32_t> m_transfer;  // the transfer buffer
};

}  // namespace Sim
