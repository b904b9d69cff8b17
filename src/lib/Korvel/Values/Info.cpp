#include "Korvel/Values/Info.h"

namespace RFID {

std::string Info::text(const std::string& key) const {
  return m_map.exists(key) ? m_map[key].toString() : std::string();
}

void Info::setText(const std::string& key, const std::string& value) {
  m_map[key] = LinuxLib::Variant(value);
}

}  // namespace RFID
