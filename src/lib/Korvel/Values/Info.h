#pragma once
// The reader's device information, as the card manager publishes it: six texts held in one
// variant map under "path", "manufacturer", "model", "firmware", "type" and "deviceUID".

#include <string>

#include "core/VariantMap.h"

namespace RFID {

class Info {
 public:
  // Each getter gives an empty text for an entry not set.
  std::string path() const { return text("path"); }
  std::string manufacturer() const { return text("manufacturer"); }
  std::string model() const { return text("model"); }
  std::string firmware() const { return text("firmware"); }
  // The driver's connection kind: "unknown", "local", "serial" or "usb".
  std::string type() const { return text("type"); }
  std::string deviceUID() const { return text("deviceUID"); }

  void setPath(const std::string& value) { setText("path", value); }
  void setManufacturer(const std::string& value) { setText("manufacturer", value); }
  void setModel(const std::string& value) { setText("model", value); }
  void setFirmware(const std::string& value) { setText("firmware", value); }
  void setType(const std::string& value) { setText("type", value); }
  void setDeviceUID(const std::string& value) { setText("deviceUID", value); }

 private:
  std::string text(const std::string& key) const;
  void setText(const std::string& key, const std::string& value);

  LinuxLib::VariantMap m_map;
};

}  // namespace RFID
