#pragma once
// The keys of card data a layout knows: the fields of its record, what its read shows beside
// them, and what its write takes besides (an amount, a product to load). A write or create
// whose data hold any other key is refused naming it before anything reaches the card: a
// misspelt field is never answered as written.
//
// A key is known when it matches a pattern part by part ("/" separates the parts). In a part
// of a pattern "#" stands for a decimal number: an entry of an array ("usageLog/#/amount") or
// a numbered file ("eventLog#/eventCode"). A pattern that ends in "/*" takes every key below
// it (data a layout hands on whole). A key that names a group of known keys ("cardInfo",
// "usageLog/0") is known when its value is a group, as a read shows a file it found empty.
//
// A pattern may carry a check of its values (the layout's codec, the limits of its file), which
// a create runs on the data it is to write before it changes the card, and a write on the
// values it changes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/VariantMap.h"

namespace RFID {

// The same value of a record: equal, or the same number whatever kind of number holds it (a
// JSON round trip may give an unsigned number back as a signed one).
bool sameValue(const LinuxLib::Variant& a, const LinuxLib::Variant& b);

class DataKeys {
 public:
  // Throws std::invalid_argument, its text the reason without the key, for a value it refuses.
  using Check = std::function<void(const LinuxLib::Variant& value)>;

  // One pattern, with the check of its values (none: any value is the write's to judge).
  DataKeys& add(const std::string& pattern, Check check = {});
  // Every pattern of `keys` below `group` (an empty group: at the top).
  DataKeys& add(const std::string& group, const DataKeys& keys);
  // Every key of `record`, unchecked: a layout's own decoder run on blank bytes gives the keys
  // its hand-written codecs know.
  DataKeys& addKeysOf(const LinuxLib::VariantMap& record);
  // An array under `name`: its "_size" (a count of at most `sizeBits` bits, as the layout's
  // write takes it) and, below each entry, the patterns of `entry`.
  DataKeys& array(const std::string& name, const DataKeys& entry, unsigned sizeBits = 32);

  // The first key of `data`, in key order, that no pattern takes; none when all are known.
  std::optional<std::string> firstUnknown(const LinuxLib::VariantMap& data) const;
  // The first key of `data`, in key order, of an entry of an array that its count leaves out
  // (an entry at or past "<array>/_size", or any entry when the data give no count) with a
  // value `current` does not hold the same. A write takes the entries below the count only:
  // one left out would be answered as written. Null values and groups, which hold nothing to
  // write, are passed over, and so are the card's own entries given back beside a new count.
  std::optional<std::string> firstUncounted(const LinuxLib::VariantMap& data,
                                            const LinuxLib::VariantMap& current = {}) const;
  // Throws std::invalid_argument "Invalid value of <key>: <reason>" for the first value, in key
  // order, that its pattern's check refuses. A null value and a group are left to the write,
  // and so is a value `current` holds the same (sameValue): what a read gave back is the
  // card's own, whatever a check would say of it.
  void checkValues(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& current = {}) const;

 private:
  struct Pattern {
    std::vector<std::string> parts;
    bool below = false;  // ended in "/*": the parts and anything under them
    Check check;
  };
  // The pattern that takes `key` whole, if any; `group` tells whether a pattern has the key as
  // one of its groups.
  const Pattern* match(const std::vector<std::string>& key, bool& group) const;

  std::vector<Pattern> m_patterns;
  std::vector<std::string> m_arrays;  // the names of the arrays, with their groups
};

}  // namespace RFID
