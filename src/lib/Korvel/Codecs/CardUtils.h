#pragma once
// Byte codecs of card and SAM records: each reads ("pop") or writes ("push") one fixed-layout
// field at a cursor and advances the cursor by the field's width, so a record is parsed or
// built by calling them in field order on one cursor. Pushes overwrite in place and never grow
// the buffer; "Reverse" in a name means most significant byte first.
//
// The cursors are the runtime's bounded byte reader and writer: a field that would run past the
// end throws std::out_of_range and leaves the cursor where it was, so a short card file is
// refused instead of being read (or written) past its end.

#include <cstddef>
#include <cstdint>

#include "core/ByteStream.h"

namespace RFID {

using CardBytes = LinuxLib::ByteVector;
using LinuxLib::ByteReader;
using LinuxLib::ByteWriter;

void pushByte(ByteWriter& it, uint8_t value);
// All of `bytes`, in order.
void pushVector(ByteWriter& it, const CardBytes& bytes);
// Four bytes, most significant first.
void pushReverseLong(ByteWriter& it, uint32_t value);

uint8_t popByte(ByteReader& it);
// Four bytes, the first most significant.
uint32_t popReverseLong(ByteReader& it);
// The next `n` bytes in order; `n` 0 gives an empty vector.
CardBytes popVector(ByteReader& it, std::size_t n);

}  // namespace RFID
