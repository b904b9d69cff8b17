/*
 * Converts between the bytes of a card record and entries of a VariantMap by walking one table of
 * fields. encode and decode go field by field through encodeField and decodeField; encodeOver is
 * built from both, and storedKeys runs the same pair to see whether a value survives the trip.
 * presentIn and entriesIn convert nothing and look only at key names and null values. Encoding
 * works by OR, so the buffer handed to encodeField has to start as zeros.
 */
#include "Korvel/Layouts/RecordLayout.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "Korvel/Layouts/RecordChanges.h"

namespace RFID {

using LinuxLib::Variant;
using LinuxLib::VariantMap;

RecordLayout::RecordLayout(unsigned size, std::vector<Field> fields)
    : m_size(size), m_fields(std::move(fields)) {
  // Later code indexes the record without checking bounds, so a bad field is refused here. In a
  // record of 16 bytes a 4-byte field may start at 12 at the latest, since 13 + 4 is 17.
  for (const Field& field : m_fields)
    if (!field.codec || field.offset + field.codec->width > m_size || field.bit > 7)
      throw std::logic_error(std::string("field '") + field.name + "' does not fit its record");
  // These views point at the same characters as Field::name, so that text must outlive the layout.
  for (const Field& field : m_fields) m_names.emplace_back(field.name);
  std::sort(m_names.begin(), m_names.end());
}

DataKeys RecordLayout::keys() const {
  DataKeys keys;
  for (const Field& field : m_fields) keys.add(field.name, valueCheck(*field.codec));
  return keys;
}

DataKeys RecordLayout::storedKeys() const {
  DataKeys keys;
  for (const Field& field : m_fields)
    keys.add(field.name, [field, size = m_size](const Variant& value) {
      CardBytes bytes(size, 0);
      encodeField(field, value, bytes);
      // A number as the whole number it spells in decimal ("010" is 10).
      const Variant stored = decodeField(field, bytes);
      if (!sameValue(stored, stored.isNumber() ? wholeForm(value).value_or(value) : value))
        throw std::invalid_argument("the card cannot hold " + value.toString());
      // The decoded value is handed on, not the given one: a text "010" for a number continues as
      // 10.
      return stored;
    });
  return keys;
}

void RecordLayout::encodeField(const Field& field, const Variant& value, CardBytes& bytes) {
  if (field.codec == &Codec::Flag) {
    // A false flag writes nothing and relies on the bit being zero already. For bit 3 a true one
    // ORs in 0x08.
    if (flagValue(value)) bytes[field.offset] |= static_cast<uint8_t>(1u << field.bit);
    return;
  }
  // Fields may share bytes (two nibbles of one byte): each is encoded alone and ORed in.
  CardBytes own(field.codec->width, 0);
  ByteWriter out(own);
  field.codec->encode(out, value);
  // Bits the codec left at zero do not disturb a neighbour, so the order of fields is free: 0x30
  // and 0x05 in one byte give 0x35.
  for (unsigned i = 0; i < own.size(); ++i) bytes[field.offset + i] |= own[i];
}

Variant RecordLayout::decodeField(const Field& field, const CardBytes& bytes) {
  // The shift binds tighter than the mask: 0x28 with bit 3 gives 5, and 5 & 1 is 1, so true.
  if (field.codec == &Codec::Flag) return Variant(static_cast<bool>(bytes[field.offset] >> field.bit & 1));
  ByteReader in(bytes.begin() + field.offset, bytes.begin() + field.offset + field.codec->width);
  return field.codec->decode(in);
}

bool RecordLayout::presentIn(const VariantMap& data, const std::string& group) const {
  // One key, each field's name in turn after the group's.
  std::string key = group.empty() ? group : group + "/";
  // Length of the part that stays, 6 for "state/"; each turn cuts the key back to it before adding
  // the next name.
  const size_t stem = key.size();
  for (const Field& field : m_fields) {
    key.resize(stem);
    key += field.name;
    if (data.exists(key) && !data[key].isNull()) return true;
  }
  return false;
}

std::vector<unsigned> RecordLayout::entriesIn(const VariantMap& data, const std::string& array,
                                              unsigned count) const {
  std::vector<unsigned> entries;
  const std::string_view prefix = array;
  for (const auto& [key, value] : data) {
    const std::string_view name = key;
    // The length test comes first so that name[prefix.size()] exists. The slash test keeps
    // "logs2/0/x" out of the array "logs".
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '/')
      continue;
    std::string_view rest = name.substr(prefix.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    // The index as a group of the entry spells it: no sign, no leading zero.
    const std::string_view index = rest.substr(0, slash);
    // Ten digits are enough for any 32-bit count, and the largest such number, 9999999999, fits
    // the 64-bit sum below without wrapping.
    if (index.empty() || index.size() > 10 || (index.size() > 1 && index[0] == '0') ||
        index.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    uint64_t number = 0;
    for (const char digit : index) number = number * 10 + static_cast<unsigned>(digit - '0');
    // With a count of 20, "logs/12/status" yields 12 if "status" is a field and its value is not
    // null. Being below count also makes the narrowing cast exact.
    if (number >= count || value.isNull() || !isField(rest.substr(slash + 1))) continue;
    entries.push_back(static_cast<unsigned>(number));
  }
  // In key order "10" comes before "2".
  std::sort(entries.begin(), entries.end());
  // An entry adds its index once for each of its fields found. unique drops only neighbouring
  // duplicates, so the sort has to come first.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

bool RecordLayout::isField(std::string_view name) const {
  // Works only while m_names keeps the order the constructor sorted it into.
  return std::binary_search(m_names.begin(), m_names.end(), name);
}

CardBytes RecordLayout::encode(const VariantMap& data, const std::string& group) const {
  CardBytes bytes(m_size, 0);
  for (const Field& field : m_fields) {
    const std::string key = keyOf(group, field);
    // The constant lookup: a missing key is an error, never a silent zero.
    const Variant& value = data[key];
    // The lookup stays outside the try, so a missing key passes on as its own error; only a
    // codec's refusal gets the key put in front of its reason.
    try {
      encodeField(field, value, bytes);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("Invalid value of " + key + ": " + e.what());
    }
  }
  return bytes;
}

CardBytes RecordLayout::encodeOver(const CardBytes& made, const VariantMap& data,
                                   const std::string& group) const {
  VariantMap whole;
  decode(made, group, whole);
  for (const Field& field : m_fields) {
    const std::string key = keyOf(group, field);
    // Existence alone decides: a key given with a null value also replaces what `made` held, and
    // goes on to encode.
    if (data.exists(key)) whole.set(key, data[key]);
  }
  return encode(whole, group);
}

void RecordLayout::decode(const CardBytes& bytes, const std::string& group, VariantMap& data) const {
  // Tested before the first set, so a record that is too short leaves the data as they were. Bytes
  // beyond m_size are accepted and ignored.
  if (bytes.size() < m_size)
    throw std::out_of_range("record of " + std::to_string(bytes.size()) + " bytes, " +
                            std::to_string(m_size) + " expected");
  for (const Field& field : m_fields) data.set(keyOf(group, field), decodeField(field, bytes));
}

}  // namespace RFID
