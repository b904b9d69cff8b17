#pragma once
// The payload of one frame of the remote terminals' protocol: a list of tag-length-value items.
// Item 1 names the command, item 2 carries the terminal's result; the others are arguments and
// outputs, looked up by tag rather than by position.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NFC/Common/Bytes.h"

namespace RemoteReader {

using NFC::Bytes;

class Message {
 public:
  struct Tlv {
    int tag = 0;  // the low byte goes on the wire
    Bytes value;
  };

  static std::shared_ptr<Message> make() { return std::make_shared<Message>(); }
  // Parsed from a payload; see deserialize.
  static std::shared_ptr<Message> make(const Bytes& payload);

  // The low `width` bytes of `value`, big-endian (a width above 4 counts as 4).
  Message& pushInt(int tag, int width, int value);
  Message& pushVec(int tag, const Bytes& value);
  Message& pushStr(int tag, const std::string& value);

  // Take the first item with `tag` out of the list; nothing when no item has it. Integers of
  // any length are read big-endian into 32 bits, so only the last four bytes count.
  std::optional<int> popInt(int tag);
  std::optional<Bytes> popVec(int tag);
  std::optional<std::string> popStr(int tag);

  Bytes serialize() const;
  // Parses items from the start of `payload`. Stops at the first item that does not fit, with
  // the items before it kept and valid() false; valid() is true when the bytes are used up.
  void deserialize(const Bytes& payload);

  bool valid() const { return m_valid; }
  void clear();
  bool contains(int tag) const;
  bool contains(const std::vector<int>& tags) const;
  std::vector<int> tags() const;
  // The first item with `tag`, or the end of items().
  std::vector<Tlv>::const_iterator findTVL(int tag) const;
  const std::vector<Tlv>& items() const { return m_items; }

 private:
  std::optional<Bytes> take(int tag);

  std::vector<Tlv> m_items;
  bool m_valid = false;
};

}  // namespace RemoteReader
