#include "Korvel/Codecs/CardUtils.h"

namespace RFID {

void pushByte(ByteWriter& it, uint8_t value) {
  it.byte(value);
}

void pushVector(ByteWriter& it, const CardBytes& bytes) {
  it.bytes(bytes);
}

void pushReverseLong(ByteWriter& it, uint32_t value) {
  it.be32(value);
}

uint8_t popByte(ByteReader& it) {
  return it.byte();
}

uint32_t popReverseLong(ByteReader& it) {
  return it.be32();
}

CardBytes popVector(ByteReader& it, std::size_t n) {
  return it.bytes(n);
}

}  // namespace RFID
