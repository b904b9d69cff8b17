/*
 * Gives a SAM's balance counters as JSON and as card data, with toJson as the single list of names
 * behind both.
 */
#include "Korvel/Layouts/SamBalance.h"

#include "Korvel/Layouts/FieldCodec.h"

namespace RFID {

using LinuxLib::Variant;

void SamBalance::addTo(LinuxLib::VariantMap& data) const {
  // Kept in a local because items() refers to the object it walks.
  const nlohmann::json fields = toJson();
  for (const auto& [name, value] : fields.items())
    data.set("samMetadata/" + name, Variant(value.get<unsigned>()));
}

nlohmann::json SamBalance::toJson() const {
  return {{"samTransSN", samTransSN},
          {"countBal", countBal},
          {"daysBal", daysBal},
          {"minutesBal", minutesBal},
          {"valueBal", valueBal}};
}

DataKeys SamBalance::keys() {
  LinuxLib::VariantMap shown;
  // Zeros will do, as only the names are used.
  SamBalance().addTo(shown);
  DataKeys keys;
  for (const auto& entry : shown) keys.add(entry.first, valueCheck(Codec::U32));
  return keys;
}

}  // namespace RFID
