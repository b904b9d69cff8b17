#include "sim/models/cards/ClassicCard.h"

#include "sim/models/common/Crypto.h"

namespace Sim {

namespace {

constexpr uint8_t NakClassicInvalid = 0x04, NakClassicCrc = 0x05;

bool isTrailer(size_t block) {
  return block < 128 ? block % 4 == 3 : (block - 128) % 16 == 15;
}

CardIdentity identityOf(ClassicCard::Size size, const Bytes& uid) {
  return size == ClassicCard::Size::OneK ? CardIdentity{uid, 0x0004, 0x08, {}}
                                         : CardIdentity{uid, 0x0002, 0x18, {}};
}

}  // namespace

ClassicCard::ClassicCard(Size size, Bytes uid)
    : m_size(size), m_blocks((size == Size::OneK ? 64 : 256) * 16, 0) {
  if (uid.size() != 4) throw std::invalid_argument("this Classic model takes a 4-byte UID");
  CardIdentity id = identityOf(size, uid);
  Bytes manufacturer = concat(
      uid, {uint8_t(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]), id.sak, uint8_t(id.atqa), uint8_t(id.atqa >> 8)});
  manufacturer = concat(manufacturer, {0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69});
  std::copy(manufacturer.begin(), manufacturer.end(), m_blocks.begin());
  // Transport configuration of every sector trailer: keys FF..FF, access bits FF 07 80, GPB 69.
  const Bytes trailer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                      0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (size_t b = 0; b < blockCount(); ++b)
    if (isTrailer(b)) std::copy(trailer.begin(), trailer.end(), m_blocks.begin() + b * 16);
}

CardIdentity ClassicCard::identity() const {
  return identityOf(m_size, slice(m_blocks, 0, 4));
}

Bytes ClassicCard::valueBlock(int32_t value, uint8_t address) {
  Bytes v, block;
  appendLE(v, uint32_t(value), 4);
  Bytes inverted = v;
  for (auto& b : inverted) b = ~b;
  block = concat(concat(v, inverted), v);
  return concat(block, {address, uint8_t(~address), address, uint8_t(~address)});
}

void ClassicCard::powerOff() {
  m_idle = false;
  m_pending = Pending::None;
  m_transfer.reset();
}

int32_t ClassicCard::valueOf(size_t block) const {
  Bytes b = this->block(block);
  uint32_t v = readLE(b, 0, 4), inverted = readLE(b, 4, 4), copy = readLE(b, 8, 4);
  bool valid = v == copy && v == ~inverted && b[12] == b[14] && b[13] == b[15] && b[12] == uint8_t(~b[13]);
  if (!valid || isTrailer(block)) throw Refusal{NakClassicInvalid};
  return int32_t(v);
}

void ClassicCard::checkBlock(size_t block, bool writing) const {
  if (block >= blockCount() || (writing && block == 0)) throw Refusal{NakClassicInvalid};
}

void ClassicCard::store(size_t block, const Bytes& data) {
  // Power lost during the write leaves the first half of the block programmed.
  nvWrite([&] { std::copy(data.begin(), data.begin() + 8, m_blocks.begin() + block * 16); });
  std::copy(data.begin(), data.end(), m_blocks.begin() + block * 16);
}

std::optional<Bytes> ClassicCard::respond(const Bytes& frame) {
  if (m_idle) return std::nullopt;
  try {
    const std::optional<Bytes> framed = commandOf(frame);
    if (!framed) throw Refusal{NakClassicCrc};
    const Bytes& command = *framed;
    if (m_pending != Pending::None) return secondPart(command);
    if (isHalt(command)) {
      m_idle = true;
      return std::nullopt;
    }
    return dispatch(command);
  } catch (const Refusal& r) {
    m_idle = true;
    m_pending = Pending::None;
    m_transfer.reset();
    return Bytes{r.nak};
  }
}

std::optional<Bytes> ClassicCard::dispatch(const Bytes& c) {
  if (c.size() != 2) throw Refusal{NakClassicInvalid};
  size_t block = c[1];
  switch (c[0]) {
    case 0x30: {
      checkBlock(block, false);
      Bytes data = this->block(block);
      if (isTrailer(block)) std::fill(data.begin(), data.begin() + 6, 0x00);  // key A never reads back
      return withCrc(data);
    }
    case 0xA0:
      checkBlock(block, true);
      m_pending = Pending::Write;
      break;
    case 0xC1:
      checkBlock(block, false);
      valueOf(block);
      m_pending = Pending::Increment;
      break;
    case 0xC0:
      checkBlock(block, false);
      valueOf(block);
      m_pending = Pending::Decrement;
      break;
    case 0xC2:
      checkBlock(block, false);
      valueOf(block);
      m_pending = Pending::Restore;
      break;
    case 0xB0: {
      checkBlock(block, true);
      if (!m_transfer || isTrailer(block)) throw Refusal{NakClassicInvalid};
      store(block, valueBlock(*m_transfer, this->block(block)[12]));
      m_transfer.reset();
      return Bytes{Ack};
    }
    default:
      throw Refusal{NakClassicInvalid};
  }
  m_pendingBlock = block;
  return Bytes{Ack};
}

std::optional<Bytes> ClassicCard::secondPart(const Bytes& data) {
  Pending pending = m_pending;
  m_pending = Pending::None;
  if (pending == Pending::Write) {
    if (data.size() != 16) throw Refusal{NakClassicInvalid};
    store(m_pendingBlock, data);
    return Bytes{Ack};
  }
  // The value operations load the transfer buffer and give no answer to their second part.
  if (data.size() != 4) throw Refusal{NakClassicInvalid};
  int64_t current = valueOf(m_pendingBlock), amount = int32_t(readLE(data, 0, 4));
  int64_t result = pending == Pending::Increment   ? current + amount
                   : pending == Pending::Decrement ? current - amount
                                                   : current;
  if (result < INT32_MIN || result > INT32_MAX)
    m_transfer.reset();
  else
    m_transfer = int32_t(result);
  return std::nullopt;
}

Json ClassicCard::saveState() const {
  return {
      {"kind", "classic"}, {"size", m_size == Size::OneK ? "1K" : "4K"}, {"blocks", bytesToJson(m_blocks)}};
}

void ClassicCard::loadState(const Json& state) {
  if (!state.is_object() || state.value("kind", "") != "classic")
    throw StateError("not a Classic card state");
  std::string size = state.value("size", "");
  if (size != "1K" && size != "4K") throw StateError("'size' must be 1K or 4K");
  Size s = size == "1K" ? Size::OneK : Size::FourK;
  Bytes blocks = bytesAt(state, "blocks", (s == Size::OneK ? 64 : 256) * 16);
  m_size = s;
  m_blocks = blocks;
  powerOff();
}

}  // namespace Sim
