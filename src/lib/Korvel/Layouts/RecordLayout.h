#pragma once
// The fields of one card file or record as a table: offset, codec and name under the group
// the file is kept at in the card data ("state" + "/" + "status"). One table serves every
// group that shares the layout (two period passes, every usage-log entry). Bytes no field
// covers are written as zeros and never read; fields that share a byte (flags, nibbles) are
// ORed together, so each codec writes only its own bits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Korvel/Layouts/FieldCodec.h"
#include "core/VariantMap.h"

namespace RFID {

struct Field {
  unsigned offset;
  const FieldCodec* codec;
  const char* name;  // below the group
  unsigned bit = 0;  // Codec::Flag only: the bit of the byte at `offset`
};

class RecordLayout {
 public:
  // Throws std::logic_error for a field that does not fit `size`.
  RecordLayout(unsigned size, std::vector<Field> fields);

  unsigned size() const { return m_size; }
  const std::vector<Field>& fields() const { return m_fields; }

  // An empty group keeps the fields at the top of the card data.
  static std::string keyOf(const std::string& group, const Field& field) {
    return group.empty() ? field.name : group + "/" + field.name;
  }

  // The fields' names, each with its codec's check: the keys of the group below its name.
  DataKeys keys() const;
  // The same, each value also read back as given from the bytes its codec makes: for a layout
  // whose write refuses a value the card would hold otherwise (a text cut to its field, a
  // name with no code).
  DataKeys storedKeys() const;

  // Whether the data hold any field of the group with a value (a null one, as a read leaves
  // for a file it found empty, does not count).
  bool presentIn(const LinuxLib::VariantMap& data, const std::string& group) const;
  // The indexes below `count` of the entries "<array>/<i>" of an array of such groups that are
  // present in the data (presentIn), in order: found in one pass over the data, whatever the
  // count (a write's may say 65535).
  std::vector<unsigned> entriesIn(const LinuxLib::VariantMap& data, const std::string& array,
                                  unsigned count) const;
  // The file's bytes from the group's fields. A missing field throws std::out_of_range
  // "Key not found: <key>", a value the codec refuses std::invalid_argument naming the key.
  CardBytes encode(const LinuxLib::VariantMap& data, const std::string& group) const;
  // The bytes of `made` (a file as a create makes it) with the group's fields the data give:
  // what they leave out stays as `made` holds it. Throws as encode.
  CardBytes encodeOver(const CardBytes& made, const LinuxLib::VariantMap& data,
                       const std::string& group) const;
  // Sets the group's fields from the file's bytes; std::out_of_range when they are too few.
  void decode(const CardBytes& bytes, const std::string& group, LinuxLib::VariantMap& data) const;

 private:
  // One field alone: its value ORed into the record's bytes (std::invalid_argument with the
  // codec's reason for a value it refuses), and its value from them.
  static void encodeField(const Field& field, const LinuxLib::Variant& value, CardBytes& bytes);
  static LinuxLib::Variant decodeField(const Field& field, const CardBytes& bytes);

  bool isField(std::string_view name) const;

  unsigned m_size;
  std::vector<Field> m_fields;
  std::vector<std::string_view> m_names;  // the fields' names, sorted
};

}  // namespace RFID
