#pragma once
// What the data given to a write change against the record last read, so that a write can
// refuse, naming it, a change it would not carry to the card instead of dropping it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Korvel/Layouts/RecordLayout.h"
#include "core/VariantMap.h"

namespace RFID {

// The same value of a record: equal, or the same number whatever kind of number holds it (a
// JSON round trip may give an unsigned number back as a signed one).
bool sameValue(const LinuxLib::Variant& a, const LinuxLib::Variant& b);

// The first key of `given`, in key order, that `current` lacks or holds with another value and
// that `written` does not claim; none when the write carries every change.
std::optional<std::string> firstUnwrittenChange(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const std::function<bool(const std::string& key)>& written);

// The first key of `group` that `given` changes against `current` and that `stored` (the group
// as the card will hold it: the bytes a write sends, decoded) shows otherwise; none when the
// card will show every change as given.
std::optional<std::string> firstChangeNotStored(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const LinuxLib::VariantMap& stored, const std::string& group);

// Throws std::invalid_argument naming the first key of `group` that `given` changes and that
// `bytes`, the group's bytes as a write sends them, do not carry as given.
void requireStored(const RecordLayout& layout, const CardBytes& bytes, const LinuxLib::VariantMap& given,
                   const LinuxLib::VariantMap& current, const std::string& group);

// The indexes of the entries of a log array ("<array>/<n>/...") the data hold below
// "<array>/_size", in order: never more than the data hold, whatever the size says.
std::vector<unsigned> logEntryIndexes(const LinuxLib::VariantMap& data, const std::string& array);

}  // namespace RFID
