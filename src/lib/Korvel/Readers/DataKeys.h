#pragma once
// The keys of card data a layout knows: the fields of its record, what its read shows beside
// them, and what its write takes besides (an amount, a product to load). A write or create
// whose data hold any other key is refused naming it before anything reaches the card: a
// misspelt field is never answered as written.
//
// A key is known when it matches a pattern part by part ("/" separates the parts). In a part
// of a pattern "#" stands for a plain index ("0", "12"; no sign, no leading zero): an entry of
// an array ("usageLog/#/amount") or a numbered file ("eventLog#/eventCode"). A pattern that
// ends in "/*" takes every key below it (data a layout hands on whole), and no sibling whose
// name only starts the same. A key that names a group of known keys ("cardInfo", "usageLog/0")
// is known when its value is a group, as a read shows a file it found empty, or null, as the
// JSON form shows a slot of an array a read left empty ("periodPass":[null,{...}]). The count
// "_size" the JSON form gives every array is known below any group whose entries are numbered.
//
// A pattern may carry a check of its values (the layout's codec, the limits of its file), which
// a create runs on the data it is to write before it changes the card, and a write on the
// values it changes.
//
// Every write and create looks up every key it is given, and a device makes a reader for each
// card presented: the patterns are kept as a tree of their parts, so that a key is looked up
// part by part without being copied, and copies share the tree, so that a layout builds its
// keys once and each reader takes them for the cost of a pointer. A copy added to makes its
// own first.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VariantMap.h"

namespace RFID {

// The same value of a record: equal, numbers by their values whatever kind of number holds them
// (a JSON round trip may give an unsigned number back as a signed one, or as a double: -250.0).
bool sameValue(const LinuxLib::Variant& a, const LinuxLib::Variant& b);


class DataKeys {
 public:
  // Throws std::invalid_argument, its text the reason without the key, for a value it refuses;
  // gives the value as the layout's write takes it: a whole number as an integer value, whatever
  // form it was given in ("010", 10.0 and 1e1 are 10), anything else as given. The write is
  // handed that value, never the one given: no writer reads a number from outside a second time.
  using Check = std::function<LinuxLib::Variant(const LinuxLib::Variant& value)>;
  // The check of a value the write takes as given: `refuse` throws for one it does not take.
  static Check asGiven(std::function<void(const LinuxLib::Variant& value)> refuse);

  // One pattern, with the check of its values (none: any value is the write's to judge).
  DataKeys& add(const std::string& pattern, Check check = {});
  // Every pattern of `keys` below `group` (an empty group: at the top).
  DataKeys& add(const std::string& group, const DataKeys& keys);
  // Every key of `record`, unchecked: a layout's own decoder run on blank bytes gives the keys
  // its hand-written codecs know.
  DataKeys& addKeysOf(const LinuxLib::VariantMap& record);
  // A key of a value that the layout's read shows as an empty object when the card leaves its
  // file out (a flag of the card's state off): given so, it stands for the value as the card
  // holds it, as a group given empty does, and is no empty object where a value goes.
  DataKeys& readsEmpty(const std::string& key);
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
  // The first key of `data`, in key order, given an empty object ({}) where a value goes (a
  // key that names no group of known keys, nor one the read shows empty): it holds nothing to
  // write, and would be answered as written.
  std::optional<std::string> firstEmptyValue(const LinuxLib::VariantMap& data) const;
  // The first count of an array that `data` give ("<array>/_size") whose entries they do not
  // fill, with the first index below it at which they give no entry (a value, or the entry
  // given empty where `current` holds it): a write takes the entries given, so the count would
  // be answered and not written. None when the entries given fill every count.
  std::optional<std::pair<std::string, uint64_t>> firstUnfilledCount(
      const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& current = {}) const;
  // Throws std::invalid_argument "Invalid value of <key>: <reason>" for the first value, in key
  // order, that its pattern's check refuses, for a null group where `current` holds that group
  // (no write takes a group away), or for a count the JSON form shows other than `current`
  // shows. A null field and a group value are left to the write, and so is a value `current`
  // holds the same (sameValue): what a read gave back is the card's own, whatever a check
  // would say of it.
  // Gives the data as the write takes them: each value checked as its check gave it, each value
  // `current` holds the same as `current` holds it, anything else as given.
  LinuxLib::VariantMap checkValues(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& current = {}) const;
  // The data in the forms their checks give, for a write that has no card read yet to judge
  // them against: a value its check refuses stays as given, for the write to judge once it has
  // read the card (checkValues).
  LinuxLib::VariantMap takenForms(const LinuxLib::VariantMap& data) const;
  // What the layout's write is given of data whose keys and values have passed: each group
  // given empty ({}) as `held` holds it, and none of it where `held` holds none (a group given
  // with none of its keys changes none of them, as a group given in part keeps the rest as the
  // card holds it); without the counts the JSON form shows of arrays the layout numbers entry
  // by entry, which no write takes (checkValues holds them to the card's). `held`: the card as
  // last read for a write, none for a create (what a new card holds is the create's).
  LinuxLib::VariantMap forWrite(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& held) const;

 private:
  struct Pattern {
    std::vector<std::string> parts;
    bool below = false;  // ended in "/*": the parts and anything under them
    Check check;
  };
  // The patterns in the order added, their tree and the arrays; shared by copies, never changed
  // while shared.
  struct Table;

  // The table to add to: this object's own, copied first while another shares it.
  Table& edit();
  const Table& table() const;
  // The first pattern, in the order added, that takes `key` whole, if any; `group` tells
  // whether a pattern has the key as one of its groups. A "_size" no pattern names is the count
  // of a group whose entries are numbered.
  const Pattern* match(std::string_view key, bool& group) const;
  // Refuses anything but a count of entries of at most `bits` bits.
  static Check countCheck(unsigned bits);
  // The pattern of a count the JSON form shows that no pattern names.
  static const Pattern& shownCount();
  // checkValues; `refuse` false leaves a refused value as given instead of throwing.
  LinuxLib::VariantMap checked(const LinuxLib::VariantMap& data, const LinuxLib::VariantMap& current,
                               bool refuse) const;

  std::shared_ptr<Table> m_table;
};

// The keys of a layout that differ only with a table of the program's own that lasts as long
// as the program (a version's policy): each built the first time its table is asked for, then
// shared. Safe to ask from any thread.
class KeysByTable {
 public:
  DataKeys of(const void* table, const std::function<DataKeys()>& build);

 private:
  std::mutex m_mutex;
  std::map<const void*, DataKeys> m_built;
};

}  // namespace RFID
