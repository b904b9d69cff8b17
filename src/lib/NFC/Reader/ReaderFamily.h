#pragma once
// The reader families the facade's probe tries, one row each, in the order they are tried.
// A family that talks over a serial line is tried only after the facade has found that the
// device opens as one; a network family is tried first, on the device text as it is.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NFC/Common/Driver.h"

namespace NFC {

struct ReaderFamily {
  enum class Line { Network, Serial };

  std::string name;
  Line line = Line::Serial;
  // A driver of the family opened on `device`, or null when the device did not answer as one.
  // For a serial family the port is known to open.
  std::function<std::shared_ptr<Driver>(const std::string& device, int baudRate)> open;
};

// The families the product knows, in probe order.
const std::vector<ReaderFamily>& readerFamilies();

}  // namespace NFC
