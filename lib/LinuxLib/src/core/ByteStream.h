#pragma once
// Bounded reading and writing of byte fields: answers from cards, SAMs and reader devices,
// card files and the commands sent to them. Every layer that parses or builds bytes goes
// through these, so a short answer is refused in one place instead of read past its end.
//
// Integers come in two byte orders: "le" puts the least significant byte first (DESFire
// lengths, Ultralight counters, reader frames), "be" the most significant (ISO 7816 data,
// QJ SAM fields). A field that would run past the end throws std::out_of_range and leaves
// the cursor where it was.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace LinuxLib {

using ByteVector = std::vector<uint8_t>;

// The message of a field that runs past the end of its buffer.
std::string overrunText(std::size_t width, std::size_t remaining);

// A position in a byte buffer together with the buffer's end.
template <typename Iterator>
class ByteCursor {
 public:
  ByteCursor(Iterator position, Iterator end) : m_position(position), m_end(end) {}

  Iterator position() const { return m_position; }
  std::size_t remaining() const { return static_cast<std::size_t>(std::distance(m_position, m_end)); }
  bool atEnd() const { return m_position == m_end; }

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

// Reads an answer or a card file field by field. It refers to the buffer, which must
// outlive it.
class ByteReader : public ByteCursor<ByteVector::const_iterator> {
 public:
  using ByteCursor::ByteCursor;
  explicit ByteReader(const ByteVector& bytes) : ByteCursor(bytes.begin(), bytes.end()) {}
  explicit ByteReader(ByteVector&&) = delete;

  uint8_t byte() { return *advance(1); }
  uint16_t le16() { return static_cast<uint16_t>(le(2)); }
  uint16_t be16() { return static_cast<uint16_t>(be(2)); }
  uint32_t le24() { return static_cast<uint32_t>(le(3)); }
  uint32_t be24() { return static_cast<uint32_t>(be(3)); }
  uint32_t le32() { return static_cast<uint32_t>(le(4)); }
  uint32_t be32() { return static_cast<uint32_t>(be(4)); }
  // An unsigned integer of 1 to 8 bytes.
  uint64_t le(std::size_t width);
  uint64_t be(std::size_t width);
  // The next `n` bytes in order; 0 gives an empty vector.
  ByteVector bytes(std::size_t n);
  // Everything left.
  ByteVector rest() { return bytes(remaining()); }
  void skip(std::size_t n) { advance(n); }
};

// Fills, in place, a buffer the caller has already sized (a card file or a record).
class ByteWriter : public ByteCursor<ByteVector::iterator> {
 public:
  using ByteCursor::ByteCursor;
  explicit ByteWriter(ByteVector& bytes) : ByteCursor(bytes.begin(), bytes.end()) {}

  ByteWriter& byte(uint8_t value) {
    *advance(1) = value;
    return *this;
  }
  ByteWriter& le16(uint16_t value) { return le(value, 2); }
  ByteWriter& be16(uint16_t value) { return be(value, 2); }
  ByteWriter& le24(uint32_t value) { return le(value, 3); }
  ByteWriter& be24(uint32_t value) { return be(value, 3); }
  ByteWriter& le32(uint32_t value) { return le(value, 4); }
  ByteWriter& be32(uint32_t value) { return be(value, 4); }
  // The low `width` (1 to 8) bytes of `value`.
  ByteWriter& le(uint64_t value, std::size_t width);
  ByteWriter& be(uint64_t value, std::size_t width);
  ByteWriter& bytes(const ByteVector& value);
};

// Builds a command or frame by appending fields in order.
class ByteBuilder {
 public:
  ByteBuilder() = default;
  explicit ByteBuilder(ByteVector start) : m_bytes(std::move(start)) {}

  ByteBuilder& byte(uint8_t value) {
    m_bytes.push_back(value);
    return *this;
  }
  ByteBuilder& le16(uint16_t value) { return le(value, 2); }
  ByteBuilder& be16(uint16_t value) { return be(value, 2); }
  ByteBuilder& le24(uint32_t value) { return le(value, 3); }
  ByteBuilder& be24(uint32_t value) { return be(value, 3); }
  ByteBuilder& le32(uint32_t value) { return le(value, 4); }
  ByteBuilder& be32(uint32_t value) { return be(value, 4); }
  ByteBuilder& le(uint64_t value, std::size_t width);
  ByteBuilder& be(uint64_t value, std::size_t width);
  ByteBuilder& bytes(const ByteVector& value) {
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return *this;
  }

  const ByteVector& data() const { return m_bytes; }
  std::size_t size() const { return m_bytes.size(); }
  ByteVector take() { return std::move(m_bytes); }

 private:
  ByteVector m_bytes;
};

// `length` bytes of `data` from `offset`; throws std::out_of_range when they are not all there.
ByteVector slice(const ByteVector& data, std::size_t offset, std::size_t length);

}  // namespace LinuxLib
