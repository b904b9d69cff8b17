#include "NFC/Reader/ReaderFamily.h"

#include "NFC/Drivers/ElatecTWN/Driver.h"

namespace NFC {

namespace {

std::shared_ptr<Driver> openElatecTWN(const std::string& device, int) {
  // Made through its concrete class, which also destroys it.
  auto driver = std::make_shared<ElatecTWN::Driver>();
  if (!driver->initDevice(device)) return nullptr;
  return driver;
}

}  // namespace

const std::vector<ReaderFamily>& readerFamilies() {
  static const std::vector<ReaderFamily> families = {
      {"Elatec TWN", ReaderFamily::Line::Serial, &openElatecTWN},
  };
  return families;
}

}  // namespace NFC
