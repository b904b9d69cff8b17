#pragma once
// The record type of card data, configuration sections and payloads: a flat, sorted map
// from "/" path keys to variants. Arrays are numbered levels (a/0, a/1) plus their length
// under a/_size. The map converts to and from JSON with a fixed mapping of types.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Variant.h"

namespace LinuxLib {

class VariantMap {
 public:
  using Entries = std::map<std::string, Variant>;
  using const_iterator = Entries::const_iterator;

  VariantMap() = default;
  VariantMap(const Entries& entries) : m_entries(entries) {}
  VariantMap(Entries&& entries) : m_entries(std::move(entries)) {}
  virtual ~VariantMap() = default;
  VariantMap(const VariantMap&) = default;
  VariantMap(VariantMap&&) = default;
  VariantMap& operator=(const VariantMap&) = default;
  VariantMap& operator=(VariantMap&&) = default;

  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  const_iterator begin() const { return m_entries.begin(); }
  const_iterator end() const { return m_entries.end(); }

  bool exists(const std::string& key) const { return m_entries.count(key) != 0; }
  // Inserts a Null value for a missing key.
  Variant& operator[](const std::string& key) { return m_entries[key]; }
  // Raises std::out_of_range "Key not found: <key>" for a missing key.
  const Variant& operator[](const std::string& key) const;

  // A Map value is spread into key/<its keys>; other entries under key/ stay.
  void set(const std::string& key, const Variant& value);
  // The exact entry, else the entries under key/ as one Map value, else Null. The group
  // is selected by the literal prefix key/, so '*' or '?' in a key select nothing more.
  Variant get(const std::string& key) const;
  // Removes the exact entry and every entry under key/ (literal prefix, as for get).
  void erase(const std::string& key);
  std::vector<std::string> keys() const;
  // Adds the entries of other that this map lacks.
  void merge(const VariantMap& other);

  bool operator==(const VariantMap& other) const { return m_entries == other.m_entries; }
  bool operator!=(const VariantMap& other) const { return !(*this == other); }

  // A text table for logs, with column titles.
  std::string toString(const std::string& keyTitle = "KEY", const std::string& valueTitle = "VALUE") const;

  // Nested JSON. An array is as long as its "_size" count, or its highest index if that is
  // more; a slot no key reaches is null. Raises the library's type_error when one level mixes
  // a value with a sub-path or array indexes with member names, std::out_of_range for a
  // negative or absurdly large array index and std::invalid_argument for a key of too many
  // levels.
  nlohmann::json toJson() const;
  // The same, never raising: for an answer that must be given whatever the map holds. An entry
  // the form has no place for, and a count it cannot give, are left out, their keys added to
  // `left`; a value whose own JSON does not parse is given as its text.
  nlohmann::json toJson(std::vector<std::string>& left) const;
  // Replaces the content by the flattened JSON value; on error the map is left as it was.
  // Raises std::invalid_argument for nesting beyond the limit and for a member name that
  // is empty or holds "/" (it would read back as another structure).
  VariantMap& fromJson(const nlohmann::json& json);

 private:
  template <typename Visit>
  void forGroup(const std::string& key, Visit visit) const;

  Entries m_entries;
};

}  // namespace LinuxLib
