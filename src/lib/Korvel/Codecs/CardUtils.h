#pragma once
// Byte codecs of card and SAM records: each reads ("pop") or writes ("push") one fixed-layout
// field at a cursor and advances the cursor by the field's width, so a record is parsed or
// built by calling them in field order on one cursor. Pushes overwrite in place and never grow
// the buffer; "Reverse" in a name means most significant byte first.
//
// The cursors know where their buffer ends: a field that would run past it throws
// std::out_of_range and leaves the cursor where it was. A short answer from a device or a short
// card file is thereby refused instead of being read (or written) past its end.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace RFID {

using CardBytes = std::vector<unsigned char>;

// The message of a field that runs past the end of its buffer.
std::string overrunText(std::size_t width, std::size_t remaining);

// A position in a byte buffer together with the buffer's end.
template <typename Iterator>
class ByteCursor {
 public:
  ByteCursor(Iterator position, Iterator end) : m_position(position), m_end(end) {}

  Iterator position() const { return m_position; }
  std::size_t remaining() const { return static_cast<std::size_t>(std::distance(m_position, m_end)); }

  // The start of the next `width` bytes, which the cursor then has passed.
  Iterator advance(std::size_t width) {
    if (width > remaining()) throw std::out_of_range(overrunText(width, remaining()));
    Iterator start = m_position;
    std::advance(m_position, static_cast<std::ptrdiff_t>(width));
    return start;
  }

 private:
  Iterator m_position;
  Iterator m_end;
};

// Reads an answer or a card file. It refers to the buffer, which must outlive it.
class ByteReader : public ByteCursor<CardBytes::const_iterator> {
 public:
  using ByteCursor::ByteCursor;
  explicit ByteReader(const CardBytes& bytes) : ByteCursor(bytes.begin(), bytes.end()) {}
  explicit ByteReader(CardBytes&&) = delete;
};

// Fills a buffer the caller has already sized.
class ByteWriter : public ByteCursor<CardBytes::iterator> {
 public:
  using ByteCursor::ByteCursor;
  explicit ByteWriter(CardBytes& bytes) : ByteCursor(bytes.begin(), bytes.end()) {}
};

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
