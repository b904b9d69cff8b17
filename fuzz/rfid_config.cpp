// The "rfid" section of the configuration file: any text is either a configuration whose
// every setting reads back, or refused with std::invalid_argument naming what is wrong.
#include "Korvel/Values/Config.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (Fuzz::quietLog(), true);
  (void)quiet;
  try {
    const RFID::Config config = RFID::Config::parse(std::string(reinterpret_cast<const char*>(data), size));
    (void)config.toPrintable();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
