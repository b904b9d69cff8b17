#pragma once
// What a write that moves the purse and appends its log entry leaves in the block file's
// reserved bytes while it is under way. The purse is a value file, which the card changes in
// its transaction; the log is a standard file, which it changes at once: no order of the two
// keeps them agreeing if the card leaves the field between them. So the write first notes the
// log header and the slot it is about to change, as they are, with the balance before; then
// it writes the log, moves and commits the purse, and clears the note. A read that finds a
// note puts the log back when the purse did not move, and keeps it when it did.
//
// The 30 bytes: a mark, a flag (the slot held the ring's oldest entry), the header's size and
// next slot, that entry, the balance before, and a CRC-32 over all of them; numbers are
// big-endian like the rest of the card. A note torn while it was written has no valid CRC and
// stands for nothing.

#include <cstdint>
#include <optional>
#include <vector>

namespace OrvoDESv1 {

struct WriteJournal {
  using Bytes = std::vector<uint8_t>;

  static constexpr unsigned Offset = 5;  // in the block file
  static constexpr unsigned Size = 30;

  uint16_t size = 0;
  uint16_t next = 0;
  std::optional<Bytes> overwrittenEntry;  // the slot's entry, when the ring was full
  uint32_t balanceBefore = 0;

  Bytes toBytes() const;
  // Empty for bytes that hold no whole note.
  static std::optional<WriteJournal> fromBytes(const Bytes& bytes);
  // Whether the bytes carry the note's mark, whole or torn.
  static bool marked(const Bytes& bytes);
};

}  // namespace OrvoDESv1
