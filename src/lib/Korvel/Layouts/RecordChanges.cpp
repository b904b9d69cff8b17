#include "Korvel/Layouts/RecordChanges.h"

#include <set>
#include <stdexcept>

#include "Korvel/Layouts/FieldCodec.h"

namespace RFID {

using LinuxLib::Variant;

namespace {
bool isNumber(const Variant& v) {
  return v.type() == Variant::Int || v.type() == Variant::UInt || v.type() == Variant::Double;
}
}  // namespace

bool sameValue(const Variant& a, const Variant& b) {
  return a == b || (isNumber(a) && isNumber(b) && a.toString() == b.toString());
}

std::optional<std::string> firstUnwrittenChange(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const std::function<bool(const std::string& key)>& written) {
  for (const auto& [key, value] : given) {
    if (current.exists(key) && sameValue(current[key], value)) continue;
    if (!written(key)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> firstChangeNotStored(const LinuxLib::VariantMap& given,
                                                const LinuxLib::VariantMap& current,
                                                const LinuxLib::VariantMap& stored,
                                                const std::string& group) {
  const std::string prefix = group + "/";
  for (const auto& [key, value] : given) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (current.exists(key) && sameValue(current[key], value)) continue;
    if (!stored.exists(key) || !sameValue(stored[key], value)) return key;
  }
  return std::nullopt;
}

void requireStored(const RecordLayout& layout, const CardBytes& bytes, const LinuxLib::VariantMap& given,
                   const LinuxLib::VariantMap& current, const std::string& group) {
  LinuxLib::VariantMap stored;
  layout.decode(bytes, group, stored);
  if (const auto lost = firstChangeNotStored(given, current, stored, group))
    throw std::invalid_argument(*lost + ": the card cannot hold " + given[*lost].toString());
}

std::vector<unsigned> logEntryIndexes(const LinuxLib::VariantMap& data, const std::string& array) {
  const std::string sizeKey = array + "/_size";
  const uint64_t size = data.exists(sizeKey) ? unsignedValue(data[sizeKey], 32) : 0;
  const std::string prefix = array + "/";
  std::set<unsigned> indexes;
  for (auto entry = data.begin(); entry != data.end(); ++entry) {
    const std::string& key = entry->first;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string number = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto n = static_cast<unsigned>(std::stoul(number));
    if (n < size) indexes.insert(n);
  }
  return {indexes.begin(), indexes.end()};
}

}  // namespace RFID
