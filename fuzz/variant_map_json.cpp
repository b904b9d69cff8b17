// JSON text from outside into a variant map and back: parsing fails only with the documented
// errors, and a map read from JSON comes back from its own JSON form unchanged.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/VariantJson.h"
#include "core/VariantMap.h"
#include "fuzz/support/FuzzInput.h"

using LinuxLib::VariantJson;
using LinuxLib::VariantMap;

namespace {
namespace variant_map_json_fuzz {

// Two things the flat form does by design change a document on a round trip, so such documents
// are checked for safe handling only: a key part of digits is read as an array index and
// "_size" as an array's count, so an object member named like either cannot come back as a
// member; and a string whose text is a JSON object is written as that object.
bool roundTripChangesItByDesign(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      const bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
      if (digits || name == "_size" || roundTripChangesItByDesign(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (roundTripChangesItByDesign(element)) return true;
  } else if (value.is_string()) {
    return value.get_ref<const std::string&>().starts_with("{");
  }
  return false;
}

}  // namespace variant_map_json_fuzz
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace variant_map_json_fuzz;
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  nlohmann::json parsed;
  try {
    parsed = VariantJson::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  VariantMap map;
  try {
    map.fromJson(parsed);
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  nlohmann::json written;
  try {
    written = map.toJson();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  } catch (const std::invalid_argument&) {
    return 0;
  }
  VariantMap back;
  back.fromJson(written);
  if (back != map && !roundTripChangesItByDesign(parsed)) {
    std::fprintf(stderr, "round trip changed the map:\n%s\nbecame\n%s\n", map.toString().c_str(),
                 back.toString().c_str());
    std::abort();
  }
  return 0;
}
